// libFuzzer target over bundle member access and the manifest's reading: each input is read as a
// bundle (.imx table of contents, member lookup, listing, the manifest member) and as manifest text
// itself, so the .imx reader, the zip test, libzip's handling of whatever passes it, and the strict,
// bounded JSON reading all see hostile bytes.
//
// Build (from the repository root, clang from Debian):
//   cmake -S . -B build/fuzz -G Ninja -DQUORVANE_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
//         -DCMAKE_CXX_COMPILER=clang++ -Dpybind11_DIR="$(python3 -m pybind11 --cmakedir)"
//   cmake --build build/fuzz --target imx_fuzz -j2
// Run (a scratch copy of the seed corpus collects what the fuzzer finds):
//   mkdir -p build/fuzz/corpus && cp fuzz/corpus/* build/fuzz/corpus/
//   build/fuzz/fuzz/imx_fuzz -max_total_time=180 build/fuzz/corpus
//
// The only exceptions the readers may throw are the core's family (OSError, RuntimeError and its
// kinds, ValueError, the manifest parse's PyKindError); anything else escapes and counts as a crash.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tensorhost/bundle/bundle.h"
#include "tensorhost/bundle/manifest.h"
#include "tensorhost/host/errors.h"
#include "tensorhost/fsops.h"

namespace {

using namespace quorvane::m2;

// One scratch file per fuzzing process, unlinked as soon as it is made and read by its descriptor's
// name: a find ends the process by abort, which runs no clean-up, and leaves nothing behind then.
const std::string& scratch_path() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/imx_fuzz_XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0 || ::unlink(tmpl.c_str()) != 0) std::abort();
    return "/dev/fd/" + std::to_string(fd);
  }();
  return path;
}

int scratch_fd() { return std::stoi(scratch_path().substr(8)); }

void write_scratch(const uint8_t* data, size_t size) {
  const int fd = scratch_fd();
  if (::ftruncate(fd, 0) != 0) std::abort();
  for (off_t at = 0; size > 0;) {
    ssize_t w = ::pwrite(fd, data, size, at);
    if (w <= 0) std::abort();
    data += w;
    at += w;
    size -= static_cast<size_t>(w);
  }
}

template <class F>
void tolerate_core_errors(F&& f) {
  try {
    f();
  } catch (const OSError&) {
  } catch (const RuntimeError&) {
  } catch (const ValueError&) {
  } catch (const PyKindError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = scratch_path();
  write_scratch(data, size);

  tolerate_core_errors([&] { parse_manifest(std::string_view(reinterpret_cast<const char*>(data), size)); });
  tolerate_core_errors([&] { summarize_bundle(path); });

  std::vector<std::string> wanted = {"canon.bin", "color.json", "manifest.json"};
  if (auto toc = imx_toc(path)) {
    // Every stored base name is then looked up, so each entry's range gets read.
    for (const auto& e : *toc) wanted.push_back(base_name(e.name));
  }
  tolerate_core_errors([&] {
    for (const auto& name : listing(path)) wanted.push_back(name);
  });
  tolerate_core_errors([&] {
    for (size_t i = 0; i < wanted.size(); ++i) {
      std::vector<std::string> from_i(wanted.begin() + static_cast<std::ptrdiff_t>(i), wanted.end());
      if (!member_bytes(path, from_i)) break;
    }
  });
  return 0;
}
