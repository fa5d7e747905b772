#include "tensorhost/bundle/manifest.h"

#include <cstring>

#include "tensorhost/bundle/bundle.h"
#include "tensorhost/fsops.h"
#include "tensorhost/pystr.h"

namespace quorvane::m2 {

namespace {

using json = nlohmann::json;

const std::string& too_deep_text() {
  static const std::string text = "nests deeper than " + std::to_string(MANIFEST_MAX_DEPTH) + " levels";
  return text;
}

// The library's own document builder, told of every array and object as it opens, so a manifest
// nested past the cap is refused before that level is built.
class BoundedDom {
 public:
  explicit BoundedDom(json& root) : dom_(root, true) {}
  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return dom_.number_float(v, s); }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return deeper() && dom_.start_object(n); }
  bool key(json::string_t& v) { return dom_.key(v); }
  bool end_object() { return shallower() && dom_.end_object(); }
  bool start_array(std::size_t n) { return deeper() && dom_.start_array(n); }
  bool end_array() { return shallower() && dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t pos, const std::string& token, const Exception& e) {
    return dom_.parse_error(pos, token, e);
  }

 private:
  bool deeper() {
    if (++depth_ > MANIFEST_MAX_DEPTH) throw PyKindError("ValueError", too_deep_text());
    return true;
  }
  bool shallower() {
    --depth_;
    return true;
  }
  nlohmann::detail::json_sax_dom_parser<json> dom_;
  int depth_ = 0;
};

std::string refusal(const std::string& bundle, const std::string& why) {
  return std::string(MANIFEST_MEMBER) + " of " + bundle + " " + why;
}

}  // namespace

json parse_manifest(std::string_view bytes) {
  if (auto err = utf8_first_error(bytes)) {
    throw PyKindError("UnicodeDecodeError", unicode_decode_error_text(bytes, *err));
  }
  // The parser would skip a byte-order mark; a text that starts with one is no JSON.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    throw PyKindError("JSONDecodeError", "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
  }
  // The parser takes a NUL byte for the end of its input, and would read what lies before one as
  // the whole manifest.
  if (const void* nul = std::memchr(bytes.data(), '\0', bytes.size())) {
    const auto at = static_cast<const char*>(nul) - bytes.data();
    throw PyKindError("JSONDecodeError", "a NUL byte at position " + std::to_string(at) + ", which no JSON text holds");
  }
  json doc;
  BoundedDom dom(doc);
  try {
    json::sax_parse(bytes.begin(), bytes.end(), &dom, json::input_format_t::json, /*strict=*/true);
  } catch (const json::exception& e) {
    std::string text = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest says where and why.
    if (!text.empty() && text.front() == '[') {
      if (size_t close = text.find("] "); close != std::string::npos) text.erase(0, close + 2);
    }
    throw PyKindError("JSONDecodeError", text);
  }
  return doc;
}

std::optional<std::string> manifest_bytes(const std::string& bundle) {
  std::string data;
  try {
    if (!read_member(bundle, {MANIFEST_MEMBER}, MANIFEST_CAP_BYTES,
                     [&](const char* p, size_t n) { data.append(p, n); }, /*whole=*/true))
      return std::nullopt;
  } catch (const InflatesPastDeclared&) {
    throw;
  } catch (const MemberTooLarge&) {
    throw BadManifest(larger_than_cap(bundle));
  } catch (const MemberPastEnd& e) {
    throw BadManifest(refusal(bundle, "is declared as " + std::to_string(e.size) + " bytes at offset " +
                                          std::to_string(e.off) + ", past the end of the file"));
  }
  return data;
}

json manifest_object(const std::string& bundle, std::string_view bytes) {
  if (bytes.size() > MANIFEST_CAP_BYTES) throw BadManifest(larger_than_cap(bundle));
  json doc;
  try {
    doc = parse_manifest(bytes);
  } catch (const PyKindError& e) {
    if (e.what() == too_deep_text()) throw BadManifest(refusal(bundle, e.what()));
    throw BadManifest(refusal(bundle, std::string("is not valid JSON: ") + e.what()));
  }
  if (!doc.is_object()) throw BadManifest(refusal(bundle, "is not a JSON object"));
  return doc;
}

std::string larger_than_cap(const std::string& bundle) {
  return refusal(bundle, "is larger than " + std::to_string(MANIFEST_CAP_BYTES) + " bytes");
}

std::optional<json> read_manifest(const std::string& bundle) {
  auto raw = manifest_bytes(bundle);
  if (!raw) return std::nullopt;
  return manifest_object(bundle, *raw);
}

BundleSummary summarize_bundle(const std::string& bundle) {
  BundleSummary out;
  out.kind = bundle_kind(bundle);
  if (out.kind.empty()) return out;
  for (auto& name : listing(bundle))
    if (!name.empty()) out.names.push_back(std::move(name));
  out.manifest = read_manifest(bundle);
  return out;
}

}  // namespace quorvane::m2
