/*
 * Runs the JSON codec in both directions: text is parsed and decoded through field tables into
 * small records, and records are written back as compact or indented text. Many tests walk a local
 * table that pairs an input with its exact result, with SCOPED_TRACE naming the row that failed.
 * The decoding tests mostly share one sample record with a field for each of several codecs. The
 * encoding tests compare whole strings, so a change in field order, omission or escaping shows up
 * as a text difference. Each test builds its own values and depends on no other.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <map>

namespace kestrilo::json {
namespace {

struct Inner {
  std::string Name;
  static auto JsonFields() { return std::make_tuple(Field("name", &Inner::Name)); }
};

// Covers the string, integer, bool, time, array, map and nested record codecs in one table. The
// order of the table entries is the output order that the encoding tests spell out, so moving or
// adding an entry changes their expected text. An otherwise default Sample still writes version,
// at and child: the first and last are never omitted, and a time does not count as empty under
// kEmpty.
struct Sample {
  std::string Version;
  std::string Note;
  int64_t Size = 0;
  bool Flag = false;
  Time At;
  std::vector<std::string> Tags;
  std::map<std::string, int64_t> Counts;
  Inner Child;
  static auto JsonFields() {
    return std::make_tuple(Field("version", &Sample::Version), Field("note", &Sample::Note, Omit::kEmpty),
                           Field("size", &Sample::Size, Omit::kEmpty), Field("flag", &Sample::Flag, Omit::kEmpty),
                           Field("at", &Sample::At, Omit::kEmpty), Field("tags", &Sample::Tags, Omit::kEmpty),
                           Field("counts", &Sample::Counts, Omit::kEmpty), Field("child", &Sample::Child));
  }
};

// Members are applied in document order and each match overwrites the field, so the last non-null
// one stands, whichever way its name matched. A row that expects "" shows that the member was
// taken as unknown and the field kept its default.
TEST(JsonDecode, MemberNamesAndDuplicates) {
  struct Case {
    const char* input;
    const char* want_version;
  };
  const Case cases[] = {
      {R"({"version":"1"})", "1"},
      {R"({"VERSION":"1"})", "1"},                                     // letter case ignored
      {R"({"Version":"a","version":"b"})", "b"},                       // later duplicate wins
      {R"({"version":"b","Version":"a"})", "a"},                       // document order, not exactness
      {R"({"version":"b","Version":"a","version":"c"})", "c"},
      {R"({"version":"1","unknown":{"deep":[1,2]}})", "1"},           // unknown members ignored
      {R"({"version":"1","version":null})", "1"},                      // null leaves the field
      {R"({"version":"1","size":null,"flag":null,"tags":null,"at":null})", "1"},
      {"{\"ver\xE2\x84\xAAion\":\"k\"}", ""},                          // KELVIN SIGN is not 's'
      {"{\"ver\xC5\xBFion\":\"s\"}", "s"},                             // LONG S folds to s
      {"  {\"version\":\"1\"} \n", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Result<Sample> s = Decode<Sample>(c.input);
    // The streamed message is evaluated only when the assertion fails, so error() is not asked of
    // a result that holds a value.
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_EQ(s->Version, c.want_version);
  }
}

TEST(JsonDecode, ExactNameWinsOverFoldedName) {
  struct TwoFields {
    std::string Lower, Upper;
    static auto JsonFields() {
      // "Key" comes first so that the order of the two passes matters. The input "key" folds equal
      // to this first entry, yet must reach Lower, because the whole table is tried for an exact
      // name before any folded match. With a single mixed pass it would land in Upper.
      return std::make_tuple(Field("Key", &TwoFields::Upper), Field("key", &TwoFields::Lower));
    }
  };
  Result<TwoFields> v = Decode<TwoFields>(R"({"key":"l","KEY":"u"})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Lower, "l");
  EXPECT_EQ(v->Upper, "u");  // no exact match: the first field that folds equal
}

// Only the refusal is checked here, not the message. 1.0 and 1e2 are refused for an integer field
// although their values are whole, and the two long numbers lie one step outside the int64_t range
// at either end.
TEST(JsonDecode, RefusesBadInput) {
  const char* cases[] = {
      R"({"version":1})",
      R"({"size":"1"})",
      R"({"size":1.5})",
      R"({"size":1.0})",
      R"({"size":1e2})",
      R"({"size":9223372036854775808})",
      R"({"size":-9223372036854775809})",
      R"({"flag":"true"})",
      R"({"tags":"a"})",
      R"({"tags":[1]})",
      R"({"child":[]})",
      R"({"at":"yesterday"})",
      R"({"version":"1"} {})",
      R"({"version":"1"}x)",
      "\xEF\xBB\xBF{}",
      R"({"version":"1")",
      "",
      R"([1,2])",
      R"("text")",
      "{\"version\":\"\xFF\"}",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    Result<Sample> s = Decode<Sample>(c);
    EXPECT_FALSE(s.has_value());
  }
  // The explicit length 16 takes in the NUL after the 15 characters of the object. Passed as a
  // plain C string, the text would end before the NUL and parse.
  EXPECT_FALSE(Decode<Sample>(std::string_view("{\"version\":\"1\"}\0", 16)).has_value());
}

TEST(JsonDecode, IntegerLimitsAndMessages) {
  Result<Sample> max = Decode<Sample>(R"({"size":9223372036854775807})");
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->Size, INT64_MAX);
  Result<Sample> frac = Decode<Sample>(R"({"size":1.5})");
  ASSERT_FALSE(frac.has_value());
  EXPECT_EQ(frac.error().text(), "json: number 1.5 in field \"size\" is not a whole integer");
  Result<Sample> type = Decode<Sample>(R"({"version":true})");
  ASSERT_FALSE(type.has_value());
  EXPECT_EQ(type.error().text(), "json: cannot decode bool into field \"version\" of type string");
}

// An echoed token, key or number is cut to 64 bytes, with "..." marking the cut, so a huge
// document cannot produce a huge message. The limit applies to the text after control characters
// are spelled out: "1," plus seven 8-byte "<U+000D>" makes 58, which leaves room for just 6 bytes
// of the eighth.
TEST(JsonDecode, ErrorsEchoOnlyAShortPrefixOfTheDocument) {
  // With the opening quote before it this makes exactly 64 bytes, the longest echo that is shown
  // whole. The second row ends there and gets no "...", while the first has more text and does.
  // The columns follow from the 12-byte prefix: 12 + 63 + 1 = 76.
  const std::string x63(63, 'x');
  const std::string long_key(200000, 'k');
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"{\"version\":\"" + std::string(262140, 'x'),
       "invalid JSON: parse error at line 1, column 262153: syntax error while parsing value - invalid string: "
       "missing closing quote; last read: \"\\\"" + x63 + "\"..."},
      {"{\"version\":\"" + x63, "invalid JSON: parse error at line 1, column 76: syntax error while parsing value - "
                               "invalid string: missing closing quote; last read: \"\\\"" + x63 + "\""},
      {"[1,tru]", "invalid JSON: parse error at line 1, column 7: syntax error while parsing value - invalid literal; "
                  "last read: \"1,tru]\""},
      // White space before a key is echoed too, with what was expected after it.
      {"{\"size\":1," + std::string(100000, '\r') + "e}",
       "invalid JSON: parse error at line 1, column 100011: syntax error while parsing object key - invalid literal; "
       "last read: \"1," +
           repeat("<U+000D>", 7) + "<U+000\"...; expected string literal"},
      {"{\"size\":1,\re}",
       "invalid JSON: parse error at line 1, column 12: syntax error while parsing object key - "
       "invalid literal; last read: \"1,<U+000D>e\"; expected string literal"},
      {"{\"counts\":{\"" + long_key + "\":\"1\"}}",
       "json: cannot decode string into field \"" + std::string(64, 'k') + "\"... of type integer"},
      {"{\"size\":1." + std::string(100000, '5') + "}",
       "json: number 1." + std::string(62, '5') + "... in field \"size\" is not a whole integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 40));
    Result<Sample> s = Decode<Sample>(c.input);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text(), c.want);
  }
}

TEST(JsonDecode, LoneSurrogateEscapesReadAsReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* input;
    std::string want;
  };
  const Case cases[] = {
      {R"("\ud800")", fffd},
      {R"("\udc00x")", fffd + "x"},
      {R"("\uDBFF\u0041")", fffd + "A"},                      // a high one followed by a non-low escape
      {R"("\ud800\ud800\udc00")", fffd + "\xF0\x90\x80\x80"},  // a lone high one, then a pair
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},              // a pair stays a pair
      {R"("\udc00\ud800")", fffd + fffd},                      // a pair in the wrong order
      {R"("a\ud800")", "a" + fffd},
      {R"("\\ud800")", "\\ud800"},                             // an escaped backslash, no escape
      {R"("\\\ud800")", "\\" + fffd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::string doc = std::string("{\"version\":") + c.input + "}";
    Result<Sample> s = Decode<Sample>(doc);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_EQ(s->Version, c.want);
  }
  // An escape cut short is still an error.
  EXPECT_FALSE(Parse(R"("\ud80")").has_value());
}

// Returns `depth` containers one inside another, the innermost empty: Nested(2) is "[[]]". The
// empty one counts as a level too, so the result is exactly `depth` levels deep.
std::string Nested(size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

// Objects and arrays count alike: an object around Nested(31) is 32 levels, and [{"a":[{}]}] is 4.
// A scalar opens no level, so "1" parses even with a limit of 0, while "[]" does not.
TEST(JsonDecode, NestingLimitIsTheCallers) {
  struct Case {
    std::string input;
    size_t max_depth;
    const char* want_error;  // empty: parses
  };
  const Case cases[] = {
      {Nested(32), 32, ""},
      {Nested(33), 32, "invalid JSON: nested deeper than 32 levels"},
      {"{\"a\":" + Nested(31) + "}", 32, ""},
      {"{\"a\":" + Nested(32) + "}", 32, "invalid JSON: nested deeper than 32 levels"},
      {"[{\"a\":[{}]}]", 4, ""},
      {"[{\"a\":[{}]}]", 3, "invalid JSON: nested deeper than 3 levels"},
      {"1", 0, ""},
      {"[]", 0, "invalid JSON: nested deeper than 0 levels"},
      {Nested(kMaxDepthDefault), kMaxDepthDefault, ""},
      {Nested(20000), kMaxDepthDefault, "invalid JSON: nested deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 40) + " within " + std::to_string(c.max_depth));
    Result<Value> v = Parse(c.input, c.max_depth);
    if (*c.want_error == '\0') {
      EXPECT_TRUE(v.has_value()) << v.error().text();
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().text(), c.want_error);
    }
  }
  // Decode passes its limit on, and the default holds without one.
  EXPECT_EQ(Decode<Sample>("{\"unknown\":" + Nested(8) + "}", 8).error().text(),
            "invalid JSON: nested deeper than 8 levels");
  // The value of an unknown member is ignored by the record but still parsed, so it counts towards
  // the limit: the object plus 64 arrays is 65 levels, one over the default.
  EXPECT_FALSE(Decode<Sample>("{\"unknown\":" + Nested(kMaxDepthDefault) + "}").has_value());
}

TEST(JsonEncode, OrderOmissionAndEscapes) {
  Sample s;
  s.Version = "<1.0&2>";
  // Given out of order to show the sorting by byte value: "B" (0x42) comes before "a" (0x61) and
  // "b" (0x62).
  s.Counts = {{"b", 2}, {"B", 1}, {"a", 3}};
  EXPECT_EQ(Encode(s),
            R"({"version":"\u003c1.0\u00262\u003e","at":"0001-01-01T00:00:00Z","counts":{"B":1,"a":3,"b":2},)"
            R"("child":{"name":""}})");
}

// Since and At both start as the zero time and differ only in their Omit setting, so the first
// output shows the difference: kZero drops the time, kEmpty writes it. For the integer and the
// string kZero falls back to the codec's empty test.
TEST(JsonEncode, OmitZeroLeavesOutTheZeroTimeAndEmptyValues) {
  struct Marks {
    Time Since;
    Time At;
    int64_t Count = 0;
    std::string Note;
    static auto JsonFields() {
      return std::make_tuple(Field("since", &Marks::Since, Omit::kZero), Field("at", &Marks::At, Omit::kEmpty),
                             Field("count", &Marks::Count, Omit::kZero), Field("note", &Marks::Note, Omit::kZero));
    }
  };
  Marks m;
  EXPECT_EQ(Encode(m), R"({"at":"0001-01-01T00:00:00Z"})");
  m.Since = *Time::Parse("2026-05-17T10:30:00+02:00");
  m.Count = 3;
  m.Note = "n";
  const std::string full = R"({"since":"2026-05-17T10:30:00+02:00","at":"0001-01-01T00:00:00Z","count":3,"note":"n"})";
  EXPECT_EQ(Encode(m), full);
  // Absent reads as the zero time, which is written as absent again.
  Result<Marks> back = Decode<Marks>(R"({"since":"0001-01-01T00:00:00Z"})");
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_TRUE(back->Since.IsZero());
  EXPECT_EQ(Encode(*back), R"({"at":"0001-01-01T00:00:00Z"})");
  back = Decode<Marks>(full);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(Encode(*back), full);
}

TEST(JsonEncode, StringEscapes) {
  struct Case {
    std::string_view in;
    const char* want;
  };
  // Invalid input gets one U+FFFD per bad byte, hence three for the encoded surrogate. Byte 0x7F
  // is written as it is. The literal "a\xFF" "b" is split because a hex escape would otherwise
  // take the "b" as another digit.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"a\xFF" "b", R"("a\ufffdb")"},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonEncode, IndentedForm) {
  Sample s;
  s.Version = "1";
  s.Tags = {"x", "y"};
  // Half a second is given in nanoseconds and is written as ".5", without trailing zeros.
  s.At = Time::FromUnix(1779006600, 500000000);
  EXPECT_EQ(EncodeIndented(s),
            "{\n  \"version\": \"1\",\n  \"at\": \"2026-05-17T08:30:00.5Z\",\n  \"tags\": [\n    \"x\",\n    \"y\"\n  ],\n"
            "  \"child\": {\n    \"name\": \"\"\n  }\n}");
  // An empty map is written as "{}" with no line break inside, even in the indented form.
  EXPECT_EQ(EncodeIndented(std::map<std::string, int64_t>{}), "{}");
}

// Each field gets a non-empty value so that no omission rule can hide one that was lost.
TEST(JsonRoundTrip, RecordSurvives) {
  Sample s;
  s.Version = "2.0.1";
  s.Note = "n\u00e9";
  s.Size = -42;
  s.Flag = true;
  s.At = *Time::Parse("2026-05-17T10:30:00.123+02:00");
  s.Tags = {"a"};
  s.Counts = {{"k", 7}};
  s.Child.Name = "c";
  Result<Sample> back = Decode<Sample>(Encode(s));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  // Sample has no equality operator, so the two encodings are compared instead.
  EXPECT_EQ(Encode(*back), Encode(s));
  // The comparison above would also hold if both encodings had turned the time into UTC. This line
  // checks that the +02:00 offset and the milliseconds come through.
  EXPECT_EQ(back->At.Format(), "2026-05-17T10:30:00.123+02:00");
}

}  // namespace
}  // namespace kestrilo::json
