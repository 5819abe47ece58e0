/*
 * Checks how a profile card is read from a signed record, and how a saved card is read back from
 * its text. Records are made in two ways: body() with signed_card() goes through the real signer,
 * while raw_card() swaps the body text afterwards so that malformed JSON reaches parse_card() too.
 * The card tests compare the parsed fields, or the message that refusal() catches when the reader
 * throws. The stored-card tests feed a card's own record text to read_stored_card(), which returns
 * nothing instead of throwing when a value doesn't read.
 */
#include "core/client/profiles.h"

#include <gtest/gtest.h>

namespace corvane::client::profiles {
namespace {

using json::JsonValue;

const crypto::Secret& device_key() {
  static const crypto::Secret key(Bytes(32, 0x5a));
  return key;
}

// The defaults go in first and the caller's members after them, so a test can replace "id", "v" or
// "ts" by passing a member of that name.
JsonValue body(std::initializer_list<json::Member> members) {
  JsonValue b = JsonValue::object();
  b.set("id", "qd:aaaaaaaaaaaaaaaaaaaaaaaa");
  b.set("v", 3);
  b.set("ts", 1'700'000'000);
  for (const auto& [k, v] : members) b.set(k, v);
  return b;
}

signed_::SignedRecord signed_card(const JsonValue& b) {
  return signed_::sign("profile", b, device_key());
}

// A record whose body is the given text as it stands, which no signer would produce.
signed_::SignedRecord raw_card(std::string body_text) {
  // The signature stays that of the default body, so it no longer covers the new text. These cases
  // get as far as the body checks only because parse_card() doesn't verify signatures itself.
  signed_::SignedRecord r = signed_card(body({}));
  r.b = std::move(body_text);
  return r;
}

// The count is in pieces, not bytes: 64 repeats of a two-byte character give 128 bytes.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(ProfileCard, ReadsEveryMemberAndKeepsTheCanonicalRecord) {
  JsonValue avatar = JsonValue::object();
  avatar.set("sha256", JsonValue::bytes(Bytes(32, 9)));
  avatar.set("mime", "image/png");
  const signed_::SignedRecord r =
      signed_card(body({{"name", "Ada"},
                        {"bio", "Counts things"},
                        {"links", json::Array{"https://ada.example/", "https://b.example"}},
                        {"avatar", avatar},
                        {"invite", "k3y"}}));
  const ProfileCard card = parse_card(r);
  EXPECT_EQ(card.name, "Ada");
  EXPECT_EQ(card.bio, "Counts things");
  EXPECT_EQ(card.links, (std::vector<std::string>{"https://ada.example/", "https://b.example"}));
  EXPECT_EQ(card.invite, "k3y");
  // The card holds the member as the body text gives it: its bytes are base64url text by then.
  EXPECT_EQ(card.avatar, json::parse(json::to_text(avatar)));
  EXPECT_EQ(card.v, 3u);
  EXPECT_EQ(card.ts, 1'700'000'000u);
  // The record field is the whole signed envelope as canonical text, not just the body, which is
  // what lets StoredCard rebuild the card from it.
  EXPECT_EQ(card.record, signed_::to_text(r));
}

TEST(ProfileCard, OptionalMembersFallBackToEmpty) {
  // Each optional member here has the wrong type or sign, and none of them makes the card fail. A
  // "v" of 0 is a real version, so it must not be taken for a missing one.
  const ProfileCard card =
      parse_card(raw_card("{\"v\":0,\"ts\":-5,\"name\":7,\"bio\":null,\"links\":\"https://a.b\","
                          "\"invite\":[]}"));
  EXPECT_EQ(card.v, 0u);
  EXPECT_EQ(card.ts, 0u);
  EXPECT_EQ(card.name, "");
  EXPECT_EQ(card.bio, "");
  EXPECT_TRUE(card.links.empty());
  EXPECT_EQ(card.invite, "");
  EXPECT_FALSE(card.avatar);

  EXPECT_EQ(parse_card(raw_card("{\"v\":1}")).ts, 0u);
  EXPECT_EQ(parse_card(raw_card("{\"v\":1,\"ts\":\"12\"}")).ts, 0u);
  // Whatever the avatar member holds is for the picture code to judge, not the card's reader.
  EXPECT_EQ(parse_card(raw_card("{\"v\":1,\"avatar\":null}")).avatar, JsonValue());
}

// Returns the message of the Error thrown, or "(read)" if the card was accepted, so a case that
// wrongly passes shows up as a plain text mismatch. Exceptions of other types aren't caught and
// fail the test.
std::string refusal(const signed_::SignedRecord& r) {
  try {
    parse_card(r);
  } catch (const Error& e) {
    return e.message();
  }
  return "(read)";
}

TEST(ProfileCard, RefusesACardWithoutAVersion) {
  // The parser's wording is taken from parsing the same broken text directly. The case below then
  // proves that parse_card() passes the message on unchanged, without fixing the wording here.
  std::string parse_error;
  try {
    json::parse("{\"v\":");
  } catch (const Error& e) {
    parse_error = e.message();
  }
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  };
  // A "v" of the wrong type counts as missing, and so does a body that isn't an object. Only a
  // number that is negative gets the other message.
  const Case cases[] = {
      {"body not JSON", "{\"v\":", parse_error},
      {"no v", "{\"ts\":1}", "missing uint field \"v\""},
      {"v as text", "{\"v\":\"1\"}", "missing uint field \"v\""},
      {"negative v", "{\"v\":-1}", "field \"v\" isn't a uint"},
      {"body an array", "[1]", "missing uint field \"v\""},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(raw_card(c.body)), c.message) << c.name;
}

// The order is fixed: unwanted characters are dropped, then white space is trimmed, then the text
// is cut by characters. Swapping any two steps changes a result below. For instance, three spaces,
// 64 x and a y give 64 x, but cutting to 64 before trimming would leave only 61.
TEST(ProfileCard, CleansTrimsAndCutsNameAndBio) {
  struct Case {
    const char* name;
    std::string typed;
    std::string want_name;
  };
  const std::string e_acute = "\xC3\xA9";         // U+00E9, two bytes
  const std::string ideo_space = "\xE3\x80\x80";  // U+3000, white space
  // Some literals are split in two because a \x escape takes in every hex digit that follows:
  // "\x7Fc" would be one escape, not DEL and then a c. In "cleaned before trimming" a mark stands
  // outside the spaces, so trimming first would stop at it and leave them in. The last case has 66
  // characters; the cut to 64 ends on the space, and nothing trims again.
  const Case cases[] = {
      {"bell and final line feed", "\aabc\n", "abc"},
      {"inner line feed kept", "  a\nb  ", "a\nb"},
      {"tab and DEL dropped",
       "a\tb\x7F"
       "c",
       "abc"},
      {"C1 control dropped",
       "a\xC2\x85"
       "b",
       "ab"},
      {"direction marks dropped",
       "\xE2\x80\x8E"
       "a\xE2\x80\x8F"
       "b\xE2\x80\xAA"
       "c\xE2\x80\xAE"
       "d\xE2\x81\xA6"
       "e\xE2\x81\xA9",
       "abcde"},
      {"neighbours of the marks stay",
       "\xE2\x80\x8D"
       "\xE2\x80\x90"
       "\xE2\x81\xA5"
       "\xE2\x81\xB0"
       "~",
       "\xE2\x80\x8D"
       "\xE2\x80\x90"
       "\xE2\x81\xA5"
       "\xE2\x81\xB0"
       "~"},
      {"cleaned before trimming", "\xE2\x80\x8E  abc \x01", "abc"},
      {"Unicode white space trimmed", ideo_space + "abc" + ideo_space, "abc"},
      {"64 two-byte characters kept", repeat(e_acute, 64), repeat(e_acute, 64)},
      {"65 cut to 64", repeat(e_acute, 65), repeat(e_acute, 64)},
      {"trimmed before cutting", "   " + repeat("x", 64) + "y", repeat("x", 64)},
      {"cut may leave a trailing space", repeat("x", 63) + " yz", repeat("x", 63) + " "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_card(signed_card(body({{"name", c.typed}}))).name, c.want_name) << c.name;
  }
  // A bio has its own limit of 500 characters. The leading space is trimmed first and doesn't
  // count, so 501 two-byte characters lose just the last one.
  EXPECT_EQ(parse_card(signed_card(body({{"bio", " " + repeat(e_acute, 501)}}))).bio,
            repeat(e_acute, 500));
}

TEST(ProfileCard, KeepsTheFirstFiveHttpsLinks) {
  struct Case {
    const char* link;
    bool kept;
  };
  const Case cases[] = {
      {"https://a.example", true},   {"https://user:pw@Host.example:8443/path?q#f", true},
      {"https://a@b@host", true},    {"https://host?x", true},
      {"http://a.example", false},   {"HTTPS://a.example", false},
      {"a.example", false},          {"https://", false},
      {"https:///path", false},      {"https://user@", false},
      {"https://user@:443", false},  {"https://:443/", false},
      {" https://a.example", false},
  };
  for (const Case& c : cases) {
    const ProfileCard card = parse_card(signed_card(body({{"links", json::Array{c.link}}})));
    EXPECT_EQ(card.links, c.kept ? std::vector<std::string>{c.link} : std::vector<std::string>{})
        << c.link;
  }

  // The two unusable entries stand first to show that dropped ones don't use up places. Taking
  // five entries before filtering would leave only l1 to l3.
  json::Array links{5, "plain-word"};
  for (int i = 1; i <= 7; ++i) links.emplace_back("https://l" + std::to_string(i) + ".example");
  const ProfileCard card = parse_card(signed_card(body({{"links", links}})));
  EXPECT_EQ(card.links, (std::vector<std::string>{"https://l1.example", "https://l2.example",
                                                  "https://l3.example", "https://l4.example",
                                                  "https://l5.example"}));
}

TEST(StoredCard, ReadsTheSavedRecordTextBack) {
  const ProfileCard card = parse_card(signed_card(body({{"name", "Ada"}, {"invite", "k"}})));
  const auto back = read_stored_card(JsonValue(card.record));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, card);

