/*
 * Checks link codes in both directions, and the view of a stored link that is built on them.
 * link_code_text turns a device key, a hash and a server name into one text; parse_link_code takes
 * that text apart again, and also the older form that holds the key alone. The counting key and
 * hash give a payload whose base32 is written out below, so the exact text can be compared, while
 * random keys cover the round trip. link_state starts from JSON instead, and its code is compared
 * with what link_code_text makes from the same keys.
 */
#include "core/client/link_code.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/identity/identity.h"
#include "core/json/json.h"
#include "crypto/ed25519.h"
#include "tests/support/error_of.h"

namespace corvane::client {
namespace {

using identity::DeviceKey;
using identity::Digest;

// Device key 0, 1, …, 31 and hash 32, …, 63: the payload bytes 0 to 63, whose base32 is known
// from any other RFC 4648 encoder.
DeviceKey counting_key() {
  DeviceKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}
Digest counting_hash() {
  Digest h{};
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(32 + i);
  return h;
}
// 64 bytes are 512 bits, which take 103 characters of 5 bits and leave 3 bits over. The last
// character carries the two low bits of byte 63 and then three zeros: 11000, which is Y.
constexpr std::string_view counting_base32 =
    "AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQTCQKRMFYYDENBWHA5DYPSAIJCEMSCKJRHFAUSUKZMFUXC6MBRGIZTINJWG44D"
    "SOR3HQ6T4PY";
// The base32 of the device key alone: the older form's payload.
constexpr std::string_view counting_key_base32 =
    "AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQTCQKRMFYYDENBWHA5DYPQ";

// Puts a dash before each piece but the first. It cuts with chunk_text itself, so the expected
// codes below rest on the ChunkText test, which compares with pieces written out by hand.
std::string grouped(std::string_view text) {
  std::string out;
  for (const auto& piece : chunk_text(text, 4)) out += (out.empty() ? "" : "-") + piece;
  return out;
}

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string without(std::string text, char drop) {
  std::erase(text, drop);
  return text;
}

// What was put in isn't scanned again, so replacing "-" by "--" doubles each dash once and ends.
std::string replaced(std::string text, char from, std::string_view to) {
  std::string out;
  for (char c : text) {
    if (c == from)
      out += to;
    else
      out += c;
  }
  return out;
}

TEST(ChunkText, PiecesFromTheStartTheLastOneShorter) {
  const struct {
    std::string_view text;
    std::size_t n;
    // Empty text gives no pieces at all, not one empty piece.
    std::vector<std::string> pieces;
  } cases[] = {
      {"ABCDEFGHIJ", 4, {"ABCD", "EFGH", "IJ"}},
      {"ABCDEFGH", 4, {"ABCD", "EFGH"}},
      {"AB", 4, {"AB"}},
      {"", 4, {}},
      {"abc", 1, {"a", "b", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(chunk_text(c.text, c.n), c.pieces) << c.text;
}

// A fresh code is the grouped base32 of key ‖ hash, 128 characters between "link-" and "@".
TEST(LinkCodeText, GroupedBase32OfKeyAndHashThenTheServer) {
  const std::string code = link_code_text(counting_key(), counting_hash(), "hs1.test");
  EXPECT_EQ(code, "link-" + grouped(counting_base32) + "@hs1.test");
  ASSERT_TRUE(code.starts_with("link-"));
  const auto at = code.rfind('@');
  // The cut below is computed from this position, so the test stops here if there is none.
  ASSERT_NE(at, std::string::npos);
  const std::string middle = code.substr(5, at - 5);
  EXPECT_EQ(middle.size(), 128u);
  // 103 characters make 25 groups of four and one of three. With the 25 dashes between them that
  // is the 128 checked above.
  const auto groups = chunk_text(without(middle, '-'), 4);
  EXPECT_EQ(groups.size(), 26u);
  EXPECT_EQ(groups.back().size(), 3u);
  EXPECT_EQ(std::count(middle.begin(), middle.end(), '-'), 25);
}

// Every way the parser meets a code, both forms: what it gives back, or why it refuses.
TEST(ParseLinkCode, TypedScannedAndMistypedCodes) {
  const std::string fresh = link_code_text(counting_key(), counting_hash(), "hs1.test");
  const std::string body = fresh.substr(5, fresh.rfind('@') - 5);  // the groups alone
  // 52 characters carry 260 bits for the key's 256. The last one is Q here but S at the same place
  // in the new form, where the first bits of the hash follow, so the one text isn't simply the
  // start of the other.
  const std::string older = "link-" + grouped(counting_key_base32);
  ASSERT_EQ(older.size() - 5, 64u);  // 52 characters of base32 and 12 dashes

  const std::string wrong_length = "that link code is the wrong length";
  const std::string not_a_code = "that doesn't look like a link code";
  const std::optional<Digest> hash = counting_hash(), no_hash;
  const std::optional<std::string> hs1 = std::string("hs1.test"), no_server;

  // The last character of the new form carries 3 unused bits; one set is no code we made.
  std::string stray_bits = fresh;
  // The true last character is Y, 11000, and Z is 11001. The payload bits are the same, so without
  // a check on the unused ones two different texts would stand for one link.
  stray_bits[fresh.rfind('@') - 1] = 'Z';

  // Which refusal comes depends on the characters left once dashes and blanks are gone. A base32
  // length that is 1, 3 or 6 over a multiple of 8 can't hold whole bytes: 102 characters (one
  // dropped) and 107 (LINK taken for four more letters) don't look like a code. 111 characters do
  // make whole bytes, but 69 of them; 56 make 35, 48 make 30 and none make 0, so these have the
  // wrong length.
  const struct Case {
    std::string name;
    std::string text;
    std::string error;  // "" when it parses
    std::optional<std::string> server;
    std::optional<Digest> hash;
  } cases[] = {
      {"as made", fresh, "", hs1, hash},
      {"lower case", lower(fresh), "", lower(std::string(*hs1)), hash},
      {"no dashes", "link-" + without(body, '-') + "@hs1.test", "", hs1, hash},
      {"no prefix", body + "@hs1.test", "", hs1, hash},
      {"prefix with a blank", "link " + body + "@hs1.test", "", hs1, hash},
      {"blanks and line breaks between groups",
       "  link-" + replaced(body, '-', " \n  ") + "@hs1.test\n", "", hs1, hash},
      {"dashes doubled", "link-" + replaced(body, '-', "--") + "@hs1.test", "", hs1, hash},
      {"nothing after the @", "link-" + body + "@", "", no_server, hash},
      {"nothing but blanks after the @", "link-" + body + "@   ", "", no_server, hash},
      {"blanks around the server", "link-" + body + "@  hs1.test \t", "", hs1, hash},
      {"blanks between code and @", "link-" + body + "  @hs1.test", "", hs1, hash},
      {"no server part at all", "link-" + body, "", no_server, hash},
      {"older form", older, "", no_server, no_hash},
      {"older form, lower case without dashes", lower("link-" + std::string(counting_key_base32)),
       "", no_server, no_hash},
      {"older form with blanks around", "\t " + older + " \r\n", "", no_server, no_hash},
      // The prefix only comes off as the device writes it.
      {"upper-case prefix", "LINK-" + body + "@hs1.test", not_a_code, {}, {}},
      {"upper-case prefix, older form",
       "LINK-" + std::string(counting_key_base32),
       wrong_length,
       {},
       {}},
      {"a digit base32 doesn't have", "link-8" + body.substr(1) + "@hs1.test", not_a_code, {}, {}},
      {"a character dropped", "link-" + body.substr(1) + "@hs1.test", not_a_code, {}, {}},
      {"unused bits set", stray_bits, not_a_code, {}, {}},
      {"a group too many", "link-AAAA-AAAA-" + body + "@hs1.test", wrong_length, {}, {}},
      {"older form a group short",
       "link-" + grouped(std::string(counting_key_base32).substr(0, 48)),
       wrong_length,
       {},
       {}},
      {"empty", "", wrong_length, {}, {}},
      {"only the prefix", "link-", wrong_length, {}, {}},
      {"only blanks and dashes", " - - ", wrong_length, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ParsedLinkCode> parsed;
    EXPECT_EQ(test::error_of([&] { parsed = parse_link_code(c.text); }), c.error);
    // Cases that expect a refusal end here. So does a code that was refused unexpectedly: it is
    // already reported above and leaves parsed empty.
    if (!c.error.empty() || !parsed) continue;
    EXPECT_EQ(parsed->device, counting_key());
    EXPECT_EQ(parsed->key_hash, c.hash);
    EXPECT_EQ(parsed->server, c.server);
  }
}

// A code made from any key and hash reads back as them.
TEST(ParseLinkCode, RoundTripOfFreshCodes) {
  for (int i = 0; i < 20; ++i) {
    const crypto::Secret seed = crypto::ed25519::generate();
    const DeviceKey key = crypto::ed25519::public_key(seed);
    const Digest hash = identity::sha256("hpke key " + std::to_string(i));
    const ParsedLinkCode parsed = parse_link_code(link_code_text(key, hash, "hs2.test"));
    EXPECT_EQ(parsed.device, key);
    EXPECT_EQ(parsed.key_hash, hash);
    EXPECT_EQ(parsed.server, "hs2.test");
  }
}

// ---- What a stored link shows ----------------------------------------------------------------

json::JsonValue stored_link(const crypto::Secret& seed, const Bytes& hpke_pub) {
  json::JsonValue state = json::JsonValue::object();
  // The state holds the private seed, so the public key in the code has to be derived from it.
  state.set("device", json::JsonValue::bytes(seed.view()));
  state.set("hpke_pub", json::JsonValue::bytes(hpke_pub));
  state.set("server", "hs1.test");
  state.set("handle", "ann.hs1.test");
  state.set("url", "http://127.0.0.1:1");
  return state;
}

TEST(LinkState, TheCodeOfTheStoredKeysAndItsPicture) {
  const crypto::Secret seed = crypto::ed25519::generate();
  const DeviceKey key = crypto::ed25519::public_key(seed);
  const Bytes hpke_pub(1216, 0x5a);
  json::JsonValue state = stored_link(seed, hpke_pub);

  const auto view = link_state(state);
  ASSERT_TRUE(view);
  // The code carries the SHA-256 of the HPKE key and not the key, so it doesn't grow with the 1216
  // bytes.
  EXPECT_EQ(view->code, link_code_text(key, identity::sha256(hpke_pub), "hs1.test"));
  EXPECT_EQ(view->handle, "ann.hs1.test");
  EXPECT_TRUE(view->qr.starts_with("<svg ")) << view->qr.substr(0, 40);

  // As read back from the file: bytes as base64url text.
  const auto reread = link_state(json::parse(json::to_text(state)));
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->code, view->code);

  // Without an HPKE key the older form, which needs no server.
  json::JsonValue older = json::JsonValue::object();
  older.set("device", json::JsonValue::bytes(seed.view()));
  older.set("handle", "ann.hs1.test");
  const auto older_view = link_state(older);
  ASSERT_TRUE(older_view);
  // Prefix, characters and dashes make 69, which leaves no room for an @ or a server.
  EXPECT_EQ(older_view->code.size(), 5u + 52u + 12u) << older_view->code;
  const ParsedLinkCode parsed = parse_link_code(older_view->code);
  EXPECT_EQ(parsed.device, key);
  EXPECT_FALSE(parsed.key_hash);
  EXPECT_FALSE(parsed.server);
}

// Any member missing or malformed gives nothing, never an error.
TEST(LinkState, AMissingOrMalformedMemberGivesNothing) {
  const crypto::Secret seed = crypto::ed25519::generate();
  const json::JsonValue good = stored_link(seed, Bytes(32, 1));
  auto with = [&](std::string_view key, json::JsonValue value) {
    json::JsonValue v = good;
    v.set(std::string(key), std::move(value));
    return v;
  };
  // Works on a copy, so good stays whole for the next case.
  auto without_member = [&](std::string_view key) {
    json::JsonValue v = good;
    std::erase_if(*v.as_object(), [&](const json::Member& m) { return m.first == key; });
    return v;
  };
  // A state without hpke_pub isn't listed, since that is the older form shown above. One that is
  // there but unreadable doesn't fall back to that form: it gives nothing.
  const struct {
    const char* name;
    json::JsonValue state;
  } cases[] = {
      {"not an object", json::JsonValue("link")},
      {"an array", json::JsonValue::array()},
      {"no device", without_member("device")},
      {"device 31 bytes", with("device", json::JsonValue::bytes(Bytes(31, 7)))},
      {"device 33 bytes", with("device", json::JsonValue::bytes(Bytes(33, 7)))},
      {"device not base64url", with("device", "not base64url!")},
      {"device a number", with("device", 5)},
      {"hpke_pub a number", with("hpke_pub", 5)},
      {"hpke_pub not base64url", with("hpke_pub", "***")},
      {"no server", without_member("server")},
      {"server a number", with("server", 1)},
      {"no handle", without_member("handle")},
      {"handle null", with("handle", nullptr)},
  };
  // If the untouched state gave nothing either, the cases below would pass without showing
  // anything.
  ASSERT_TRUE(link_state(good));
  for (const auto& c : cases) {
    std::optional<LinkView> view;
    // view stays empty after an exception too, so the error text is needed to tell a plain nothing
    // from a throw.
    EXPECT_EQ(test::error_of([&] { view = link_state(c.state); }), "") << c.name;
    EXPECT_FALSE(view) << c.name;
  }
}

}  // namespace
}  // namespace corvane::client
