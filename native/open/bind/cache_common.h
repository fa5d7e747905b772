// What the cache's binding files share beyond common.h: path conversions between Python objects and
// raw file-system bytes, the Python exceptions of the core's errors.
#pragma once

#include <pybind11/pybind11.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "open/bind/common.h"
#include "open/errors.h"
#include "pytext/bind/errors.h"

namespace quorvane::open::bind {

namespace py = pybind11;

// Paths between Python objects and raw file-system bytes, and the cores' errors as Python
// exceptions raised on the spot (pytext/bind/errors.h).
using pytext::bind::fs_bytes;
using pytext::bind::fs_str;
using pytext::bind::with_core_errors;

/// Registration of each area's names.
void register_cache_keys(py::module_& m);
void register_cache_materialise(py::module_& m);
void register_cache_evict(py::module_& m);

/// `_content_key` as the module defines it: while the module attribute is this very function,
/// materialising keys the file through the descriptor it unpacks from; any other object is called.
py::handle original_content_key();

/// The module's `_RACY_S` in nanoseconds: how much older than the moment a reading began a file's
/// modification and change times must be for an identity seen unchanged to prove the content
/// unchanged.
std::int64_t racy_margin_ns();

/// One whole read of an open avatar file: the digits of what was read, its status before the
/// read, whether it kept that identity throughout (`unchanged`), and whether it had settled by
/// the moment the read began (`settled`, by a file system's clock).
struct WholeRead {
  std::string digits;
  struct stat before {};
  bool unchanged = false;
  bool settled = false;
  /// Whether the read proves that the file's identity holds `digits`: only then is it remembered.
  bool proves() const { return unchanged && settled; }
};

/// Reads the open file `fd` whole (digits_of_fd), judged against the moment `begun` taken just
/// before and the margin `margin_ns`. Throws as digits_of_fd does, and OSError(errno) when the
/// file's status cannot be taken. Needs no interpreter lock.
WholeRead read_whole(int fd, const std::optional<struct timespec>& begun, std::int64_t margin_ns,
                     const std::function<void()>& on_signal);

/// The bytes of the manifest this process read at the entry `dest` when it last found it
/// complete, while that very file is still there unchanged (one status call tells); nullopt
/// otherwise. An entry's content is fixed by its key: its manifest is read once per process.
std::optional<std::string> entry_manifest(const std::string& dest);

/// `read(on_signal)` run without the interpreter lock, answering a signal as Python would:
/// `on_signal` runs the handlers, and an exception one raises (KeyboardInterrupt) ends the read.
/// The cores' errors become Python exceptions.
template <class Read>
auto read_unlocked(const Read& read) {
  return with_core_errors([&] {
    py::gil_scoped_release unlocked;
    return read(std::function<void()>([] {
      py::gil_scoped_acquire locked;
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }));
  });
}

/// The setting a refusal of the cache root names: "QUORVANE_CACHE_DIR" when it is set, else
/// "HOME" (with the user database's home when HOME is not set), and then that home, which must
/// be there already: the cache is made in it, never the home itself.
struct RootSetting {
  py::str name;
  std::optional<std::string> home;
};
RootSetting root_setting();

/// The `fcntl` module as imported when the module loaded (None where it could not be): when
/// `_fcntl` is this very module the locks are taken directly; any other object is called.
py::handle real_fcntl();

}  // namespace quorvane::open::bind