  // The signature was checked when the card was fetched; a stored one isn't checked again.
  signed_::SignedRecord unsigned_card = signed_card(body({}));
  // The replacement keeps the 64-byte length, because the envelope reader refuses a short
  // signature, as a case in the next test shows.
  unsigned_card.s.assign(64, 0);
  EXPECT_TRUE(read_stored_card(JsonValue(signed_::to_text(unsigned_card))));

  // Stored text that isn't canonical still reads, and the card keeps the canonical form.
  const std::string spaced = "{ \"t\": \"profile\", \"b\": \"{\\\"v\\\":2}\", \"s\": \"" +
                             json::base64url(Bytes(64, 1)) + "\", \"k\": \"" +
                             json::base64url(Bytes(32, 2)) + "\" }";
  const auto from_spaced = read_stored_card(JsonValue(spaced));
  ASSERT_TRUE(from_spaced);
  // The expected text comes from parsing and rewriting the same envelope, and the next check makes
  // sure that this differs from the input.
  EXPECT_EQ(from_spaced->record, signed_::to_text(signed_::parse_text(spaced)));
  EXPECT_NE(from_spaced->record, spaced);
  EXPECT_EQ(from_spaced->v, 2u);
}

TEST(StoredCard, LeavesOutWhatDoesNotRead) {
  const signed_::SignedRecord good = signed_card(body({}));
  struct Case {
    const char* name;
    JsonValue value;
  };
  // Only the text form of an envelope is accepted, so a good record given as an object is left
  // out. The cases go inwards from there: broken JSON, the wrong JSON shape, a bad envelope field,
  // and last a readable envelope whose card parse_card() refuses.
  const Case cases[] = {
      {"the envelope as an object", signed_::to_value(good)},
      {"null", JsonValue()},
      {"text that isn't JSON", JsonValue(signed_::to_text(good).substr(1))},
      {"not an envelope", JsonValue("[]")},
      {"envelope with a short signature",
       JsonValue("{\"b\":\"{\\\"v\\\":1}\",\"k\":\"" + json::base64url(Bytes(32, 2)) +
                 "\",\"s\":\"AAAA\",\"t\":\"profile\"}")},
      {"card without a version", JsonValue(signed_::to_text(raw_card("{\"ts\":1}")))},
  };
  for (const Case& c : cases) EXPECT_FALSE(read_stored_card(c.value)) << c.name;
}

}  // namespace
}  // namespace corvane::client::profiles
