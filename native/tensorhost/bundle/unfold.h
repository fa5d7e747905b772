// Unpacking an .imx container into a directory in one pass over it: read once, from its first byte
// to (at most) its end, in order and never seeking, so that a pipe serves as well as a file and a
// reader that hashes the bytes as they pass sees exactly what is unpacked. The table of contents
// is the bundle reader's own (imx_toc_from), and so are the refusals of names and of the manifest.
// Not tied to any thread; needs no Python interpreter lock.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace quorvane::m2 {

/// Where an unpack puts the members it reads: each member is begun, given its bytes in order,
/// and ended; members whose ranges overlap are given their bytes interleaved. The manifest is
/// begun last, once every other member has ended. What a sink throws ends the unpack.
class UnfoldSink {
 public:
  virtual ~UnfoldSink() = default;
  /// Member `index` (its place in the table), to be stored under the base name `base`.
  virtual void begin(std::size_t index, const std::string& base) = 0;
  virtual void write(std::size_t index, const char* data, std::size_t n) = 0;
  virtual void end(std::size_t index) = 0;
};

/// Reads the .imx container from the descriptor `in` (from where it stands: its first byte is
/// the container's) and hands every member to `sink`, `manifest.json` last, so that its presence
/// means the others are whole. `shown` names the container in refusals. Members are handed on as
/// their bytes go by, wherever they lie (overlapping ranges, or ranges inside the table,
/// included); the manifest is held in memory (it is at most MANIFEST_CAP_BYTES) and judged as
/// soon as its last byte has been read. Reading stops once every member is whole.
///
/// Refused (RuntimeError) before anything is handed on: input that is not a container, a member
/// whose base name is not a plain file name (empty, "." or "..", holding a backslash or a NUL),
/// two members of one base name (DuplicateMember), no manifest.json member, a manifest above
/// the cap, a member above MEMBER_CEILING (MemberTooLarge) and, when `in` is a regular file, a
/// member that runs past its end. Refused when met: a manifest that is not one strict JSON
/// object within the caps (BadManifest), and, on a pipe, a member that runs past the end of the
/// input. OSError(errno, shown) for a read that fails. `on_interrupt` runs when a read is
/// interrupted by a signal, before it is retried; what it throws ends the unpack.
void unfold_imx_stream(int in, const std::string& shown, UnfoldSink& sink, const std::function<void()>& on_interrupt);

/// unfold_imx_stream into the existing directory `dest_dir`: each member a file under its base
/// name, created without following a link (mode 0666 less the umask; a file an earlier attempt
/// left is overwritten). What was written before a refusal is the caller's to remove.
/// OSError(errno, path) for the directory or a member file that cannot be made or written.
void unfold_imx_to_dir(int in, const std::string& shown, const std::string& dest_dir,
                       const std::function<void()>& on_interrupt);

}  // namespace quorvane::m2
