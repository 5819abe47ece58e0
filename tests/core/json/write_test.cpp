// The canonical writer against a plain reference: a writer that takes the slow, obvious road
// (sorted copies of every object, one character at a time) must give the same bytes for every
// value, and the pieces record writers use must give what the writer gives for the same value.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/json.h"

namespace corvane::json {
namespace {

// UTF-16 order of two UTF-8 texts, decoded to code points and then to code units.
std::u16string utf16(std::string_view s) {
  std::u16string out;
  // Expects valid UTF-8: lengths are taken from the lead byte and nothing checks that the
  // continuation bytes are there. An empty text gives an empty result.
  for (std::size_t i = 0; i < s.size();) {
    // Made unsigned first; where char is signed, a byte from 0x80 up would be negative and take
    // the one-byte branch.
    const auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp;
    std::size_t n;
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if (c < 0xE0) {
      cp = c & 0x1F;
      n = 2;
    } else if (c < 0xF0) {
      cp = c & 0x0F;
      n = 3;
    } else {
      cp = c & 0x07;
      n = 4;
    }
    // Each continuation byte adds six bits. For E2 82 AC the lead gives 2, then (2 << 6) | 2 =
    // 0x82, then (0x82 << 6) | 0x2C = 0x20AC.
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      // Code points beyond 16 bits become two units. U+1F600 less 0x10000 is 0xF600; its upper
      // bits 0x3D give D83D and its lower ten bits 0x200 give DE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

// Works byte by byte and doesn't check UTF-8, so it is a reference for valid texts alone; refusals
// are tested elsewhere.
std::string reference_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          // 0x7F and the bytes of multi-byte characters are copied as they are.
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Calls itself for array elements and member values, and expects what the canonical writer
// accepts: integers in range, valid UTF-8 and no repeated names. It refuses nothing itself.
std::string reference(const JsonValue& v) {
  switch (v.tag()) {
    case JsonValue::Tag::null: return "null";
    case JsonValue::Tag::boolean: return *v.as_bool() ? "true" : "false";
    case JsonValue::Tag::integer: return std::to_string(*v.as_int());
    case JsonValue::Tag::text: return reference_string(*v.as_text());
    case JsonValue::Tag::bytes: return reference_string(base64url(*v.as_raw_bytes()));
    case JsonValue::Tag::array: {
      std::string out = "[";
      // The size tells whether a comma is needed: after the opening bracket it is 1, and an
      // element adds at least one character.
      for (const auto& e : *v.as_array()) out += (out.size() > 1 ? "," : "") + reference(e);
      return out + "]";
    }
    case JsonValue::Tag::object: {
      // A copy, so that sorting leaves the caller's value in its own order.
      Object members = *v.as_object();
      std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
        // Decodes both names at each comparison, which is slow but keeps the order independent of
        // member_less, the function it has to confirm.
        return utf16(a.first) < utf16(b.first);
      });
      std::string out = "{";
      for (const auto& [k, e] : members)
        out += (out.size() > 1 ? "," : "") + reference_string(k) + ":" + reference(e);
      return out + "}";
    }
  }
  return "";
}

// Builds the object without set, so the members stay in the order listed and the sorting is left
// to the writer.
JsonValue object_of(std::vector<std::pair<std::string, JsonValue>> members) {
  return JsonValue(Object(members.begin(), members.end()));
}

struct Case {
  const char* name;
  JsonValue value;
  std::string text;  // empty: only compared with the reference
};

TEST(CanonicalWriter, GivesTheReferenceTextForEveryKindOfValue) {
  const std::string long_plain(1000, 'a');
  // Some texts are laid out around multiples of eight bytes. In the non-ASCII case seven digits
  // come first, so the two bytes of U+00E9 lie at offsets 7 and 8; in the escape case the quote is
  // at offset 7 and the backslash at 16.
  const std::vector<Case> cases = {
      {"null", nullptr, "null"},
      {"bools", Array{true, false}, "[true,false]"},
      {"integers at the limits", Array{0, -1, max_int, -max_int, 10, -10},
       "[0,-1,9007199254740991,-9007199254740991,10,-10]"},
      {"every escape", "\"\\\b\f\n\r\t\x01\x1f/\x7f", "\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f/\x7f\""},
      {"escapes at every offset of an eight-byte step", "abcdefg\"abcdefgh\\ijklmnop\n", ""},
      {"non-ASCII straddling a step", "1234567\xC3\xA9 \xE2\x82\xAC\xF0\x9F\x98\x80 end", ""},
      {"long plain text", long_plain, '"' + long_plain + '"'},
      {"empty text", "", "\"\""},
      {"bytes", JsonValue::bytes(Bytes{0xFB, 0xFF}), "\"-_8\""},
      {"empty bytes", JsonValue::bytes(Bytes{}), "\"\""},
      {"members out of order", object_of({{"b", 1}, {"a", 2}, {"\xC3\xA9", 3}, {"\xE2\x82\xAC", 4}}),
       "{\"a\":2,\"b\":1,\"\xC3\xA9\":3,\"\xE2\x82\xAC\":4}"},
      {"astral name before U+E000", object_of({{"\xEE\x80\x80", 1}, {"\xF0\x9F\x98\x80", 2}}),
       "{\"\xF0\x9F\x98\x80\":2,\"\xEE\x80\x80\":1}"},
      {"prefix names", object_of({{"ab", 1}, {"a", 2}, {"", 3}}), "{\"\":3,\"a\":2,\"ab\":1}"},
      {"nested and empty", object_of({{"z", Array{}}, {"y", JsonValue::object()}, {"x", Array{Array{}}}}),
       "{\"x\":[[]],\"y\":{},\"z\":[]}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_text(c.value), reference(c.value)) << c.name;
    // No value is written as an empty text, so an empty expectation can stand for "none given".
    if (!c.text.empty()) {
      EXPECT_EQ(to_text(c.value), c.text) << c.name;
    }
  }
}

TEST(CanonicalWriter, LargeObjectsSortLikeTheReference) {
  // More members than the writer sorts by insertion, some names repeated nowhere, in an order
  // far from sorted.
  Object members;
  for (int i = 0; i < 200; ++i) {
    // 7919 shares no factor with 200, so n takes each number from 0 to 199 once and the names stay
    // distinct. It moves on by 119 modulo 200: 0, 119, 38 and so on.
    const int n = (i * 7919) % 200;
    members.emplace_back("k" + std::to_string(n) + (n % 3 ? "\xE2\x82\xAC" : "\xF0\x9F\x98\x80"), i);
  }
  const JsonValue value(std::move(members));
  EXPECT_EQ(to_text(value), reference(value));
}

// Random values of every kind, with names and texts drawn from an alphabet that holds every
// class of character the writer treats differently.
JsonValue random_value(std::mt19937& rng, int depth) {
  // Each piece is complete UTF-8, so whatever is strung together is valid and the writer has no
  // reason to refuse it.
  static const std::vector<std::string> pieces = {
      "a", "Z", " ", "\"", "\\", "/", "\n", "\x01", "\x1f", "\x7f", "\xC3\xA9", "\xE2\x82\xAC",
      "\xEE\x80\x80", "\xEF\xBF\xBD", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "longer plain text"};
  const auto text = [&] {
    std::string s;
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
    return s;
  };
  // From depth 4 on just the five plain kinds are drawn. That ends the recursion and keeps the
  // nesting far below the parser's limit.
  const unsigned kind = depth > 3 ? rng() % 5 : rng() % 7;
  switch (kind) {
    case 0: return nullptr;
    case 1: return rng() % 2 == 0;
    // The cast comes before the subtraction, as an unsigned difference below zero would wrap. The
    // range is -1000000 to 1000000.
    case 2: return static_cast<std::int64_t>(rng() % 2000001) - 1000000;
    case 3: return text();
    case 4: {
      // Zero to eight bytes, which covers each remainder modulo three and so each base64url tail.
      Bytes b(rng() % 9);
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
      return JsonValue::bytes(std::move(b));
    }
    case 5: {
      Array a;
      for (unsigned i = rng() % 6; i > 0; --i) a.push_back(random_value(rng, depth + 1));
      return a;
    }
    default: {
      JsonValue o = JsonValue::object();
      // Drawn names can repeat, the empty one above all. set replaces the earlier member then, so
      // the object may end up smaller than the number drawn but has no repeated name.
      for (unsigned i = rng() % 40; i > 0; --i) o.set(text(), random_value(rng, depth + 1));
      return o;
    }
  }
}

TEST(CanonicalWriter, RandomValuesGiveTheReferenceTextAndParseBack) {
  // A fixed seed, so a failing index can be looked at again with the same build.
  std::mt19937 rng(2026);
  for (int i = 0; i < 500; ++i) {
    const JsonValue value = random_value(rng, 0);
    const std::string text = to_text(value);
    ASSERT_EQ(text, reference(value)) << "value " << i;
    // Compares texts and not values, since bytes come back from the parser as text.
    ASSERT_EQ(to_text(parse(text)), text) << "value " << i;
  }
}

TEST(CanonicalWriter, RecordPiecesMatchTheWriter) {
  for (std::int64_t i : {std::int64_t{0}, std::int64_t{-7}, std::int64_t{123456789}, max_int, -max_int}) {
    // Starts with a character of its own to show that write_int appends and leaves what is there.
    std::string out = "x";
    write_int(i, out);
    EXPECT_EQ(out, "x" + to_text(i));
  }
  std::string out;
  write_uint(static_cast<std::uint64_t>(max_int), out);
  EXPECT_EQ(out, "9007199254740991");
  EXPECT_THROW(write_uint(static_cast<std::uint64_t>(max_int) + 1, out), Defect);
  // 2^64 - 1 would turn into -1 if it were made signed before the range check.
  EXPECT_THROW(write_uint(~std::uint64_t{0}, out), Defect);
  EXPECT_THROW(write_int(max_int + 1, out), Defect);
  EXPECT_THROW(write_string("ok \xC3", out), Defect) << "a sequence cut short";
  // The invalid sequence starts after eight plain bytes, so a check that looks at the first eight
  // alone would pass it.
  EXPECT_THROW(write_string("12345678\xED\xA0\x80", out), Defect) << "an encoded surrogate";
  // The lengths 0 to 3 give each kind of tail, and 33 gives eleven full groups.
  for (const Bytes& b : {Bytes{}, Bytes{1}, Bytes{1, 2}, Bytes{1, 2, 3}, Bytes(33, 0xFE)}) {
    std::string s;
    write_bytes(b, s);
    EXPECT_EQ(s, to_text(JsonValue::bytes(b)));
  }
  EXPECT_TRUE(member_less("\xF0\x9F\x98\x80", "\xEE\x80\x80"));
  EXPECT_FALSE(member_less("\xEE\x80\x80", "\xF0\x9F\x98\x80"));
  EXPECT_TRUE(member_less("a", "ab"));
  // A name isn't less than itself, which a sort needs of its comparison.
  EXPECT_FALSE(member_less("a", "a"));
}

}  // namespace
}  // namespace corvane::json
