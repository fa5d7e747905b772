// The core's exceptions: the shared family, and the request to end the process.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "pytext/errors.h"

namespace quorvane::m2 {

// The family shared with the local avatar API's core (pytext/errors.h); the binding's translator
// turns each into the Python exception of its name.
using pytext::ValueError;
using pytext::TypeError;
using pytext::RuntimeError;
using pytext::ZeroDivisionError;
using pytext::IndexError;
using pytext::OSError;

/// A bundle member larger than its reader may take, or a zip entry that inflates past the size
/// its archive declares for it. Maps to RuntimeError; bundle loading refuses the bundle with it.
struct MemberTooLarge : RuntimeError {
  using RuntimeError::RuntimeError;
};

/// The MemberTooLarge of a zip entry that inflates past the size its archive declares: a damaged
/// archive, whatever the cap.
struct InflatesPastDeclared : MemberTooLarge {
  using MemberTooLarge::MemberTooLarge;
};

/// A directory bundle's entry of a wanted member's name that is there but no regular file (a link
/// to a FIFO, a directory or a device, a link loop): refused by name, never taken for an absent
/// member. what() names the bundle, the member and what it is. Maps to RuntimeError.
struct NotRegularMember : RuntimeError {
  using RuntimeError::RuntimeError;
};

/// A container or zip bundle holding two entries of one base name: which of them is the member of
/// that name cannot be told, so the bundle is refused whole, by the host and the package alike.
/// what() names the bundle, the member and both stored names. Maps to RuntimeError.
struct DuplicateMember : RuntimeError {
  using RuntimeError::RuntimeError;
};

/// A member that must be read whole (the manifest) whose stored range runs past the end of its
/// container. Maps to RuntimeError.
struct MemberPastEnd : RuntimeError {
  MemberPastEnd(const std::string& what, uint64_t off_, uint64_t size_) : RuntimeError(what), off(off_), size(size_) {}
  uint64_t off;
  uint64_t size;
};

/// The process is to end with `status` (a FATAL refusal, a usage error). It leaves through Python
/// as SystemExit(status), so exit hooks still run and buffered output is not lost; nothing in the
/// core calls std::exit.
struct ExitRequest : std::exception {
  explicit ExitRequest(int s) : status(s) {}
  const char* what() const noexcept override { return "exit requested"; }
  int status;
};

}  // namespace quorvane::m2
