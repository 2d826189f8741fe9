/*
 * Pins down the exact text the JSON encoder writes, the inputs the decoder takes or refuses, and
 * the typed lookups on a decoded document. Most tests are tables of input and expected text,
 * compared character by character, so a change in wording or number format shows up here. Decoding
 * is run both on strings and on sources that hand out data in small pieces or fail. The member
 * tests decode a document first and then read it by name, checking the value or the full error
 * message.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <string>

namespace cofrix::json {
namespace {

TEST(JsonEncode, IndentedLayout) {
  // Members print in the order they were added, down to the nested object that keeps b before a.
  // Sorting the keys would break both expected texts.
  Value v = Value::object();
  v["version"] = 2;
  v["vault"] = "/home/ann/.config/cofrix/vault";
  v["unlockFor"] = "5m0s";
  v["touchId"] = true;
  v["empty"] = Value::object();
  v["none"] = Value::array();
  // The braced name and value pairs become an object, while the arrays are spelled out with
  // Value::array.
  v["list"] = Value::array({1, Value{{"b", nullptr}, {"a", -3}}, Value::array({"x"})});
  EXPECT_EQ(encodeIndented(v),
            "{\n"
            "  \"version\": 2,\n"
            "  \"vault\": \"/home/ann/.config/cofrix/vault\",\n"
            "  \"unlockFor\": \"5m0s\",\n"
            "  \"touchId\": true,\n"
            "  \"empty\": {},\n"
            "  \"none\": [],\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": null,\n"
            "      \"a\": -3\n"
            "    },\n"
            "    [\n"
            "      \"x\"\n"
            "    ]\n"
            "  ]\n"
            "}\n");
  EXPECT_EQ(encodeCompact(v),
            R"({"version":2,"vault":"/home/ann/.config/cofrix/vault","unlockFor":"5m0s",)"
            R"("touchId":true,"empty":{},"none":[],"list":[1,{"b":null,"a":-3},["x"]]})");
  // An empty container stays on one line at the top level too, and the indented form still ends
  // with a newline.
  EXPECT_EQ(encodeIndented(Value::object()), "{}\n");
  EXPECT_EQ(encodeIndented(Value::array()), "[]\n");
}

TEST(JsonEncode, StringEscapes) {
  const std::pair<std::string, const char*> cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"quote\" back\\ slash/", R"("quote\" back\\ slash/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"caf\u00e9 \U0001F600 \ufeff", "\"caf\u00e9 \U0001F600 \ufeff\""},
      {"bad\xff\xc0\x80", R"("bad\ufffd\ufffd\ufffd")"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(encodeCompact(Value(text)), want) << want;
    // Keys take the same escapes.
    EXPECT_EQ(encodeCompact(Value{{text, 1}}), std::string("{") + want + ":1}") << want;
  }
}

TEST(JsonEncode, Numbers) {
  // Plain notation holds from 0.000001 up to 1e20, and 1e-7 and 1e21 switch to an exponent. The
  // largest unsigned value must keep its 20 digits, which a double could not hold. The smallest
  // signed value is written as a subtraction because 9223372036854775808 does not fit a signed
  // 64-bit literal.
  const std::pair<Value, const char*> cases[] = {
      {Value(0), "0"},
      {Value(-42), "-42"},
      {Value(int64_t{-9223372036854775807LL - 1}), "-9223372036854775808"},
      {Value(uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Value(1.5), "1.5"},
      {Value(100.0), "100"},
      {Value(-0.25), "-0.25"},
      {Value(0.000001), "0.000001"},
      {Value(1e-7), "1e-7"},
      {Value(1e20), "100000000000000000000"},
      {Value(1e21), "1e+21"},
      {Value(0.1 + 0.2), "0.30000000000000004"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(encodeCompact(v), want);
}

TEST(JsonDecode, RoundTripsWhatItWrites) {
  Value v = Value::object();
  // Mixes characters the encoder escapes with one it writes as plain UTF-8, so both ways back are
  // covered.
  v["path"] = "/tmp/<odd> & \"quoted\"\n\u2028\U0001F600";
  v["n"] = -7;
  v["big"] = uint64_t{18446744073709551615ULL};
  v["f"] = 0.5;
  v["nested"] = Value{{"list", Value::array({true, false, nullptr})}};
  auto back = decodeBounded(encodeIndented(v), 1 << 20);
  ASSERT_TRUE(back) << back.error().message();
  // The decoder returns a Document and the test built a Value, so the original is converted before
  // the two are compared.
  EXPECT_EQ(*back, Document(v));
}

TEST(JsonDecode, SyntaxErrors) {
  // An open array, object or string reports the end of input, but a number or literal cut short is
  // reported as if a space followed: "tr" names ' ' where 'u' was expected. A leading zero ends
  // its number, so in "[01]" the 1 is a stray character after the element. Bad bytes are named by
  // their value, 0xff as U+00FF. The last case passes its length of 8 so that the NUL after the
  // seven characters counts as input.
  const std::pair<std::string, const char*> cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[01]", "invalid character '1' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[,]", "invalid character ',' looking for beginning of value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"tr", "invalid character ' ' in literal true (expecting 'u')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"fals", "invalid character ' ' in literal false (expecting 'e')"},
      {R"("\q")", "invalid character 'q' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xff", "invalid character '\u00ff' looking for beginning of value"},
      {"\x85", "invalid character '\\u0085' looking for beginning of value"},
      {std::string("{\"a\":1}\0", 8), "invalid character '\\x00' after top-level value"},
  };
  for (const auto& [text, message] : cases) {
    auto got = decodeBounded(text, 1024);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), message) << text;
  }
}

TEST(JsonDecode, NestingDepthIsBounded) {
  // The size limit equals the length of the text, so only the depth can decide the outcome. 10000
  // open arrays are accepted, and the bracket that opens number 10001 is refused.
  std::string deepest = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(decodeBounded(deepest, deepest.size()));
  std::string tooDeep = std::string(10001, '[') + std::string(10001, ']');
  auto got = decodeBounded(tooDeep, tooDeep.size());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "invalid character '[' exceeded max depth");
}

TEST(JsonDecode, RepairsStringsInsteadOfFailing) {
  const std::pair<std::string, std::string> cases[] = {
      {"\"a\xff" "b\"", "a\uFFFDb"},
      {"\"\xc0\x80\"", "\uFFFD\uFFFD"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\ud800x")", "\uFFFDx"},
      {R"("\udc00\ud800")", "\uFFFD\uFFFD"},
      {R"("\ud800\u0041")", "\uFFFDA"},
      {R"("\u00e9\/\"")", "\u00e9/\""},
  };
  for (const auto& [text, want] : cases) {
    auto got = decodeBounded(text, 1024);
    ASSERT_TRUE(got) << text << ": " << got.error().message();
    EXPECT_EQ(got->get<std::string>(), want) << text;
  }
}

TEST(JsonDecode, NumbersTooLargeForADoubleFail) {
  auto got = decodeBounded(R"({"x": [1e400]})", 1024);
  ASSERT_FALSE(got);
  // The number is quoted as it was written, and the message does not say that it sat in an array
  // under x.
  EXPECT_EQ(got.error().message(), "json: cannot unmarshal number 1e400 into a value of type float64");
  // Too small is no error, unlike too large.
  EXPECT_TRUE(decodeBounded("1e-400", 1024));
}

TEST(JsonDecode, LaterDuplicateMemberWins) {
  auto got = decodeBounded(R"({"a": 1, "a": 2})", 1024);
  ASSERT_TRUE(got);
  // One member is left, not two with the same name.
  EXPECT_EQ(encodeCompact(*got), R"({"a":2})");
}

// Hands out a few bytes per read and counts what it handed out.
class TrickleSource final : public Source {
 public:
  explicit TrickleSource(std::string data) : data_(std::move(data)) {}
  Result<size_t> read(std::span<uint8_t> out) override {
    // Three bytes at most make the decoder add up its size over many reads. Once the data is used
    // up this gives 0, the end of the stream.
    size_t n = std::min({out.size(), size_t{3}, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, out.data());
    pos_ += n;
    return n;
  }
  size_t delivered() const { return pos_; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

TEST(JsonDecode, SizeLimitFromASource) {
  std::string doc = R"({"vault": "/v"})";  // 15 bytes
  {
    TrickleSource in(doc);
    // A document of exactly the limit is accepted.
    auto got = decodeBounded(in, doc.size());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ((*got)["vault"], "/v");
  }
  {
    // The value is complete after 15 bytes, but the spaces behind it count towards the limit as
    // well.
    TrickleSource in(doc + std::string(1000, ' '));
    auto got = decodeBounded(in, doc.size());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "JSON document exceeds the maximum size");
    // Five reads of three bytes reach the limit of 15. The count stops at 16, not 18, so the last
    // read must have asked for a single byte, enough to tell that there is more.
    EXPECT_EQ(in.delivered(), doc.size() + 1);  // reads no further than needed
  }
  auto direct = decodeBounded(doc, doc.size() - 1);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), "JSON document exceeds the maximum size");
}

TEST(JsonDecode, ReadErrorsReturnedUnchanged) {
  // Static because the member function of a local class cannot use an automatic variable of the
  // function around it.
  static const Error readFailed("read settings: input/output error");
  struct Broken final : Source {
    Result<size_t> read(std::span<uint8_t>) override { return fail(readFailed); }
  } in;
  auto got = decodeBounded(in, 100);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(readFailed));
  // The identity check would also pass on a wrapped error. Equal text shows that no prefix was
  // added.
  EXPECT_EQ(got.error().message(), readFailed.message());
}

TEST(JsonMembers, ExactNameWinsThenAnyLetterCase) {
  auto doc = decodeBounded(
      R"({"VAULT": "upper", "vault": "exact", "Vault": "mixed", "mountpoint": "/m", "MountPoint": "/M"})",
      1024);
  ASSERT_TRUE(doc);
  // The exact name wins although VAULT comes first both in the text and in byte order.
  EXPECT_EQ(*stringMember(*doc, "vault"), "exact");
  EXPECT_EQ(*stringMember(*doc, "mountPoint"), "/M");  // no exact match: first in byte order
  EXPECT_EQ(findMember(*doc, "missing"), nullptr);
  // Looking up a name in something other than an object finds nothing and is not an error.
  EXPECT_EQ(findMember(Document::array({1}), "vault"), nullptr);
}

TEST(JsonMembers, MissingAndNullReadAsZero) {
  auto doc = decodeBounded(R"({"s": null, "i": null, "b": null, "o": null})", 1024);
  ASSERT_TRUE(doc);
  // A null member and an absent one give the same result, so a caller of these lookups cannot tell
  // them apart.
  for (const char* name : {"s", "absent"}) {
    EXPECT_EQ(*stringMember(*doc, name), "");
    EXPECT_EQ(*intMember(*doc, name), 0);
    EXPECT_EQ(*boolMember(*doc, name), false);
    // The outer result succeeds and the pointer inside it is null, so callers have two things to
    // check.
    EXPECT_EQ(*objectMember(*doc, name), nullptr);
  }
}

TEST(JsonMembers, ValuesOfTheRightType) {
  auto doc = decodeBounded(
      R"({"s": "text", "neg": -5, "max": 9223372036854775807, "b": true, "o": {"k": 1}})", 1024);
  ASSERT_TRUE(doc);
  EXPECT_EQ(*stringMember(*doc, "s"), "text");
  EXPECT_EQ(*intMember(*doc, "neg"), -5);
  EXPECT_EQ(*intMember(*doc, "max"), 9223372036854775807LL);
  EXPECT_EQ(*boolMember(*doc, "b"), true);
  const Document* o = *objectMember(*doc, "o");
  ASSERT_NE(o, nullptr);
  // The lookup in any letter case applies to typed reads too: K finds k.
  EXPECT_EQ(*intMember(*o, "K"), 1);
  EXPECT_EQ(*unsignedMember(*doc, "max", UINT64_MAX, "uint64"), 9223372036854775807ULL);
  // An absent member reads as 0 before the limit of 1 or the type name matters.
  EXPECT_EQ(*unsignedMember(*doc, "missing", 1, "uint64"), 0u);
  // A default Document is null and reads as empty text, as a null member does.
  EXPECT_EQ(*stringValue(Document(), "links"), "");
  EXPECT_EQ(*stringValue((*doc)["s"], "links"), "text");
}

TEST(JsonMembers, WrongTypesRefused) {
  auto doc = decodeBounded(
      R"({"num": 2, "str": "2", "bool": false, "arr": [], "obj": {}, "frac": 1.5,
          "exp": 1e3, "huge": 9223372036854775808, "neg": -1, "big": 4294967296})",
      1024);
  ASSERT_TRUE(doc);
  using Check = Result<void> (*)(const Document&, std::string_view);
  // These lambdas drop the value and keep the error, which gives lookups of different result types
  // one signature. They capture nothing, so they convert to the plain function pointer the table
  // holds.
  auto asString = [](const Document& v, std::string_view n) -> Result<void> {
    TRY(stringMember(v, n));
    return {};
  };
  auto asInt = [](const Document& v, std::string_view n) -> Result<void> {
    TRY(intMember(v, n));
    return {};
  };
  auto asBool = [](const Document& v, std::string_view n) -> Result<void> {
    TRY(boolMember(v, n));
    return {};
  };
  auto asObject = [](const Document& v, std::string_view n) -> Result<void> {
    TRY(objectMember(v, n));
    return {};
  };
  auto asUint32 = [](const Document& v, std::string_view n) -> Result<void> {
    // The limit is 4294967295, so the member big, one higher, is the smallest value refused for
    // its size. The type name is passed along for the message.
    TRY(unsignedMember(v, n, 0xffffffff, "uint32"));
    return {};
  };
  auto asStringValue = [](const Document& v, std::string_view n) -> Result<void> {
    // The value is handed over without its member name, so the message speaks of links although
    // num was read.
    TRY(stringValue(v[std::string(n)], "links"));
    return {};
  };
  // A value of the wrong type is named by its JSON type alone, while a number that does not fit is
  // quoted as well. 1e3 is refused as an int even though it is whole, and the message shows it as
  // 1000.
  const std::tuple<Check, const char*, const char*> cases[] = {
      {asString, "num", "json: cannot unmarshal number into field num of type string"},
      {asString, "obj", "json: cannot unmarshal object into field obj of type string"},
      {asInt, "str", "json: cannot unmarshal string into field str of type int"},
      {asInt, "bool", "json: cannot unmarshal bool into field bool of type int"},
      {asInt, "frac", "json: cannot unmarshal number 1.5 into field frac of type int"},
      {asInt, "exp", "json: cannot unmarshal number 1000 into field exp of type int"},
      {asInt, "huge",
       "json: cannot unmarshal number 9223372036854775808 into field huge of type int"},
      {asBool, "num", "json: cannot unmarshal number into field num of type bool"},
      {asBool, "str", "json: cannot unmarshal string into field str of type bool"},
      {asObject, "arr", "json: cannot unmarshal array into field arr of type object"},
      {asUint32, "neg", "json: cannot unmarshal number -1 into field neg of type uint32"},
      {asUint32, "big", "json: cannot unmarshal number 4294967296 into field big of type uint32"},
      {asUint32, "str", "json: cannot unmarshal string into field str of type uint32"},
      {asStringValue, "num", "json: cannot unmarshal number into field links of type string"},
  };
  for (const auto& [check, name, message] : cases) {
    auto got = check(*doc, name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().message(), message);
  }
}

TEST(JsonMembers, RequireObject) {
  EXPECT_TRUE(requireObject(Value::object()));
  // Null passes like an object, in line with null members reading as zero.
  EXPECT_TRUE(requireObject(Value()));
  const std::pair<Value, const char*> cases[] = {
      {Value::array(), "json: cannot unmarshal array into a record"},
      {Value("x"), "json: cannot unmarshal string into a record"},
      {Value(3), "json: cannot unmarshal number into a record"},
      {Value(true), "json: cannot unmarshal bool into a record"},
  };
  for (const auto& [v, message] : cases) {
    auto got = requireObject(v);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), message);
  }
}

}  // namespace
}  // namespace cofrix::json
