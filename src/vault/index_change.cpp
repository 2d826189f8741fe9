/*
 * Describes an edit of the index as maps from key to new value, where an empty value means
 * removal, and applies, undoes, measures and serializes such edits. Applying a change yields its
 * inverse, which is a change like any other and can be applied or encoded in turn. The encoded
 * form is one JSON line that decodes back to the same maps, except for a rename, which is stored
 * as the two names and has to be expanded again with renameChange against the index.
 */
#include "vault/index_change.h"

#include "base/json.h"

namespace cofrix::vault {
namespace {

// Returns a copy, so the old value outlives the assign that overwrites it in applyChange.
template <typename Value>
std::optional<Value> lookup(const std::map<std::string, Value>& map, const std::string& key) {
  if (auto it = map.find(key); it != map.end()) return it->second;
  return std::nullopt;
}

template <typename Value>
void assign(std::map<std::string, Value>& map, const std::string& key,
            const std::optional<Value>& value) {
  if (value) {
    map.insert_or_assign(key, *value);
  } else {
    map.erase(key);
  }
}

}  // namespace

// The later change wins key by key. Removals are copied as empty values, not erased from the map,
// so the merged change still removes those keys. `later.rename` is not taken over.
void IndexChange::merge(const IndexChange& later) {
  for (const auto& [key, meta] : later.files) files.insert_or_assign(key, meta);
  for (const auto& [key, target] : later.links) links.insert_or_assign(key, target);
  for (const auto& [key, state] : later.linkStates) linkStates.insert_or_assign(key, state);
  for (const auto& [id, version] : later.kept) kept.insert_or_assign(id, version);
}

IndexChange renameChange(const Metadata& metadata, const Rename& rename) {
  IndexChange moved;
  if (rename.directory) {
    // The slash keeps siblings out: renaming "a" to "b" turns "a/x" into "b/x" but leaves "ab"
    // alone. As the map is sorted, the keys with this prefix are adjacent and the loop can stop at
    // the first other one.
    const std::string prefix = rename.from + "/";
    for (auto it = metadata.files.lower_bound(prefix);
         it != metadata.files.end() && it->first.starts_with(prefix); ++it) {
      moved.files[rename.to + "/" + it->first.substr(prefix.size())] = it->second;
      moved.files[it->first] = std::nullopt;
    }
  } else {
    // When the index has no entry for the old name, the value is empty and any entry under the new
    // name is removed.
    moved.files[rename.to] = lookup(metadata.files, rename.from);
    moved.files[rename.from] = std::nullopt;
  }
  moved.rename = rename;
  return moved;
}

// Each old value is read before it is overwritten. Setting "a" and removing "b" in an index that
// holds only "b" gives an undo that removes "a" and restores "b". The undo carries no rename, so
// encodeChange writes it out in full.
IndexChange applyChange(Metadata& metadata, const IndexChange& change) {
  IndexChange undo;
  for (const auto& [key, meta] : change.files) {
    undo.files.emplace(key, lookup(metadata.files, key));
    assign(metadata.files, key, meta);
  }
  for (const auto& [key, target] : change.links) {
    undo.links.emplace(key, lookup(metadata.links, key));
    assign(metadata.links, key, target);
  }
  for (const auto& [key, state] : change.linkStates) {
    undo.linkStates.emplace(key, lookup(metadata.linkStates, key));
    assign(metadata.linkStates, key, state);
  }
  for (const auto& [id, version] : change.kept) {
    undo.kept.emplace(id, lookup(metadata.kept, id));
    assign(metadata.kept, id, version);
  }
  return undo;
}

// Compares the change with the index as it is before the change, so it must be called ahead of
// applyChange. The result is negative when the change shrinks the bound.
int64_t boundDelta(const Metadata& metadata, const IndexChange& change) {
  int64_t delta = 0;
  for (const auto& [key, meta] : change.files) {
    const bool had = metadata.files.contains(key);
    // The bound of a file entry depends on its key alone, so replacing one costs nothing; only
    // adding or removing counts.
    if (had != meta.has_value())
      delta += (meta ? 1 : -1) * static_cast<int64_t>(fileEntryBound(key));
  }
  for (const auto& [key, target] : change.links) {
    // A link's bound depends on its target too, so the old one is subtracted and the new one
    // added: from 40 to 55 gives 15. Kept versions below work the same way through their key.
    if (auto old = lookup(metadata.links, key))
      delta -= static_cast<int64_t>(linkEntryBound(key, *old));
    if (target) delta += static_cast<int64_t>(linkEntryBound(key, *target));
  }
  for (const auto& [key, state] : change.linkStates) {
    const bool had = metadata.linkStates.contains(key);
    if (had != state.has_value())
      delta += (state ? 1 : -1) * static_cast<int64_t>(linkStateEntryBound(key));
  }
  for (const auto& [id, version] : change.kept) {
    if (auto old = lookup(metadata.kept, id))
      delta -= static_cast<int64_t>(keptEntryBound(id, old->key));
    if (version) delta += static_cast<int64_t>(keptEntryBound(id, version->key));
  }
  return delta;
}

std::string encodeChange(const IndexChange& change) {
  json::Value record = json::Value::object();
  // A rename is written alone, however many entries it moves; the `files` map filled by
  // renameChange is left out of the record.
  if (change.rename) {
    record["rename"] = {{"from", change.rename->from},
                        {"to", change.rename->to},
                        {"directory", change.rename->directory},
                        {"inode", change.rename->inode}};
    return json::encodeCompact(record) + "\n";
  }
  // Empty sections are omitted, and decodeChange skips what is absent. Within a section null
  // stands for a removal, which a missing key could not express.
  if (!change.files.empty()) {
    json::Value& files = record["files"] = json::Value::object();
    for (const auto& [key, meta] : change.files) {
      files[key] =
          meta ? json::Value{{"size", meta->size}, {"mode", meta->mode}, {"mtime", meta->mtime}}
               : json::Value(nullptr);
    }
  }
  if (!change.links.empty()) {
    json::Value& links = record["links"] = json::Value::object();
    for (const auto& [key, target] : change.links)
      links[key] = target ? json::Value(*target) : json::Value(nullptr);
  }
  if (!change.linkStates.empty()) {
    json::Value& states = record["linkStates"] = json::Value::object();
    for (const auto& [key, st] : change.linkStates) {
      states[key] = st ? json::Value{{"dev", st->dev}, {"ino", st->ino}, {"missingSince", st->missingSince}}
                       : json::Value(nullptr);
    }
  }
  if (!change.kept.empty()) {
    json::Value& kept = record["kept"] = json::Value::object();
    for (const auto& [id, k] : change.kept) {
      kept[id] = k ? json::Value{{"path", k->key},          {"keptAt", k->keptAt},
                                 {"size", k->meta.size},    {"mode", k->meta.mode},
                                 {"mtime", k->meta.mtime}}
                   : json::Value(nullptr);
    }
  }
  return json::encodeCompact(record) + "\n";
}

// Any malformed entry fails the whole line, so the caller never gets part of a change. The line is
// already in memory, so its own length serves as the size limit.
Result<IndexChange> decodeChange(std::string_view line) {
  json::Document doc = TRY(json::decodeBounded(line, line.size()));
  TRY(json::requireObject(doc));
  IndexChange change;
  if (const json::Document* files = TRY(json::objectMember(doc, "files"))) {
    for (const auto& [key, entry] : files->items()) {
      change.files[key] =
          entry.is_null() ? std::nullopt : std::optional(TRY(decodeFileMeta(entry)));
    }
  }
  if (const json::Document* links = TRY(json::objectMember(doc, "links"))) {
    for (const auto& [key, target] : links->items()) {
      change.links[key] =
          target.is_null() ? std::nullopt : std::optional(TRY(json::stringValue(target, "links")));
    }
  }
  if (const json::Document* states = TRY(json::objectMember(doc, "linkStates"))) {
    for (const auto& [key, st] : states->items())
      change.linkStates[key] = st.is_null() ? std::nullopt : std::optional(TRY(decodeLinkState(st)));
  }
  if (const json::Document* kept = TRY(json::objectMember(doc, "kept"))) {
    for (const auto& [id, k] : kept->items()) {
      // The id is checked even when the entry is a removal.
      if (!validKeptId(id)) return fail("invalid kept version id " + id);
      change.kept[id] = k.is_null() ? std::nullopt : std::optional(TRY(decodeKeptVersion(k)));
    }
  }
  // Only the rename itself is restored here; the moved entries are not in `files` until
  // renameChange works them out.
  if (const json::Document* rename = TRY(json::objectMember(doc, "rename"))) {
    Rename r;
    r.from = TRY(json::stringMember(*rename, "from"));
    r.to = TRY(json::stringMember(*rename, "to"));
    if (r.from.empty() || r.to.empty()) return fail("a rename record without both names");
    r.directory = TRY(json::boolMember(*rename, "directory"));
    r.inode = TRY(json::unsignedMember(*rename, "inode", UINT64_MAX, "uint64"));
    change.rename = std::move(r);
  }
  return change;
}

}  // namespace cofrix::vault
