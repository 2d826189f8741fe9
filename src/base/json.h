// The JSON files the program writes for itself, and bounded reading of them.
//
// Written layout: two-space indentation, members in declared order, a blank
// after each colon, one newline at the end, and "<", ">", "&" inside strings
// written as \u003c, \u003e, \u0026. Maps are written with their keys in
// ascending byte order by the caller building them in that order.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace cofrix::json {

// Built by writers, so members keep their declared order.
using Value = nlohmann::ordered_json;
// Produced by readers: a sorted map, so large objects load in n log n.
using Document = nlohmann::json;

// The file bytes for a value, in the layout above. Empty objects and arrays
// are written as {} and [].
std::string encodeIndented(const Value& value);
// The same escaping, no white space at all, no final newline.
std::string encodeCompact(const Value& value);
// Appends `text` as a JSON string with the escaping above, quotes included,
// for writers of large documents that skip building a Value.
void appendQuoted(std::string& out, std::string_view text);

// Reads at most limit + 1 bytes; more than limit fails with "JSON document
// exceeds the maximum size". The input must be exactly one JSON value,
// surrounded by white space at most. Read errors are returned unchanged.
Result<Document> decodeBounded(Source& in, size_t limit);
Result<Document> decodeBounded(std::string_view bytes, size_t limit);

// Member access for decoding records: names matched without regard to ASCII
// letter case (an exact match wins), unknown members ignored elsewhere, a
// missing member or null reads as nothing. A member of the wrong type fails
// with "json: cannot unmarshal <json kind> into field <name> of type <type>",
// where <json kind> is one of string, number, bool, array, object and <type>
// is string, int, bool or object.
const Document* findMember(const Document& object, std::string_view name);
Result<std::string> stringMember(const Document& object, std::string_view name);
Result<int64_t> intMember(const Document& object, std::string_view name);
// An unsigned member of at most `max`; `type` names the field's type in
// errors (uint64, uint32).
Result<uint64_t> unsignedMember(const Document& object, std::string_view name, uint64_t max,
                                std::string_view type);
Result<bool> boolMember(const Document& object, std::string_view name);
// The member's object, or nothing when missing or null.
Result<const Document*> objectMember(const Document& object, std::string_view name);
// A value that must be a string, null read as empty; `field` names it in errors.
Result<std::string> stringValue(const Document& value, std::string_view field);
// Fails unless the top-level value is an object (or null, read as empty):
// "json: cannot unmarshal <json kind> into a record".
Result<void> requireObject(const Document& value);

}  // namespace cofrix::json
