/*
 * Converts the metadata index between memory and metadata.json, and bounds its encoded size
 * without encoding it. Reading goes through readIndexFile, which limits, parses and digests the
 * bytes, then checks the version. Writing goes through saveMetadata, which encodes, checks the
 * size, digests and replaces the file atomically. The digest ties a journal to the exact bytes it
 * follows. The bound constants mirror the text encodeMetadata writes, so the two must change
 * together.
 */
#include "vault/metadata.h"

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "age/crypto.h"
#include "base/fileio.h"
#include "base/json.h"
#include "base/path.h"
#include "vault/layout.h"

namespace cofrix::vault {
namespace {

// Fills `metadata` from a decoded document; members that are missing or
// null keep the values already there.
Result<void> decodeMetadata(const json::Document& doc, Metadata& metadata) {
  TRY(json::requireObject(doc));
  // Accepts whatever integer is there; readIndexFile refuses versions other than 1 once decoding
  // is done.
  if (const json::Document* v = json::findMember(doc, "version"); v && !v->is_null())
    metadata.version = TRY(json::intMember(doc, "version"));
  if (const json::Document* files = TRY(json::objectMember(doc, "files"))) {
    // A bad entry ends the decoding with the earlier ones already stored, so the caller must
    // discard `metadata` on failure.
    for (const auto& [key, entry] : files->items()) metadata.files[key] = TRY(decodeFileMeta(entry));
  }
  if (const json::Document* links = TRY(json::objectMember(doc, "links"))) {
    for (const auto& [key, target] : links->items())
      metadata.links[key] = TRY(json::stringValue(target, "links"));
  }
  if (const json::Document* states = TRY(json::objectMember(doc, "linkStates"))) {
    for (const auto& [key, state] : states->items())
      metadata.linkStates[key] = TRY(decodeLinkState(state));
  }
  if (const json::Document* kept = TRY(json::objectMember(doc, "kept"))) {
    for (const auto& [id, version] : kept->items()) {
      // The id becomes part of a file name under the kept directory, so one holding a slash or
      // dots must not get in.
      if (!validKeptId(id)) return fail("invalid kept version id " + id);
      metadata.kept[id] = TRY(decodeKeptVersion(version));
    }
  }
  return {};
}

template <typename Int>
void appendNumber(std::string& out, Int value) {
  // The widest 64-bit value takes 20 characters, sign included, so the conversion cannot run out
  // of room. to_chars adds no terminator; its end pointer gives the length.
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

// Quotes for real, so that the quotes and any escapes count exactly as encodeMetadata will write
// them: a plain ab takes 4 bytes.
size_t quotedLength(std::string_view text) {
  std::string quoted;
  json::appendQuoted(quoted, text);
  return quoted.size();
}

// The layout's fixed text around the entries, and around each entry (with
// its separator and the widest numbers: 20 digits of size, 10 of mode, 20
// characters of time).
constexpr size_t kFrameBound = 128;
// Adds up to 116, a little above the widest text encodeMetadata puts around a key. A key that
// takes 9 bytes quoted is thus bounded at 125.
constexpr size_t kFileEntryFixed = 6 + 2 + 3 + 16 + 20 + 16 + 10 + 17 + 20 + 6;
constexpr size_t kLinkEntryFixed = 6 + 2;
constexpr size_t kLinkStateEntryFixed = 6 + 2 + 3 + 15 + 20 + 15 + 20 + 24 + 20 + 6;
// Adds up to 170, covering the path member's name but not its value, which keptEntryBound adds.
constexpr size_t kKeptEntryFixed = 6 + 2 + 3 + 16 + 18 + 20 + 16 + 20 + 16 + 10 + 17 + 20 + 6;

// `name` is written without escaping, so it must be plain text. The last member leaves out the
// comma, which JSON does not allow before a closing brace.
template <typename Int>
void appendMember(std::string& out, const char* name, Int value, bool last = false) {
  out += "      \"";
  out += name;
  out += "\": ";
  appendNumber(out, value);
  out += last ? "\n" : ",\n";
}

// Starts with a comma, so another member must already have been written. `entry` writes everything
// after the quoted key, its colon included.
template <typename Map, typename Entry>
void appendSection(std::string& out, const char* name, const Map& map, Entry entry) {
  if (map.empty()) return;
  out += ",\n  \"";
  out += name;
  out += "\": {";
  for (const char* sep = "\n    "; const auto& [key, value] : map) {
    out += sep;
    sep = ",\n    ";
    json::appendQuoted(out, key);
    entry(out, value);
  }
  out += "\n  }";
}

}  // namespace

Result<FileMeta> decodeFileMeta(const json::Document& v) {
  TRY(json::requireObject(v));
  FileMeta meta;
  meta.size = TRY(json::unsignedMember(v, "size", std::numeric_limits<uint64_t>::max(), "uint64"));
  // The uint32 limit passed here is what keeps the narrowing cast from losing bits.
  meta.mode = static_cast<uint32_t>(
      TRY(json::unsignedMember(v, "mode", std::numeric_limits<uint32_t>::max(), "uint32")));
  meta.mtime = TRY(json::intMember(v, "mtime"));
  return meta;
}

Result<LinkState> decodeLinkState(const json::Document& v) {
  TRY(json::requireObject(v));
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  LinkState state;
  state.dev = TRY(json::unsignedMember(v, "dev", kMax, "uint64"));
  state.ino = TRY(json::unsignedMember(v, "ino", kMax, "uint64"));
  state.missingSince = TRY(json::intMember(v, "missingSince"));
  return state;
}

Result<KeptVersion> decodeKeptVersion(const json::Document& v) {
  KeptVersion kept;
  // The file's size, mode and mtime lie in the same object as path and keptAt, so the whole object
  // is handed on; this call also checks that it is an object.
  kept.meta = TRY(decodeFileMeta(v));
  kept.key = TRY(json::stringMember(v, "path"));
  kept.keptAt = TRY(json::intMember(v, "keptAt"));
  return kept;
}

// Matches the 8 random bytes newKeptId writes as hex. Uppercase digits are refused, so one id
// cannot be spelled two ways.
bool validKeptId(std::string_view id) {
  return id.size() == 16 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Written directly rather than through a json::Value: the index can hold
// many thousands of entries and each change rewrites all of them. The
// layout is the house JSON layout, which the tests check against
// json::encodeIndented.
std::string encodeMetadata(const Metadata& metadata) {
  std::string out;
  // Only an estimate to save reallocations: 1000 files reserve 128064 bytes, and the string still
  // grows if long keys or other sections need more.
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
  // The files section is written even when empty, as {}, while the other sections are left out.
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
  appendSection(out, "linkStates", metadata.linkStates, [](std::string& o, const LinkState& st) {
    o += ": {\n";
    appendMember(o, "dev", st.dev);
    appendMember(o, "ino", st.ino);
    appendMember(o, "missingSince", st.missingSince, true);
    o += "    }";
  });
  appendSection(out, "kept", metadata.kept, [](std::string& o, const KeptVersion& k) {
    o += ": {\n      \"path\": ";
    json::appendQuoted(o, k.key);
    o += ",\n";
    appendMember(o, "keptAt", k.keptAt);
    appendMember(o, "size", k.meta.size);
    appendMember(o, "mode", k.meta.mode);
    appendMember(o, "mtime", k.meta.mtime, true);
    o += "    }";
  });
  out += "\n}\n";
  return out;
}

// leaveOutOverCap subtracts this same amount for each file it takes out, so it must stay what
// encodedSizeBound adds per file.
size_t fileEntryBound(std::string_view key) { return kFileEntryFixed + quotedLength(key); }

size_t linkEntryBound(std::string_view key, std::string_view target) {
  return kLinkEntryFixed + quotedLength(key) + quotedLength(target);
}

size_t linkStateEntryBound(std::string_view key) { return kLinkStateEntryFixed + quotedLength(key); }

size_t keptEntryBound(std::string_view id, std::string_view key) {
  return kKeptEntryFixed + quotedLength(id) + quotedLength(key);
}

// At least the length encodeMetadata would produce, since numbers count at their widest: an empty
// index gives 128, and one file whose key takes 9 bytes quoted gives 253.
size_t encodedSizeBound(const Metadata& metadata) {
  size_t bound = kFrameBound;
  for (const auto& [key, meta] : metadata.files) bound += fileEntryBound(key);
  for (const auto& [key, target] : metadata.links) bound += linkEntryBound(key, target);
  for (const auto& [key, state] : metadata.linkStates) bound += linkStateEntryBound(key);
  for (const auto& [id, kept] : metadata.kept) bound += keptEntryBound(id, kept.key);
  return bound;
}

Result<IndexDigest> saveMetadata(const std::string& vault, const Metadata& metadata) {
  const std::string bytes = encodeMetadata(metadata);
  // Whatever wrote it, a file the loader would refuse is never written.
  if (bytes.size() > kMaxMetadataFile) return fail(ErrIndexFull);
  // Taken from the very bytes about to be written, and before the write, so a failed digest leaves
  // the old file in place. The caller starts the new journal with it.
  const IndexDigest digest = TRY(indexDigest(bytes));
  TRY(writeFileAtomic(metadataPath(vault), bytes, 0600));
  return digest;
}

Result<IndexDigest> indexDigest(std::string_view bytes) {
  return age::crypto::sha256({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

Result<IndexFile> readIndexFile(const std::string& vault) {
  UniqueFd fd = TRY_WRAP(openFile(metadataPath(vault), O_RDONLY), "open metadata");
  FdSource src(fd.get());
  IndexFile file;
  auto parse = [&]() -> Result<void> {
    // One byte past the limit tells an oversized file from a full one.
    std::string bytes = TRY(readAtMost(src, kMaxMetadataFile + 1));
    json::Document doc = TRY(json::decodeBounded(bytes, kMaxMetadataFile));
    TRY(decodeMetadata(doc, file.metadata));
    // Digests the bytes as read, not a fresh encoding: a file with other spacing would decode to
    // the same index but not match its journal.
    file.digest = TRY(indexDigest(bytes));
    return {};
  };
  TRY_WRAP(parse(), "parse metadata");
  // Checked after the entries are decoded, so a file of another version whose entries do not
  // decode reports a parse error instead.
  if (file.metadata.version != 1)
    return fail("unsupported metadata format version " + std::to_string(file.metadata.version));
  return file;
}

}  // namespace cofrix::vault
