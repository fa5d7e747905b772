// An avatar bundle's manifest, read one way for the host and the package alike: strict JSON, within
// one size cap and one depth cap, through the one bundle reader. The package asks for it through the
// module's bindings, so neither side can take for a manifest what the other refuses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tensorhost/host/errors.h"

namespace quorvane::m2 {

using pytext::PyKindError;

/// A manifest is a few kB: no more than this is ever read or inflated, whatever a container
/// declares, and nothing deeper than this many nested arrays and objects is built.
inline constexpr uint64_t MANIFEST_CAP_BYTES = uint64_t{1} << 20;
inline constexpr int MANIFEST_MAX_DEPTH = 64;
inline constexpr const char* MANIFEST_MEMBER = "manifest.json";

/// A manifest nobody may act on. what() is the whole refusal: "manifest.json of <bundle> " and why
/// ("is larger than 1048576 bytes", "is declared as N bytes at offset M, past the end of the
/// file", "is not valid JSON: ...", "nests deeper than 64 levels", "is not a JSON object").
/// Maps to RuntimeError.
struct BadManifest : RuntimeError {
  using RuntimeError::RuntimeError;
};

/// The manifest's bytes parsed as one strict JSON value. Throws PyKindError:
/// "UnicodeDecodeError" (Python's text) for bytes that are not strict UTF-8; "JSONDecodeError" for
/// anything but exactly one JSON value with blanks around it: a NUL byte anywhere, a byte-order
/// mark, NaN or Infinity, a number past a double's range, a lone surrogate escape; "ValueError"
/// "nests deeper than 64 levels", raised as the parse reaches that depth (nothing recurses, so no
/// depth can exhaust the stack).
nlohmann::json parse_manifest(std::string_view bytes);

/// The bytes of `bundle`'s manifest member, or nullopt when it has none. Throws BadManifest for one
/// above the cap (before it is read when its size is known) or declared past the end of its
/// container; else as read_member (DuplicateMember, OSError, RuntimeError for a damaged zip).
std::optional<std::string> manifest_bytes(const std::string& bundle);

/// The manifest whose bytes are `bytes`, read from `bundle` (named in every refusal): one strict
/// JSON object within the caps, else BadManifest as read_manifest throws it.
nlohmann::json manifest_object(const std::string& bundle, std::string_view bytes);

/// The refusal text of a manifest of `bundle` above MANIFEST_CAP_BYTES.
std::string larger_than_cap(const std::string& bundle);

/// The manifest of `bundle` (a JSON object), or nullopt when it has none. Throws BadManifest for
/// every manifest that is not one strict JSON object within the caps; else as manifest_bytes.
std::optional<nlohmann::json> read_manifest(const std::string& bundle);

/// What the package asks of an avatar: the bundle's kind ("dir", "imx", "zip", or "" for a file
/// that is none of them), its member names (a zip's directory entries left out) and its manifest.
struct BundleSummary {
  std::string kind;
  std::vector<std::string> names;
  std::optional<nlohmann::json> manifest;
};
BundleSummary summarize_bundle(const std::string& bundle);

}  // namespace quorvane::m2
