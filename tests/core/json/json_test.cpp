/*
 * Pins down the JSON layer through its public functions: what the parser accepts and refuses, the
 * one text the writer gives for a value, the typed getters and the base64url codec. Many tests
 * walk a table of cases and compare whole texts or whole error messages, so a change of wording,
 * of a byte offset or of the order of checks shows up here. Parser and writer are also run against
 * each other, since what is written must be readable again. Two helpers turn a thrown Error into
 * its text and build deeply nested input. The tests share no state.
 */
#include "core/json/json.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace corvane::json {
namespace {

// Success gives "(parsed)", which is none of the expected messages, so an input that is wrongly
// accepted fails the comparison. An exception of a type not derived from Error passes through to
// the test runner.
std::string parse_error(std::string_view text) {
  try {
    parse(text);
  } catch (const Error& e) {
    return e.message();
  }
  return "(parsed)";
}

// The depth limit counts a scalar as a level too. Depth 64 with nothing inside is accepted by the
// canonical table below, while the same 64 brackets around "1" put the number at level 65 and are
// refused, as are 65 empty brackets.
std::string nested_arrays(int depth, std::string_view inner) {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonParse, RefusesWithTheFirstDefect) {
  struct Case {
    // An owning string, because some inputs are put together at run time.
    std::string input;
    std::string message;
  };
  // Offsets count bytes from 0 and blanks are skipped before a defect is placed: in [1 2] the
  // second number sits at byte 3, and two blanks alone are reported at byte 2, the end. Integers
  // pass two checks. 9223372036854775807 fits 64 bits and fails the 2^53 - 1 limit, while
  // 9223372036854775808 doesn't fit at all and gets "number out of range".
  const Case cases[] = {
      {"", "json: unexpected input at byte 0"},
      {"  ", "json: unexpected input at byte 2"},
      {"nullx", "json: trailing data at byte 4"},
      {"[1 2]", "json: expected , or ] at byte 3"},
      {"[1,]", "json: unexpected input at byte 3"},
      {"[1", "json: expected , or ] at byte 2"},
      {"01", "json: trailing data at byte 1"},
      {"-", "json: bad number at byte 0"},
      {"[-x]", "json: bad number at byte 1"},
      {"+1", "json: unexpected input at byte 0"},
      {".5", "json: unexpected input at byte 0"},
      {"\xEF\xBB\xBF{}", "json: unexpected input at byte 0"},
      {"[1.5]", "json: numbers must be integers (byte 1)"},
      {"1e3", "json: numbers must be integers (byte 0)"},
      {"-2E1", "json: numbers must be integers (byte 0)"},
      {"9007199254740992", "json: integer outside \u00b1(2^53 \u2212 1)"},
      {"-9007199254740992", "json: integer outside \u00b1(2^53 \u2212 1)"},
      {"-9223372036854775808", "json: integer outside \u00b1(2^53 \u2212 1)"},
      {"9223372036854775807", "json: integer outside \u00b1(2^53 \u2212 1)"},
      {"9223372036854775808", "json: number out of range"},
      {"-9223372036854775809", "json: number out of range"},
      {"12345678901234567890", "json: number out of range"},
      {"tru", "json: bad literal at byte 0"},
      {"[nul]", "json: bad literal at byte 1"},
      {"falsey", "json: trailing data at byte 5"},
      {"{\"a\":1,\"a\":2}", "json: duplicate member name \"a\""},
      {"{\"a\":1,\"\\u0061\":2}", "json: duplicate member name \"a\""},
      {"{\"a\" 1}", "json: expected : at byte 5"},
      {"{\"a\":1,}", "json: expected \" at byte 7"},
      {"{1:2}", "json: expected \" at byte 1"},
      {"{\"a\":1 \"b\"}", "json: expected , or } at byte 7"},
      {"\"abc", "json: unterminated string"},
      {"\"abc\\", "json: unterminated string"},
      {"\"\\q\"", "json: bad escape"},
      {"[\"\\u12\"]", "json: bad \\u escape"},
      {"\"\\u12\"", "json: short \\u escape"},
      {"\"\\u12", "json: short \\u escape"},
      {"\"\\u12G4\"", "json: bad \\u escape"},
      {"\"\\ud83d\"", "json: lone surrogate"},
      {"\"\\ud83dx\"", "json: lone surrogate"},
      {"\"\\ud83d\\u0041\"", "json: lone surrogate"},
      {"\"\\ude00\"", "json: lone surrogate"},
      {"\"\\ud83d\\uZZZZ\"", "json: bad \\u escape"},
      {"\"a\tb\"", "json: raw control character in a string"},
      {"\"\xC3\"", "json: invalid UTF-8"},
      {"\"\xC0\xAF\"", "json: invalid UTF-8"},          // overlong slash
      {"\"\xED\xA0\x80\"", "json: invalid UTF-8"},      // an encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "json: invalid UTF-8"},  // above U+10FFFF
      {"[" + std::string(1000, ' ') + "\xFF]", "json: invalid UTF-8"},
      {nested_arrays(64, "1"), "json: nested too deeply"},
      {nested_arrays(65, ""), "json: nested too deeply"},
  };
  for (const auto& c : cases) {
    // One input is over 1000 bytes long, so the trace shows just its beginning; substr also copes
    // with shorter and empty inputs.
    SCOPED_TRACE(c.input.substr(0, 40));
    EXPECT_EQ(parse_error(c.input), c.message);
  }
}

// Parsing and writing again must drop blanks, sort members and replace escapes by the characters
// they stand for, so that different spellings of a value end in the same text.
TEST(JsonParse, ReadsValuesAndWritesThemCanonically) {
  struct Case {
    std::string input;
    std::string canonical;
  };
  const Case cases[] = {
      {" \t\r\n null \n", "null"},
      {"[true,false]", "[true,false]"},
      {"-0", "0"},
      {"9007199254740991", "9007199254740991"},
      {"-9007199254740991", "-9007199254740991"},
      {"[ 1 , -2 ]", "[1,-2]"},
      {"{ \"b\" : 1 , \"a\" : [ ] , \"c\" : { } }", "{\"a\":[],\"b\":1,\"c\":{}}"},
      {"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
      {"\"\\u00e9\\u20AC\"", "\"\xC3\xA9\xE2\x82\xAC\""},
      {"\"\\u0000\"", "\"\\u0000\""},
      {"\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"", "\"/\\b\\f\\n\\r\\t\\\"\\\\\""},
      {"\"\x7F\"", "\"\x7F\""},
      {nested_arrays(64, ""), nested_arrays(64, "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 40));
    EXPECT_EQ(to_text(parse(c.input)), c.canonical);
  }
  EXPECT_EQ(*parse("-0").as_int(), 0);
  // The zero character is held as one byte of the text and doesn't end it.
  EXPECT_EQ(parse("\"\\u0000\"").as_text()->size(), 1u);
}

TEST(JsonParse, LargeObjectsStillFindRepeatedNames) {
  std::string text = "{";
  // The text ends in a comma on purpose: a further member can then be appended directly.
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Without another member the last comma has to go, or the parser would refuse the brace that
  // follows it.
  EXPECT_NO_THROW(parse(text.substr(0, text.size() - 1) + "}"));
  // k3 repeats a name from near the start and k99 the one directly before, so a search that covers
  // just one end of a large object would miss one of them.
  EXPECT_EQ(parse_error(text + "\"k3\":0}"), "json: duplicate member name \"k3\"");
  EXPECT_EQ(parse_error(text + "\"k99\":0}"), "json: duplicate member name \"k99\"");
}

TEST(JsonWrite, SortsMembersByUtf16CodeUnits) {
  JsonValue v = JsonValue::object();
  for (const char* key : {"b", "a", "\xC3\xA9", "\xE2\x82\xAC", "", "aa"}) v.set(key, 1);
  EXPECT_EQ(to_text(v), "{\"\":1,\"a\":1,\"aa\":1,\"b\":1,\"\xC3\xA9\":1,\"\xE2\x82\xAC\":1}");

  // U+1F600 is the surrogate pair D83D DE00, below U+E000 in UTF-16 though above it as a code
  // point; U+D7FF stays below both.
  JsonValue w = JsonValue::object();
  w.set("\xEE\x80\x80", 1);      // U+E000
  w.set("\xF0\x9F\x98\x80", 2);  // U+1F600
  w.set("\xED\x9F\xBF", 3);      // U+D7FF
  w.set("\xEF\xBF\xBF", 4);      // U+FFFF
  // Sorting by UTF-8 bytes would give 3, 1, 4, 2, because the lead byte F0 is above EE and EF. In
  // UTF-16 the first units are D7FF, D83D, E000 and FFFF, hence 3, 2, 1, 4.
  EXPECT_EQ(to_text(w),
            "{\"\xED\x9F\xBF\":3,\"\xF0\x9F\x98\x80\":2,\"\xEE\x80\x80\":1,\"\xEF\xBF\xBF\":4}");
}

TEST(JsonWrite, EscapesOnlyWhatMustBeEscaped) {
  EXPECT_EQ(to_text(JsonValue("/\x1F\x7F")), "\"/\\u001f\x7F\"");
  // The length is passed because a text built from a plain C string would stop at the zero byte
  // and hold just "a".
  EXPECT_EQ(to_text(JsonValue(std::string("a\0b", 3))), "\"a\\u0000b\"");
  EXPECT_EQ(to_text(JsonValue("\x01\x08\x0B")), "\"\\u0001\\b\\u000b\"");
  EXPECT_EQ(to_text(JsonValue("\xE2\x80\xA8")), "\"\xE2\x80\xA8\"");  // U+2028 stays raw
}

TEST(JsonWrite, WritesBytesAsBase64urlText) {
  // FB FF is 111110 111111 1111, filled up with two zero bits: symbols 62, 63 and 60, which are
  // "-", "_" and "8". The two first ones differ from plain base64.
  EXPECT_EQ(to_text(JsonValue::bytes(Bytes{0xFB, 0xFF})), "\"-_8\"");
  EXPECT_EQ(to_text(JsonValue::bytes(Bytes{})), "\"\"");
  // After a trip through text, bytes come back as text that the byte readers accept.
  JsonValue v = JsonValue::object();
  v.set("k", JsonValue::bytes(Bytes{1, 2, 3}));
  const JsonValue back = parse(to_text(v));
  // JSON text has no byte type, so the parsed member is a text and differs from the byte value it
  // came from; get_bytes decodes it.
  EXPECT_NE(back, v);
  EXPECT_EQ(get_bytes(back, "k"), (Bytes{1, 2, 3}));
}

TEST(JsonWrite, IntegerBoundsAreDefectsNotUndefinedBehaviour) {
  struct Case {
    std::int64_t value;
    const char* text;  // nullptr: a defect
  };
  // 2^53 and INT64_MAX fit the type but not the range JSON integers may have here. INT64_MIN is
  // listed because it has no positive counterpart in 64 bits: a range check that negates it first
  // would overflow.
  const Case cases[] = {
      {max_int, "9007199254740991"}, {-max_int, "-9007199254740991"}, {0, "0"},
      {max_int + 1, nullptr},        {-max_int - 1, nullptr},         {INT64_MIN, nullptr},
      {INT64_MAX, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    if (c.text) {
      EXPECT_EQ(to_text(JsonValue(c.value)), c.text);
    } else {
      EXPECT_THROW(to_text(JsonValue(c.value)), Defect);
    }
  }
}

TEST(JsonWrite, NeverWritesAMemberNameTwice) {
  JsonValue v = JsonValue::object();
  v.set("a", 1);
  v.set("b", 2);
  v.set("a", 3);  // replaces, keeping its place
  EXPECT_EQ(to_text(v), "{\"a\":3,\"b\":2}");
  EXPECT_EQ(v.as_object()->size(), 2u);

  // Members pushed behind set's back are caught when written, not emitted as bad text.
  JsonValue raw(Object{{"x", 1}, {"y", 2}, {"x", 3}});
  // The two "x" members don't stand side by side in the object, so comparing neighbours in the
  // order given wouldn't find them.
  EXPECT_THROW(to_text(raw), Defect);
  JsonValue nested = JsonValue::array();
  // The check has to reach objects inside other values as well.
  nested.push(raw);
  EXPECT_THROW(to_text(nested), Defect);
}

// Whatever the writer accepts, the parser reads back; whatever the parser would refuse as
// UTF-8, the writer refuses too, as a text and as a member name.
TEST(JsonWrite, RefusesTextThatIsNotUtf8) {
  struct Case {
    // Names the case in the trace, as the raw bytes of an invalid text are no help there.
    const char* name;
    std::string text;
    bool valid;
  };
  // The valid cases sit on the edges of each length, such as U+D7FF and U+E000 on either side of
  // the surrogates. Overlong forms spell a character in more bytes than it needs: C0 AF and E0 80
  // AF would both decode to the slash, 0x2F.
  const Case cases[] = {
      {"ASCII", "plain", true},
      {"two bytes, the smallest", "\xC2\x80", true},
      {"three bytes, around the surrogates", "\xED\x9F\xBF\xEE\x80\x80", true},
      {"three bytes, U+FFFF", "\xEF\xBF\xBF", true},
      {"four bytes, the smallest and the largest", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true},
      {"mixed with escapes", "\"\xC3\xA9\n\xF0\x9F\x98\x80\\", true},
      {"a lone continuation byte", "a\x80z", false},
      {"a continuation byte after a full character", "\xC3\xA9\xA9", false},
      {"a byte that never occurs", "\xFF", false},
      {"an overlong two-byte slash", "\xC0\xAF", false},
      {"an overlong two-byte form with C1", "\xC1\xBF", false},
      {"an overlong three-byte form", "\xE0\x80\xAF", false},
      {"an overlong four-byte form", "\xF0\x8F\xBF\xBF", false},
      {"a high surrogate in UTF-8", "\xED\xA0\x80", false},
      {"a low surrogate in UTF-8", "\xED\xBF\xBF", false},
      {"a surrogate pair in UTF-8", "\xED\xA0\xBD\xED\xB8\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"a lead byte above F4", "\xF5\x80\x80\x80", false},
      {"a two-byte character cut short at the end", "ok\xC3", false},
      {"a three-byte character cut short at the end", "\xE2\x82", false},
      {"a four-byte character cut short before ASCII", "\xF0\x9F\x98x", false},
      {"a lead byte followed by another lead", "\xE2\xE2\x82\xAC", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonValue as_member = JsonValue::object();
    // set takes the invalid name without complaint; the refusal comes when the object is written.
    as_member.set(c.text, 1);
    if (c.valid) {
      EXPECT_EQ(parse(to_text(JsonValue(c.text))), JsonValue(c.text));
      EXPECT_EQ(parse(to_text(as_member)), as_member);
    } else {
      // Stops the test if the parser accepts the bytes, since the writer has to be as strict as
      // the parser. None of the invalid texts holds a quote, a backslash or a control character,
      // so the UTF-8 defect is the one reported.
      ASSERT_EQ(parse_error("\"" + c.text + "\""), "json: invalid UTF-8")
          << "the parser must refuse it too";
      EXPECT_THROW(to_text(JsonValue(c.text)), Defect) << "as a text";
      EXPECT_THROW(to_text(as_member), Defect) << "as a member name";
      JsonValue nested = JsonValue::array();
      nested.push(JsonValue(Object{{"k", JsonValue(c.text)}}));
      EXPECT_THROW(to_text(nested), Defect) << "deep inside a value";
    }
  }
}

TEST(JsonGetters, NameTheMemberAndItsKind) {
  // "AQI" is 000000 010000 001000, that is the bytes 1 and 2 with two zero bits over. "A" holds
  // six bits, too few for a byte, so "bad" is a text that can't be read as bytes.
  const JsonValue v = parse(R"({"n":5,"neg":-1,"t":"hi","a":[1],"b":"AQI","bad":"A","obj":{}})");
  EXPECT_EQ(get_uint(v, "n"), 5u);
  EXPECT_EQ(get_text(v, "t"), "hi");
  EXPECT_EQ(get_array(v, "a").size(), 1u);
  EXPECT_EQ(get_bytes(v, "b"), (Bytes{1, 2}));
  // The plain get reports an absent name, and a value that isn't an object, by a null pointer
  // instead of an error.
  EXPECT_EQ(get(v, "zz"), nullptr);
  EXPECT_EQ(get(JsonValue(1), "n"), nullptr);

  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  // An absent member and one of the wrong kind share the "missing" message; a negative number read
  // as uint has its own. In the last case the name's quote, backslash and newline are escaped in
  // the message.
  const Case cases[] = {
      {"negative uint", [&] { get_uint(v, "neg"); }, "field \"neg\" isn't a uint"},
      {"text as uint", [&] { get_uint(v, "t"); }, "missing uint field \"t\""},
      {"absent uint", [&] { get_uint(v, "zz"); }, "missing uint field \"zz\""},
      {"uint of a non-object", [&] { get_uint(JsonValue::array(), "n"); },
       "missing uint field \"n\""},
      {"number as text", [&] { get_text(v, "n"); }, "missing text field \"n\""},
      {"object as array", [&] { get_array(v, "obj"); }, "missing array field \"obj\""},
      {"bad base64url", [&] { get_bytes(v, "bad"); }, "missing byte field \"bad\""},
      {"number as bytes", [&] { get_bytes(v, "n"); }, "missing byte field \"n\""},
      {"quoted name", [&] { get_text(v, "a\"b\\c\n"); }, "missing text field \"a\\\"b\\\\c\\n\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      // Reached when the getter returned normally; recorded without stopping, so the remaining
      // cases still run.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_TRUE(e.is_composed());
    }
  }
}

TEST(JsonGetters, FirstMemberWinsForValuesBuiltInCode) {
  // Built from an Object directly, as the parser refuses repeated names and set replaces the
  // earlier value.
  const JsonValue v(Object{{"k", 1}, {"k", 2}});
  EXPECT_EQ(get_uint(v, "k"), 1u);
}

TEST(Base64url, Rfc4648Vectors) {
  // RFC 4648 section 10, in the URL alphabet without padding.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
  };
  // One, two and three bytes give two, three and four symbols. For "f", 0x66, the bits 011001 and
  // 10 with four zeros added are 25 and 32, "Z" and "g".
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(plain);
    const Bytes bytes(plain.begin(), plain.end());
    EXPECT_EQ(base64url(bytes), encoded);
    EXPECT_EQ(from_base64url(encoded), bytes);
  }
  const Bytes all = [] {
    Bytes b;
    // The counter is an int because a byte-sized one would wrap before 256 and the loop wouldn't
    // end. The 256 bytes leave a remainder of one after groups of three, so the short tail is
    // covered too.
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
  }();
  EXPECT_EQ(from_base64url(base64url(all)), all);
  EXPECT_EQ(base64url(Bytes{0xFB, 0xFF}), "-_8");
}

TEST(Base64url, RefusesAllButTheOneTextOfEachByteString) {
  struct Case {
    const char* text;
    const char* message;
  };
  // "h" is 33, 100001: two bits finish the byte "f" and the other four must be zero, so "Zh" is
  // refused and "Zg" is left as the one text for it. The blank in "Zm9 v" is reported although
  // five symbols would also be a bad length, so a bad symbol comes first.
  const Case cases[] = {
      {"-_9", "bad base64url: non-zero trailing bits at 2"},
      {"Zh", "bad base64url: non-zero trailing bits at 1"},
      {"Zg==", "bad base64url: invalid symbol at 2"},
      {"Zm+v", "bad base64url: invalid symbol at 2"},
      {"Zm/v", "bad base64url: invalid symbol at 2"},
      {"Zm9 v", "bad base64url: invalid symbol at 3"},
      {"Z", "bad base64url: invalid length at 1"},
      {"Zm9vY", "bad base64url: invalid length at 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      from_base64url(c.text);
      ADD_FAILURE() << "decoded";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    // as_bytes answers the same texts with an empty optional instead of an error.
    EXPECT_EQ(as_bytes(JsonValue(c.text)), std::nullopt);
  }
}

TEST(JsonHelpers, SetsAndMapsKeepTheirOrder) {
  EXPECT_EQ(to_text(JsonValue(text_set_values({"b", "a", "c"}))), "[\"a\",\"b\",\"c\"]");
  const Object members = map_members({{"y", "2"}, {"x", "1"}});
  ASSERT_EQ(members.size(), 2u);
  // Checked on the members themselves, because to_text sorts an object anyway and would hide a
  // wrong order.
  EXPECT_EQ(members[0].first, "x");
  EXPECT_EQ(to_text(JsonValue(members)), "{\"x\":\"1\",\"y\":\"2\"}");
}

}  // namespace
}  // namespace corvane::json
