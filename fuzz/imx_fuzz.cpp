// libFuzzer target over bundle member access and the manifest's reading: each input is read as a
// bundle (.imx table of contents, member lookup, listing, the manifest member), unpacked as the
// stream an unpacker reads (into a sink that keeps nothing), and read as manifest text itself, so
// the .imx reader, the streaming unpack, the zip test, libzip's handling of whatever passes it, and
// the strict, bounded JSON reading all see hostile bytes.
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
#include "tensorhost/bundle/unfold.h"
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

// Takes what an unpack hands on and keeps nothing, checking only that every member it begins it
// also ends, in a well-formed order.
class NullSink final : public UnfoldSink {
 public:
  void begin(std::size_t index, const std::string&) override {
    if (open_.size() <= index) open_.resize(index + 1);
    if (open_[index]) std::abort();
    open_[index] = true;
  }
  void write(std::size_t index, const char*, std::size_t) override {
    if (index >= open_.size() || !open_[index]) std::abort();
  }
  void end(std::size_t index) override {
    if (index >= open_.size() || !open_[index]) std::abort();
    open_[index] = false;
  }

 private:
  std::vector<bool> open_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = scratch_path();
  write_scratch(data, size);

  tolerate_core_errors([&] { parse_manifest(std::string_view(reinterpret_cast<const char*>(data), size)); });
  tolerate_core_errors([&] { summarize_bundle(path); });
  tolerate_core_errors([&] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);  // a description of its own, from the start
    if (fd < 0) std::abort();
    UniqueFd in(fd);
    NullSink sink;
    unfold_imx_stream(in.get(), path, sink, {});
  });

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
