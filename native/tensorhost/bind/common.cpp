#include "tensorhost/bind/common.h"

#include "pytext/bind/errors.h"
#include "tensorhost/host/errors.h"

namespace quorvane::m2::bind {

py::module_ numpy() { return py::module_::import("numpy"); }

std::shared_ptr<const void> hold_py(py::object obj) {
  auto* raw = obj.release().ptr();
  return std::shared_ptr<const void>(raw, [](const void* p) {
    py::gil_scoped_acquire gil;
    Py_DECREF(static_cast<PyObject*>(const_cast<void*>(p)));
  });
}

FloatTensor from_numpy_f32(const py::array& a) {
  // The converting constructor, not ensure(): ensure() clears NumPy's conversion error, and the
  // caller is owed that error (a string array, say), not an internal one.
  py::array_t<float, py::array::c_style | py::array::forcecast> arr(a);
  FloatTensor t;
  t.data = const_cast<float*>(arr.data());
  t.shape.assign(arr.shape(), arr.shape() + arr.ndim());
  t.writable = arr.writeable();
  t.owner = hold_py(arr);
  return t;
}

py::object from_json(const nlohmann::json& j) {
  using json = nlohmann::json;
  switch (j.type()) {
    case json::value_t::null: return py::none();
    case json::value_t::boolean: return py::bool_(j.get<bool>());
    case json::value_t::number_integer: return py::int_(j.get<int64_t>());
    case json::value_t::number_unsigned: return py::int_(j.get<uint64_t>());
    case json::value_t::number_float: return py::float_(j.get<double>());
    case json::value_t::string: return py::str(j.get_ref<const std::string&>());
    case json::value_t::array: {
      py::list out;
      for (const auto& item : j) out.append(from_json(item));
      return out;
    }
    case json::value_t::object: {
      py::dict out;
      for (auto it = j.begin(); it != j.end(); ++it) out[py::str(it.key())] = from_json(it.value());
      return out;
    }
    default: return py::none();
  }
}

void register_errors(py::module_&) {
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const ExitRequest& e) {
      PyErr_SetObject(PyExc_SystemExit, py::int_(e.status).ptr());
    } catch (...) {
      pytext::bind::set_python_error(std::current_exception());
    }
  });
}

}  // namespace quorvane::m2::bind
