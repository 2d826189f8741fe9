#include "vault/metadata.h"

#include <fcntl.h>

#include <charconv>
#include <limits>

#include "base/fileio.h"
#include "base/json.h"
#include "base/path.h"
#include "vault/layout.h"

namespace cofrix::vault {
namespace {

Result<FileMeta> decodeFileMeta(const json::Document& v) {
  TRY(json::requireObject(v));
  FileMeta meta;
  meta.size = TRY(json::unsignedMember(v, "size", std::numeric_limits<uint64_t>::max(), "uint64"));
  meta.mode = static_cast<uint32_t>(
      TRY(json::unsignedMember(v, "mode", std::numeric_limits<uint32_t>::max(), "uint32")));
  meta.mtime = TRY(json::intMember(v, "mtime"));
  return meta;
}

// Fills `metadata` from a decoded document; members that are missing or
// null keep the values already there.
Result<void> decodeMetadata(const json::Document& doc, Metadata& metadata) {
  TRY(json::requireObject(doc));
  if (const json::Document* v = json::findMember(doc, "version"); v && !v->is_null())
    metadata.version = TRY(json::intMember(doc, "version"));
  if (const json::Document* files = TRY(json::objectMember(doc, "files"))) {
    for (const auto& [key, entry] : files->items()) metadata.files[key] = TRY(decodeFileMeta(entry));
  }
  if (const json::Document* links = TRY(json::objectMember(doc, "links"))) {
    for (const auto& [key, target] : links->items())
      metadata.links[key] = TRY(json::stringValue(target, "links"));
  }
  return {};
}

template <typename Int>
void appendNumber(std::string& out, Int value) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

}  // namespace

std::string metadataKey(std::string_view virtualPath) {
  if (virtualPath.empty() || virtualPath == ".") return "";
  return path::clean(virtualPath);
}

// Written directly rather than through a json::Value: the index can hold
// many thousands of entries and each change rewrites all of them. The
// layout is the house JSON layout, which the tests check against
// json::encodeIndented.
std::string encodeMetadata(const Metadata& metadata) {
  std::string out;
  out.reserve(64 + metadata.files.size() * 128);
  out += "{\n  \"version\": ";
  appendNumber(out, metadata.version);
  out += ",\n  \"files\": {";
  for (const char* sep = "\n    "; const auto& [key, meta] : metadata.files) {
    out += sep;
    sep = ",\n    ";
    json::appendQuoted(out, key);
    out += ": {\n      \"size\": ";
    appendNumber(out, meta.size);
    out += ",\n      \"mode\": ";
    appendNumber(out, meta.mode);
    out += ",\n      \"mtime\": ";
    appendNumber(out, meta.mtime);
    out += "\n    }";
  }
  out += metadata.files.empty() ? "}" : "\n  }";
  if (!metadata.links.empty()) {
    out += ",\n  \"links\": {";
    for (const char* sep = "\n    "; const auto& [key, target] : metadata.links) {
      out += sep;
      sep = ",\n    ";
      json::appendQuoted(out, key);
      out += ": ";
      json::appendQuoted(out, target);
    }
    out += "\n  }";
  }
  out += "\n}\n";
  return out;
}

Result<void> saveMetadata(const std::string& vault, const Metadata& metadata) {
  return writeFileAtomic(metadataPath(vault), encodeMetadata(metadata), 0600);
}

Result<Metadata> loadMetadata(const std::string& vault) {
  Metadata metadata;
  UniqueFd fd = TRY_WRAP(openFile(metadataPath(vault), O_RDONLY), "open metadata");
  FdSource src(fd.get());
  auto parse = [&]() -> Result<void> {
    json::Document doc = TRY(json::decodeBounded(src, kMaxMetadataFile));
    return decodeMetadata(doc, metadata);
  };
  TRY_WRAP(parse(), "parse metadata");
  fd.reset();
  if (metadata.version != 1)
    return fail("unsupported metadata format version " + std::to_string(metadata.version));
  bool changed = TRY_WRAP(reconcileMetadata(vault, metadata), "reconcile metadata");
  if (changed) TRY_WRAP(saveMetadata(vault, metadata), "save reconciled metadata");
  return metadata;
}

}  // namespace cofrix::vault
