// The argument rules every method shares and the conversions between the interface's JSON
// and the core's.
#include "core/app/args.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "tests/support/error_of.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"

namespace corvane::app {
namespace {

using test::error_of;

// The expected message names the key that was asked for, so each table below can share this text
// as long as it reads "k". An empty error text in a table means the call must succeed.
const std::string missing_k = "missing argument \"k\"";

// Three readers go through one table: text_arg throws, opt_text_arg gives nullopt and
// text_or_empty gives "" for the same inputs. Arguments that aren't an object count as a missing
// key, not as a separate kind of error.
TEST(Args, RequiredTextIsAStringAndNothingElse) {
  struct Case {
    const char* name;
    Json args;
    std::string text, error;
  } cases[] = {
      {"a string", {{"k", "v"}}, "v", ""},
      {"the empty string", {{"k", ""}}, "", ""},
      {"blanks kept", {{"k", "  v "}}, "  v ", ""},
      {"absent", {{"j", "v"}}, "", missing_k},
      {"null", {{"k", nullptr}}, "", missing_k},
      {"a number", {{"k", 1}}, "", missing_k},
      {"a boolean", {{"k", true}}, "", missing_k},
      {"an array", {{"k", Json::array({"v"})}}, "", missing_k},
      {"args an array", Json::array({"k", "v"}), "", missing_k},
      {"args a string", Json("k"), "", missing_k},
      {"args null", Json(nullptr), "", missing_k},
  };
  for (const Case& c : cases) {
    // When text_arg throws, the assignment never happens and got stays empty, so the empty text in
    // the failing rows holds for this check and for text_or_empty alike.
    std::string got;
    EXPECT_EQ(error_of([&] { got = text_arg(c.args, "k"); }), c.error) << c.name;
    EXPECT_EQ(got, c.text) << c.name;
    // Here the present empty string and the absent key part ways: the first gives an optional
    // holding "", the second nullopt. text_or_empty can't tell them apart.
    EXPECT_EQ(opt_text_arg(c.args, "k"),
              c.error.empty() ? std::optional<std::string>(c.text) : std::nullopt)
        << c.name;
    EXPECT_EQ(text_or_empty(c.args, "k"), c.text) << c.name;
  }
}

// Trimming has to go by code points, not bytes: U+00A0 is the two bytes C2 A0 in UTF-8. Text of
// blanks alone becomes "" without an error, so a caller that needs some text must still check for
// it.
TEST(Args, TrimmedTextLosesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string given, trimmed;
  } cases[] = {
      {" ann ", "ann"},
      {"\t\n ann\r\n", "ann"},
      {"\u00a0ann\u3000", "ann"},      // no-break space, ideographic space
      {"\u2003a n n\u2028", "a n n"},  // em space, line separator
      {"   ", ""},
      {"\u200bann", "\u200bann"},  // a zero-width space is no white space
  };
  for (const Case& c : cases)
    EXPECT_EQ(trimmed_text_arg({{"k", c.given}}, "k"), c.trimmed) << c.given;
  EXPECT_EQ(error_of([] { trimmed_text_arg({{"k", 1}}, "k"); }), missing_k);
}

TEST(Args, TruthValues) {
  struct Case {
    const char* name;
    Json value;
    std::optional<bool> required;  // none: missing
  } cases[] = {
      {"true", true, true},
      {"false", false, false},
      {"1", 1, std::nullopt},
      {"\"true\"", "true", std::nullopt},
      {"null", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    const Json args = {{"k", c.value}};
    bool got = false;
    EXPECT_EQ(error_of([&] { got = bool_arg(args, "k"); }), c.required ? "" : missing_k) << c.name;
    if (c.required) {
      EXPECT_EQ(got, *c.required) << c.name;
    }
    // The fallback applies to whatever isn't a boolean, not just to an absent key. A stored false
    // wins over a fallback of true, while the number 1 gives true in the second call only because
    // that is the fallback.
    EXPECT_EQ(opt_bool_arg(args, "k"), c.required.value_or(false)) << c.name;
    EXPECT_EQ(opt_bool_arg(args, "k", true), c.required.value_or(true)) << c.name;
  }
  EXPECT_EQ(error_of([] { bool_arg(Json::array(), "on"); }), "missing argument \"on\"");
}

// The value is judged before it is converted: cutting -0.5 down to 0 would let a negative number
// through, and casting 1e30 to 64 bits is undefined in C++. The largest count, 2^64 - 1, must not
// pass through a double, which would round it up to 2^64.
TEST(Args, CountsAreNonNegativeWholeNumbers) {
  struct Case {
    const char* name;
    Json value;
    std::optional<std::uint64_t> count;
  } cases[] = {
      {"zero", 0, 0u},
      {"five", 5, 5u},
      {"the largest unsigned", std::uint64_t{18446744073709551615u}, 18446744073709551615u},
      {"a whole number with a point", 3.0, 3u},
      {"negative", -1, std::nullopt},
      {"negative zero point", -0.5, std::nullopt},
      {"fractional", 2.5, std::nullopt},
      {"beyond any count", 1e30, std::nullopt},
      {"a numeric string", "3", std::nullopt},
      {"true", true, std::nullopt},
      {"null", nullptr, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(count_arg({{"k", c.value}}, "k"), c.count) << c.name;
  EXPECT_EQ(count_arg(Json::object(), "k"), std::nullopt);
  EXPECT_EQ(count_arg(Json(4), "k"), std::nullopt);
}

TEST(Args, ListsAndListsOfTexts) {
  const Json args = {{"k", Json::array({"a", 1, nullptr, "b", Json::array({"c"}), "a"})},
                     {"s", "a"}};
  // Elements that aren't strings are dropped and the nested array isn't flattened, so six elements
  // leave three texts. Order and duplicates stay.
  EXPECT_EQ(text_list_arg(args, "k"), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(text_list_arg(args, "s"), std::vector<std::string>{});
  EXPECT_EQ(text_list_arg(args, "none"), std::vector<std::string>{});
  EXPECT_EQ(text_list_arg(Json::array({"k"}), "k"), std::vector<std::string>{});

  // list_arg hands over all six elements unfiltered and throws where text_list_arg would give an
  // empty list, so only list_arg tells a missing list from an empty one.
  EXPECT_EQ(list_arg(args, "k").size(), 6u);
  EXPECT_EQ(error_of([&] { list_arg(args, "s"); }), "missing argument \"s\"");
  EXPECT_EQ(error_of([] { list_arg(Json("files"), "files"); }), "missing argument \"files\"");

  EXPECT_EQ(member(args, "none"), nullptr);
  EXPECT_EQ(member(Json::array(), "k"), nullptr);
  const Json with_null = {{"k", nullptr}};
  // A key that holds null is present: the pointer is set and the value behind it is null. This
  // must be an ASSERT, as the next line dereferences the pointer.
  ASSERT_NE(member(with_null, "k"), nullptr);
  EXPECT_TRUE(member(with_null, "k")->is_null());
}

// The decoder is strict, so a byte string has just one accepted text. "YQ==" carries 011000
// 010000: eight bits make "a" and the last four are zero. "YR==" ends in 0001 instead and is
// refused, though a lax decoder would also read "a".
TEST(Args, FileDataIsPaddedStandardBase64) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> bytes;  // none: "bad file data"
  } cases[] = {
      {"empty", "", ""},
      {"one byte", "YQ==", "a"},
      {"two bytes", "YWI=", "ab"},
      {"three bytes", "YWJj", "abc"},
      {"plus and slash", "+/+/", "\xfb\xff\xbf"},
      {"all zero bits", "AAAA", std::string(3, '\0')},
      {"no padding", "YQ", std::nullopt},
      {"one pad short", "YQ=", std::nullopt},
      {"url alphabet", "-_-_", std::nullopt},
      {"a blank", "YW Jj", std::nullopt},
      {"a line feed", "YWJj\n", std::nullopt},
      {"padding inside", "YQ==YWJj", std::nullopt},
      {"three pads", "Y===", std::nullopt},
      {"four pads", "====", std::nullopt},
      {"a pad before a letter", "YW=j", std::nullopt},
      {"leftover bits after one byte", "YR==", std::nullopt},
      {"leftover bits after two bytes", "YWJ=", std::nullopt},
      {"a character beyond ASCII", "YW\xc3\xa9", std::nullopt},
  };
  for (const Case& c : cases) {
    Bytes got;
    const std::string error = error_of([&] { got = decode_file_data(c.text); });
    if (c.bytes) {
      EXPECT_EQ(error, "") << c.name;
      EXPECT_EQ(std::string(got.begin(), got.end()), *c.bytes) << c.name;
    } else {
      EXPECT_EQ(error, "bad file data") << c.name;
    }
  }
}

// Only the prefix "d:" is checked; what follows is taken as it stands, even when empty.
// direct_contact then turns the ID into a handle, giving the client's own handle for its own ID
// and the ID itself for one this client has no handle for.
TEST(Args, DirectContactTakesDPlusAnId) {
  // Declared before the client, the directory is destroyed after it.
  test::TempDir dir;
  const client::Client me = test::offline_client(dir / "me", "me.hs1.test");
  const std::string other = test::fresh_identity_id();
  const std::string refused = "that's not a chat with one contact";
  struct Case {
    const char* name;
    std::string chat, id, handle, error;
  } cases[] = {
      {"an ID", "d:" + other, other, other, ""},
      {"the own ID", "d:" + me.id, me.id, "me.hs1.test", ""},
      {"d: alone", "d:", "", "", ""},
      {"anything after d:", "d:x", "x", "x", ""},
      {"a group chat", "g:AAAA", "", "", refused},
      {"one character", "d", "", "", refused},
      {"empty", "", "", "", refused},
      {"upper case D", "D:" + other, "", "", refused},
      {"a bare ID", other, "", "", refused},
  };
  for (const Case& c : cases) {
    std::string handle, id;
    EXPECT_EQ(error_of([&] { handle = direct_contact(me, c.chat); }), c.error) << c.name;
    EXPECT_EQ(error_of([&] { id = direct_contact_id(c.chat); }), c.error) << c.name;
    EXPECT_EQ(handle, c.handle) << c.name;
    EXPECT_EQ(id, c.id) << c.name;
  }
}

TEST(Args, SignedInIsTheClientOrRefuses) {
  test::TempDir dir;
  AppCore core{dir / "p"};
  EXPECT_EQ(error_of([&] { signed_in(core); }), "not signed in");
  core.client.emplace(test::offline_client(dir / "me"));
  // Comparing addresses proves that signed_in returns the client held in the core and not a copy,
  // so changes made through it reach the core.
  EXPECT_EQ(&signed_in(core), &*core.client);
}

TEST(Args, HomeEnvIsUserprofile) {
  // The old value is copied into a string because a later setenv may invalidate the pointer from
  // getenv. The environment belongs to the whole process, so it has to be put back for other
  // tests.
  std::optional<std::string> saved;
  if (const char* v = std::getenv("USERPROFILE")) saved = v;
  ::setenv("USERPROFILE", "/home/win", 1);
  EXPECT_EQ(home_env(), "/home/win");
  ::unsetenv("USERPROFILE");
  EXPECT_EQ(home_env(), std::nullopt);
  // If the variable wasn't set at the start, the unsetenv above has already restored that state.
  if (saved) ::setenv("USERPROFILE", saved->c_str(), 1);
}

TEST(Args, InterfaceJsonReachesTheCoreThroughTheStrictReader) {
  // 9007199254740991 is 2^53 - 1, the largest integer accepted, so the round trip covers the upper
  // edge and the table below starts one past it.
  const Json fine = {{"b", Json::array({1, -2, true, nullptr, "é"})},
                     {"a", 9007199254740991},
                     {"c", Json::object()}};
  const json::JsonValue core = ui_to_core_json(fine);
  EXPECT_EQ(core_to_ui_json(core, nullptr), fine);

  // The limit is the same on both sides of zero and holds at any depth. 2^64 - 1 fails with
  // another message, so a caller can't match on this text alone for numbers that are too large.
  const std::string range = "json: integer outside \u00b1(2^53 \u2212 1)";
  struct Case {
    const char* name;
    Json value;
    std::string error;
  } cases[] = {
      {"2^53", 9007199254740992, range},
      {"-2^53", -9007199254740992, range},
      {"deep inside", {{"x", Json::array({Json::object({{"y", 9007199254740993u}})})}}, range},
      {"beyond 64 bits", 18446744073709551615u, "json: number out of range"},
      {"bytes that aren't UTF-8", {{"s", std::string("\xff")}}, "json: invalid UTF-8"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of([&] { ui_to_core_json(c.value); }), c.error) << c.name;
}

TEST(Args, InterfaceNumbersWithAPointAreRefusedAndCoreBytesArriveAsText) {
  // Only the start of the message is fixed here; 1.5 is refused, not rounded.
  EXPECT_TRUE(error_of([] {
                ui_to_core_json({{"x", 1.5}});
              }).starts_with("json: numbers must be integers"));
  json::JsonValue bytes = json::JsonValue::object();
  bytes.set("b", json::JsonValue::bytes(Bytes{0xfb, 0xff}));
  // FB FF splits into 111110 111111 111100, which is "-_8" in the URL alphabet without padding.
  // decode_file_data refuses that form, so the two don't make a round trip.
  EXPECT_EQ(core_to_ui_json(bytes, nullptr), (Json{{"b", "-_8"}}));
}

}  // namespace
}  // namespace corvane::app
