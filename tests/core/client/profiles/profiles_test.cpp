/*
 * Tests how a client reads, saves, publishes and fetches signed profile cards. The first tests
 * hand made-up records straight to parse_card and read_stored_card, with no server involved. The
 * later ones run publish and fetch_profile against CardServer, an HTTP stub that keeps chains and
 * cards in maps and logs the cards, invites and requests it gets. A typical one puts chains and
 * cards on that server, makes the call, then compares the returned card, the server's log and
 * client.profiles, the cache that both calls write to.
 */
#include "core/client/profiles/profiles.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "core/client/mod.h"
#include "core/client/profiles/avatar.h"
#include "core/client/store/store.h"
#include "core/identity/identity.h"
#include "core/platform/clock.h"
#include "tests/support/error_of.h"
#include "tests/support/http_stub.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_chain.h"
#include "tests/support/text.h"

namespace corvane::client::profiles {
namespace {

using json::JsonValue;
using test::repeat;

// One fixed key signs the cards made through signed_card. No chain ties it to the ID in the body,
// which is enough here because parse_card gets nothing but the record.
const crypto::Secret& device_key() {
  static const crypto::Secret key(Bytes(32, 0x5a));
  return key;
}

// Supplies the v that parse_card insists on, plus an ID and a time, so that a case needs to name
// only the members it is about.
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
  // Starts from a signed record so that the other envelope members are well formed. The signature
  // still belongs to the old body, so such a record suits only readers that don't verify it.
  signed_::SignedRecord r = signed_card(body({}));
  r.b = std::move(body_text);
  return r;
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
  EXPECT_EQ(card.record, signed_::to_text(r));
}

TEST(ProfileCard, OptionalMembersFallBackToEmpty) {
  // Only v is strict. Here a zero version is accepted, while a negative time, a number as name, a
  // null bio, links as text and an array as invite each read as zero or empty instead of refusing
  // the card.
  const ProfileCard card =
      parse_card(raw_card("{\"v\":0,\"ts\":-5,\"name\":7,\"bio\":null,\"links\":\"https://a.b\","
                          "\"invite\":[]}"));
  EXPECT_EQ(card.v, 0u);
  EXPECT_EQ(card.ts, 0u);
  EXPECT_EQ(card.name, "");
  EXPECT_EQ(card.bio, "");
  EXPECT_TRUE(card.links.empty());
  EXPECT_EQ(card.invite, "");
  // A body with no avatar member leaves the optional empty. That differs from a member holding
  // null, which is kept as a JSON null below.
  EXPECT_FALSE(card.avatar);

  EXPECT_EQ(parse_card(raw_card("{\"v\":1}")).ts, 0u);
  EXPECT_EQ(parse_card(raw_card("{\"v\":1,\"ts\":\"12\"}")).ts, 0u);
  // Whatever the avatar member holds is for the picture code to judge, not the card's reader.
  EXPECT_EQ(parse_card(raw_card("{\"v\":1,\"avatar\":null}")).avatar, JsonValue());
}

// Gives the error text, or "(read)" when the card is accepted, so a card that should have been
// refused shows up as a plain mismatch under its case name.
std::string refusal(const signed_::SignedRecord& r) {
  try {
    parse_card(r);
  } catch (const Error& e) {
    return e.message();
  }
  return "(read)";
}

TEST(ProfileCard, RefusesACardWithoutAVersion) {
  // The JSON parser's own message is taken at run time. The first case then checks that parse_card
  // passes that error on unchanged, without tying this test to its wording.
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
  // A v of the wrong JSON type counts as missing, while a negative number is reported as present
  // but not a uint. An array body is valid JSON, so it gets past the parser and fails only when v
  // is looked up.
  const Case cases[] = {
      {"body not JSON", "{\"v\":", parse_error},
      {"no v", "{\"ts\":1}", "missing uint field \"v\""},
      {"v as text", "{\"v\":\"1\"}", "missing uint field \"v\""},
      {"negative v", "{\"v\":-1}", "field \"v\" isn't a uint"},
      {"body an array", "[1]", "missing uint field \"v\""},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(raw_card(c.body)), c.message) << c.name;
}

TEST(ProfileCard, CleansTrimsAndCutsNameAndBio) {
  struct Case {
    const char* name;
    // The literals below are split after some hex escapes because C++ reads on through every hex
    // digit that follows: "\x7F" and "c" in one literal would form the single escape \x7Fc.
    std::string typed;
    std::string want_name;
  };
  const std::string e_acute = "\xC3\xA9";         // U+00E9, two bytes
  const std::string ideo_space = "\xE3\x80\x80";  // U+3000, white space
  // The order is drop, trim, cut. A direction mark before two spaces would shield them if trimming
  // came first. Three spaces, 64 x and a y trim to 65 characters and cut to 64 x; cutting first
  // would leave 61. Nothing is trimmed after the cut, so 63 x followed by " yz" keeps its space.
  // The limit counts characters, not bytes: 64 two-byte letters take 128 bytes and stay whole.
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
  // The leading space goes first, leaving 501 letters, and the cut then leaves 500, which is 1000
  // bytes.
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

  // Entries that aren't https links must not use up places. These nine entries give l1 to l5; if
  // the number and the plain word counted towards the five, the list would end at l3.
  json::Array links{5, "plain-word"};
  for (int i = 1; i <= 7; ++i) links.emplace_back("https://l" + std::to_string(i) + ".example");
  const ProfileCard card = parse_card(signed_card(body({{"links", links}})));
  EXPECT_EQ(card.links, (std::vector<std::string>{"https://l1.example", "https://l2.example",
                                                  "https://l3.example", "https://l4.example",
                                                  "https://l5.example"}));
}

TEST(StoredCard, ReadsTheSavedRecordTextBack) {
  const ProfileCard card = parse_card(signed_card(body({{"name", "Ada"}, {"invite", "k"}})));
  // Only the record text goes in, so equality shows that name, links, version and the rest can all
  // be rebuilt from it.
  const auto back = read_stored_card(JsonValue(card.record));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, card);

  // The signature was checked when the card was fetched; a stored one isn't checked again.
  signed_::SignedRecord unsigned_card = signed_card(body({}));
  // The zeros keep the signature at 64 bytes. A wrong length would make the envelope itself
  // unreadable, as a case in the next test shows, and this check would then say nothing about
  // verifying.
  unsigned_card.s.assign(64, 0);
  EXPECT_TRUE(read_stored_card(JsonValue(signed_::to_text(unsigned_card))));

  // Stored text that isn't canonical still reads, and the card keeps the canonical form.
  const std::string spaced = "{ \"t\": \"profile\", \"b\": \"{\\\"v\\\":2}\", \"s\": \"" +
                             json::base64url(Bytes(64, 1)) + "\", \"k\": \"" +
                             json::base64url(Bytes(32, 2)) + "\" }";
  const auto from_spaced = read_stored_card(JsonValue(spaced));
  ASSERT_TRUE(from_spaced);
  EXPECT_EQ(from_spaced->record, signed_::to_text(signed_::parse_text(spaced)));
  // Guards the check before it: if the spaced text were already canonical, that equality would
  // hold without any rewriting.
  EXPECT_NE(from_spaced->record, spaced);
  EXPECT_EQ(from_spaced->v, 2u);
}

TEST(StoredCard, LeavesOutWhatDoesNotRead) {
  const signed_::SignedRecord good = signed_card(body({}));
  struct Case {
    const char* name;
    JsonValue value;
  };
  // Each value gets stuck at a different point: not text, not JSON, not an envelope, a signature
  // of 3 bytes instead of 64, and a body that parse_card refuses. All of them end in an empty
  // result, not an exception.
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

// ---- Publishing and fetching against a stand-in homeserver ---------------------------------

constexpr std::uint64_t t0 = 1'700'000'000;

using test::error_of;

// Signer, ID and version are chosen separately, so a test can build a card that is properly signed
// yet names another account, or is signed by a key its owner has dropped.
signed_::SignedRecord card_of(const crypto::Secret& signer, const std::string& id, std::uint64_t v,
                              std::initializer_list<json::Member> members = {}) {
  JsonValue b = JsonValue::object();
  b.set("id", id);
  b.set("v", v);
  b.set("ts", t0);
  for (const auto& [k, value] : members) b.set(k, value);
  return signed_::sign("profile", b, signer);
}

test::StubResponse json_answer(int status, const JsonValue& body) {
  return {status, json::to_text(body), {}, std::nullopt};
}

// The code comes back to the tests in the client's error text, after the status: 403 with
// "not-a-device" is matched as "403 not-a-device".
test::StubResponse refusal_answer(int status, std::string code) {
  JsonValue body = JsonValue::object();
  body.set("error", std::move(code));
  return json_answer(status, body);
}

test::StubResponse profile_answer(const signed_::SignedRecord& card) {
  JsonValue body = JsonValue::object();
  body.set("profile", signed_::to_value(card));
  return json_answer(200, body);
}

// The client percent-encodes the colon of an ID in a path, while the maps are keyed by the plain
// ID. "qd%3Aabc" becomes "qd:abc", and text without that prefix passes through unchanged.
std::string decoded_id(std::string text) {
  if (text.starts_with("qd%3A")) text = "qd:" + text.substr(5);
  return text;
}

// A homeserver for cards: it serves chains and cards, takes a posted card whose version is
// above the held one, makes public invites and takes picture uploads, and keeps what it was
// sent.
class CardServer {
 public:
  // A refusal of the next card post, checked before the version; it may put up a newer card,
  // as another device of the account publishing in between would.
  struct Refusal {
    int status;
    std::string code;
    // Stored under the ID in its own body with no version check. When empty, the cards held stay
    // as they are.
    std::optional<signed_::SignedRecord> then_hold;
  };
  using UploadAnswer = std::function<JsonValue(const std::string& body, const std::string& type)>;

  CardServer() {
    // The handler reaches the maps through this, so the object must stay at one address. Its mutex
    // member already rules out copying and moving.
    stub_.set_handler([this](const test::StubRequest& r) { return answer(r); });
  }
  std::string url() const { return stub_.url(); }

  void serve_chain(const identity::Chain& chain) {
    std::lock_guard lock(mutex_);
    // The key is worked out from the chain's own steps, so a chain can't be filed under another
    // account's ID.
    chains_[identity::validate_steps(chain).id] = chain;
  }
  // GET profile/{id} answers this card from now on.
  void hold(const std::string& id, const signed_::SignedRecord& card) {
    std::lock_guard lock(mutex_);
    cards_[id] = card;
    // A fixed answer set by answer_profile would win over the held card, so it has to go for this
    // card to be seen.
    forged_.erase(id);
  }
  // GET profile/{id} answers this, whatever card is held.
  void answer_profile(const std::string& id, test::StubResponse response) {
    std::lock_guard lock(mutex_);
    forged_[id] = std::move(response);
  }
  void refuse_next(std::vector<Refusal> refusals) {
    std::lock_guard lock(mutex_);
    // Replaces whatever refusals were left. Each later post uses up one, from the front, and posts
    // are judged by version again once the list is empty.
    refusals_ = std::move(refusals);
  }
  void set_upload_answer(UploadAnswer answer) {
    std::lock_guard lock(mutex_);
    // An empty function brings back the built-in answer, which describes the picture as it
    // arrived.
    upload_ = std::move(answer);
  }

  // The cards posted, refused ones included, in order.
  std::vector<signed_::SignedRecord> posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
  }
  std::vector<std::string> invite_bodies() const {
    std::lock_guard lock(mutex_);
    return invite_bodies_;
  }
  // Each request as its method and its target below the client API base.
  std::vector<std::string> requests() const {
    // Cuts the 11 characters of "/client/v1/" off each target without comparing them, so a post to
    // "/client/v1/profile" is listed as "POST profile". Queries stay in.
    std::vector<std::string> out;
    for (const auto& r : stub_.requests())
      out.push_back(r.method + " " + r.target.substr(std::string("/client/v1/").size()));
    return out;
  }
  // Matches by prefix, so a caller may leave out the query, or give it in full to pin down the
  // home that was asked for.
  std::size_t count(std::string_view request) const {
    std::size_t n = 0;
    for (const auto& r : requests()) n += r.starts_with(request);
    return n;
  }

 private:
  test::StubResponse answer(const test::StubRequest& r) {
    // Held for the whole request, so comparing versions and storing the card are one step. The
    // setters and getters take the same lock, which isn't recursive, so code running inside a
    // request must not call them.
    std::lock_guard lock(mutex_);
    const std::string path = r.target.substr(std::string("/client/v1/").size());
    // The GET routes ignore the query, such as "?home=hs1.test". The POST routes compare the full
    // path, so a query there would end in the 404 at the bottom.
    const std::string bare = path.substr(0, path.find('?'));
    if (r.method == "GET" && bare.starts_with("chain/")) {
      auto it = chains_.find(decoded_id(bare.substr(6)));
      if (it == chains_.end()) return refusal_answer(404, "no-account");
      json::Array entries;
      for (const auto& record : it->second) entries.push_back(signed_::to_value(record));
      JsonValue body = JsonValue::object();
      body.set("entries", std::move(entries));
      return json_answer(200, body);
    }
    if (r.method == "GET" && bare.starts_with("profile/")) {
      const std::string id = decoded_id(bare.substr(8));
      // Looked up before the held cards, which lets a test serve a broken or forged answer for an
      // account that also has a good card.
      if (auto forged = forged_.find(id); forged != forged_.end()) return forged->second;
      auto it = cards_.find(id);
      if (it == cards_.end()) return refusal_answer(404, "no-profile");
      return profile_answer(it->second);
    }
    if (r.method == "POST" && path == "profile") {
      const signed_::SignedRecord card = signed_::parse(*json::get(json::parse(r.body), "profile"));
      // Logged before any refusal, because the retry tests read the version and invite of every
      // attempt from this list.
      posted_.push_back(card);
      if (!refusals_.empty()) {
        Refusal refusal = refusals_.front();
        refusals_.erase(refusals_.begin());
        // Done before the refusal is sent, so that when the client reads the card again it already
        // finds the newer one.
        if (refusal.then_hold) cards_[own_id(*refusal.then_hold)] = *refusal.then_hold;
        return refusal_answer(refusal.status, refusal.code);
      }
      const std::string id = own_id(card);
      // An equal version is stale too: with version 2 held, a post of 2 gets a 409 and a post of 3
      // is stored. With nothing held, any version is taken.
      if (auto held = cards_.find(id);
          held != cards_.end() && version(held->second) >= version(card))
        return refusal_answer(409, "stale-version");
      cards_[id] = card;
      return json_answer(200, JsonValue::object());
    }
    if (r.method == "POST" && path == "invites/create") {
      invite_bodies_.push_back(r.body);
      JsonValue body = JsonValue::object();
      // The body is already in the list when the code is made, so the first invite is PUB1.
      body.set("code", "PUB" + std::to_string(invite_bodies_.size()));
      return json_answer(200, body);
    }
    if (r.method == "POST" && path == "media/upload-public") {
      const std::string type = r.header("Content-Type").value_or("");
      // Runs with the lock held, so an upload answer must not call back into this server.
      if (upload_) return json_answer(200, upload_(r.body, type));
      // The hash covers the bytes that arrived, so it matches the client's own hash only if the
      // picture came through whole.
      const identity::Digest hash = identity::sha256(r.body);
      JsonValue media = JsonValue::object();
      media.set("server", "hs1.test");
      // The ID is filled from the number of cards posted so far, so uploads with a post between
      // them get different IDs.
      media.set("id", JsonValue::bytes(Bytes(16, static_cast<std::uint8_t>(posted_.size()))));
      media.set("sha256", JsonValue::bytes(hash));
      media.set("mime", type);
      JsonValue body = JsonValue::object();
      body.set("media", std::move(media));
      return json_answer(200, body);
    }
    return refusal_answer(404, "not-found");
  }

  // ID and version are taken from the signed body, which travels as text inside the envelope and
  // so needs a parse of its own.
  static std::string own_id(const signed_::SignedRecord& card) {
    return json::get_text(json::parse(card.b), "id");
  }
  static std::uint64_t version(const signed_::SignedRecord& card) {
    return json::get_uint(json::parse(card.b), "v");
  }

  // Guards the maps, lists and upload answer below. It is mutable because the const getters lock
  // it as well.
  mutable std::mutex mutex_;
  std::map<std::string, identity::Chain> chains_;
  std::map<std::string, signed_::SignedRecord> cards_;
  std::map<std::string, test::StubResponse> forged_;
  std::vector<Refusal> refusals_;
  UploadAnswer upload_;
  std::vector<signed_::SignedRecord> posted_;
  std::vector<std::string> invite_bodies_;
  // Declared last, so it is destroyed first, while the mutex and maps that its handler uses still
  // exist.
  test::HttpStub stub_;
};

JsonValue body_of(const signed_::SignedRecord& card) { return json::parse(card.b); }

// The value must be an object, since the result of as_object is used unchecked. The names come in
// the object's own order, which the comparisons below expect to be alphabetical.
std::vector<std::string> member_names(const JsonValue& value) {
  std::vector<std::string> names;
  for (const auto& [name, member] : *value.as_object()) names.push_back(name);
  return names;
}

// The value as it reads back from a card's text, where bytes have become base64url text.
JsonValue as_carried(const JsonValue& value) { return json::parse(json::to_text(value)); }

PictureChange keep() { return {PictureChange::Keep{}}; }
PictureChange remove_picture() { return {PictureChange::Remove{}}; }
PictureChange new_picture(std::string mime, Bytes bytes) {
  return {PictureChange::New{std::move(mime), std::move(bytes)}};
}

// This account ("me", whose device signs) and a contact, Bob, whose phone was added and
// removed again: a card his phone signed no longer speaks for him.
class Cards : public ::testing::Test {
 protected:
  // Makes the offline client act for the first account by giving it that account's ID and first
  // device key. Both chains are served because a card's signer is checked against its owner's
  // chain.
  void SetUp() override {
    platform::set_clock_offset(0);
    client.id = me_id;
    client.device = me.dev1;
    client.device_key = test::pub(me.dev1);
    server.serve_chain(me.chain);
    server.serve_chain(bob.chain);
  }

  // Members are built in the order they are declared: client needs the server's URL and the
  // directory, me_id needs me, and bob_id needs bob. Moving one above what it uses would read an
  // object not yet built.
  CardServer server;
  test::TempDir dir;
  Client client = test::offline_client(dir.path(), "me.hs1.test", server.url());
  test::TestChain me{"hs1.test", "me.hs1.test", t0};
  std::string me_id = me.state().id;
  // The phone's key appears in the chain's history but not in its final set of devices. Cards
  // signed by it thus test that the current devices count, not every key the chain has mentioned.
  test::TestChain bob = [] {
    test::TestChain c("hs1.test", "bob.hs1.test", t0);
    c.append(c.dev1, {identity::op::add_device(test::pub(c.dev2), "phone")}, t0 + 100);
    c.append(c.dev1, {identity::op::remove_device(test::pub(c.dev2))}, t0 + 200);
    return c;
  }();
  std::string bob_id = bob.state().id;
};

TEST_F(Cards, PublishRefusesBadInputsBeforeTheyReachTheServer) {
  const std::string e_acute = "\xC3\xA9";
  // Name, bio and links are checked before any request. A picture is judged only after the
  // account's current card has been asked for, so those cases expect this one GET.
  const std::string get_own = "GET profile/" + api::percent_encode(me_id) + "?home=";
  std::vector<std::string> six;
  for (int i = 1; i <= 6; ++i) six.push_back("https://l" + std::to_string(i) + ".example");
  std::vector<std::string> third_bad = six;
  // With six links and a bad third, the error must name the bad link, which shows that each link's
  // form is checked before the number of links.
  third_bad[2] = "http://l3.example";
  struct Case {
    const char* name;
    std::string card_name, bio;
    std::vector<std::string> links;
    PictureChange picture;
    std::string error;
    std::vector<std::string> requests;  // what reached the server before the refusal
  };
  const Case cases[] = {
      {"65 two-byte characters",
       repeat(e_acute, 65),
       "",
       {},
       keep(),
       "a name is at most 64 characters",
       {}},
      {"the name is checked before the bio",
       repeat("n", 65),
       repeat("b", 501),
       {},
       keep(),
       "a name is at most 64 characters",
       {}},
      {"501-character bio",
       "Ada",
       " " + repeat(e_acute, 501),
       {},
       keep(),
       "a bio is at most 500 characters",
       {}},
      {"plain http keeps its scheme",
       "",
       "",
       {"http://a.example"},
       keep(),
       "http://a.example isn't an https link",
       {}},
      {"shown trimmed and with the prefix it was given",
       "",
       "",
       {"  /path "},
       keep(),
       "https:///path isn't an https link",
       {}},
      {"upper-case scheme",
       "",
       "",
       {"HTTPS://a.example"},
       keep(),
       "HTTPS://a.example isn't an https link",
       {}},
      {"six good links", "", "", six, keep(), "at most 5 links", {}},
      {"six links, the third bad",
       "",
       "",
       third_bad,
       keep(),
       "http://l3.example isn't an https link",
       {}},
      {"a vector picture",
       "",
       "",
       {},
       new_picture("image/svg+xml", Bytes(10, 1)),
       "a profile picture is a PNG, JPEG, WebP, or GIF",
       {get_own}},
      {"a type in capitals",
       "",
       "",
       {},
       new_picture("IMAGE/PNG", Bytes(10, 1)),
       "a profile picture is a PNG, JPEG, WebP, or GIF",
       {get_own}},
      {"one byte over 1 MB",
       "",
       "",
       {},
       new_picture("image/png", Bytes(1'000'001, 1)),
       "a profile picture is at most 1 MB",
       {get_own}},
  };
  for (const Case& c : cases) {
    CardServer fresh_server;  // a new one per case, so its request list is the case's own
    fresh_server.serve_chain(me.chain);
    // The client outlives each case's server, so it must be pointed at the new one before anything
    // is called.
    client.api = api::ApiClient(fresh_server.url(), fresh_server.url() + "/client/v1/");
    EXPECT_EQ(error_of([&] { publish(client, c.card_name, c.bio, c.links, c.picture, false); }),
              c.error)
        << c.name;
    EXPECT_EQ(fresh_server.requests(), c.requests) << c.name;
    EXPECT_TRUE(fresh_server.posted().empty()) << c.name;
    // No server here holds a card, so not even the picture cases, which do ask for one, may leave
    // something in the cache.
    EXPECT_FALSE(client.profiles.contains(me_id)) << c.name;
  }
}

TEST_F(Cards, PublishRaisesTheVersionAndCarriesPictureAndInviteOver) {
  const std::string e_acute = "\xC3\xA9";
  const Bytes png = {0x89, 'P', 'N', 'G', 1, 2, 3};

  // The first card: nothing on the server yet, so version 1; nothing to keep.
  const std::uint64_t before = platform::now();
  // With its spaces the name has 67 characters; it passes because trimming comes before counting.
  // " ada.example " is trimmed and gets the https prefix, and the blank link is dropped.
  const ProfileCard first = publish(client, "  " + repeat(e_acute, 64) + " ", "",
                                    {" ada.example ", "   ", "https://b.example/x"}, keep(), false);
  ASSERT_EQ(server.posted().size(), 1u);
  const signed_::SignedRecord sent = server.posted()[0];
  EXPECT_EQ(sent.k, test::pub(me.dev1));
  EXPECT_NO_THROW(signed_::verify(sent, "profile", test::pub(me.dev1)));
  const JsonValue body = body_of(sent);
  // An empty bio, no picture and no invite leave their members out altogether instead of writing
  // empty ones.
  EXPECT_EQ(member_names(body), (std::vector<std::string>{"id", "links", "name", "ts", "v"}));
  EXPECT_EQ(json::get_text(body, "id"), me_id);
  EXPECT_EQ(json::get_uint(body, "v"), 1u);
  // The card is stamped from the running clock, so its time is bracketed between a reading before
  // the publish and one after it.
  EXPECT_GE(json::get_uint(body, "ts"), before);
  EXPECT_LE(json::get_uint(body, "ts"), platform::now());
  EXPECT_EQ(first.name, repeat(e_acute, 64));
  EXPECT_EQ(first.links, (std::vector<std::string>{"https://ada.example", "https://b.example/x"}));
  EXPECT_FALSE(first.avatar);
  EXPECT_EQ(first.record, signed_::to_text(sent));
  EXPECT_EQ(client.profiles.at(me_id), first);

  // A new picture and a public invite: one upload, one invite, both on the card.
  const ProfileCard second =
      publish(client, "Ada", "Counts things", {}, new_picture("image/png", png), true);
  EXPECT_EQ(second.v, 2u);
  ASSERT_EQ(server.count("POST media/upload-public"), 1u);
  ASSERT_TRUE(second.avatar);
  const identity::Digest hash = identity::sha256(png);
  EXPECT_EQ(json::as_bytes(*json::get(*second.avatar, "sha256")), Bytes(hash.begin(), hash.end()));
  EXPECT_EQ(json::get_text(*second.avatar, "mime"), "image/png");
  EXPECT_EQ(second.invite, "PUB1");
  // The body is compared as exact text, so any extra member in the invite request would fail here.
  EXPECT_EQ(server.invite_bodies(), std::vector<std::string>{R"({"public":true})"});
  // The first card's links are gone. Picture and invite can carry over from one card to the next,
  // but links are replaced by whatever is passed.
  EXPECT_TRUE(second.links.empty());

  // Keeping both: the same picture and invite again, nothing new made.
  const ProfileCard third = publish(client, "Ada", "", {}, keep(), true);
  EXPECT_EQ(third.v, 3u);
  EXPECT_EQ(third.avatar, second.avatar);
  EXPECT_EQ(third.invite, "PUB1");
  EXPECT_EQ(server.count("POST media/upload-public"), 1u);
  EXPECT_EQ(server.invite_bodies().size(), 1u);

  // Removing the picture and wanting no invite leaves only what every card has.
  const ProfileCard fourth = publish(client, " ", " ", {"  "}, remove_picture(), false);
  EXPECT_EQ(fourth.v, 4u);
  // Name, bio and link were only spaces, which trim to nothing, so they are left out like values
  // never given.
  EXPECT_EQ(member_names(body_of(server.posted().back())),
            (std::vector<std::string>{"id", "ts", "v"}));
  EXPECT_FALSE(fourth.avatar);
  EXPECT_EQ(fourth.invite, "");

  // Each publish saved the profile: the last card is what a fresh load finds.
  const Client loaded = store::load_profile(dir.path());
  EXPECT_EQ(loaded.profiles.at(me_id), fourth);
}

TEST_F(Cards, PublishTriesAgainAfterAStaleVersionOrAStaleInvite) {
  using Refusal = CardServer::Refusal;
  struct Case {
    const char* name;
    std::vector<Refusal> refusals;
    bool public_invite;
    std::vector<std::uint64_t> versions;  // of each posted card, in order
    std::vector<std::string> invites;     // of each posted card; "" for none
    std::string error;
  };
  // Each case starts from version 2 with invite OLD, so its first attempt is version 3. That
  // attempt carries OLD only if a public invite is wanted.
  const signed_::SignedRecord held = card_of(me.dev1, me_id, 2, {{"invite", "OLD"}});
  // After a 409 the next version tops both the server's card and the last one tried: a 7 put up
  // meanwhile gives 8, while a server still showing 2 gives 4, not 3 again. A stale invite changes
  // only the invite, so the version stays. With three refusals the posts are 3 with OLD, 4 with
  // OLD, then 4 with PUB1, and the last error is reported.
  const Case cases[] = {
      {"another device published version 7 meanwhile",
       {{409, "stale-version", card_of(me.dev1, me_id, 7)}},
       false,
       {3, 8},
       {"", ""},
       ""},
      {"a 409 while the server still shows the older card",
       {{409, "stale-version", {}}},
       false,
       {3, 4},
       {"", ""},
       ""},
      {"a stale invite is replaced by a new one",
       {{400, "stale-invite", {}}},
       true,
       {3, 3},
       {"OLD", "PUB1"},
       ""},
      {"a 400 without a public invite is final",
       {{400, "bad-record", {}}},
       false,
       {3},
       {""},
       "400 bad-record"},
      {"three attempts at most",
       {{409, "stale-version", {}}, {400, "stale-invite", {}}, {409, "stale-version", {}}},
       true,
       {3, 4, 4},
       {"OLD", "OLD", "PUB1"},
       "409 stale-version"},
      {"any other refusal is final",
       {{403, "not-a-device", {}}},
       true,
       {3},
       {"OLD"},
       "403 not-a-device"},
  };
  for (const Case& c : cases) {
    CardServer fresh_server;
    fresh_server.serve_chain(me.chain);
    fresh_server.hold(me_id, held);
    fresh_server.refuse_next(c.refusals);
    client.api = api::ApiClient(fresh_server.url(), fresh_server.url() + "/client/v1/");
    // Version 8, cached by the first case, would otherwise outrank the version 2 that each new
    // server holds.
    client.profiles.clear();
    const std::string error =
        error_of([&] { publish(client, "Ada", "", {}, keep(), c.public_invite); });
    EXPECT_EQ(error, c.error) << c.name;
    std::vector<std::uint64_t> versions;
    std::vector<std::string> invites;
    for (const auto& card : fresh_server.posted()) {
      const JsonValue posted = body_of(card);
      versions.push_back(json::get_uint(posted, "v"));
      const JsonValue* invite = json::get(posted, "invite");
      // A card without the member is recorded as "", the mark the cases use for no invite.
      invites.push_back(invite ? *invite->as_text() : "");
    }
    EXPECT_EQ(versions, c.versions) << c.name;
    EXPECT_EQ(invites, c.invites) << c.name;
    // A card the server refused never reaches the cache; a taken one does.
    const std::string want_cached =
        c.error.empty() ? signed_::to_text(fresh_server.posted().back()) : "";
    if (!c.error.empty()) {
      // The cache isn't empty after a failure, because publishing first reads the account's
      // current card from the server. What must not be there is the refused card, so the cached
      // version has to be below the last one tried.
      ASSERT_TRUE(client.profiles.contains(me_id)) << c.name;
      EXPECT_LT(client.profiles.at(me_id).v, c.versions.back()) << c.name;
    } else {
      EXPECT_EQ(client.profiles.at(me_id).record, want_cached) << c.name;
    }
  }
}

TEST_F(Cards, PublishChecksWhatTheUploadAnswers) {
  const Bytes png = {0x89, 'P', 'N', 'G'};
  const identity::Digest hash = identity::sha256(png);
  // Leaves sha256 out when given nothing. The remaining answer is well formed, so a failing case
  // can be put down to the hash.
  auto media_with = [](std::optional<JsonValue> sha256) {
    JsonValue media = JsonValue::object();
    media.set("id", JsonValue::bytes(Bytes(16, 1)));
    if (sha256) media.set("sha256", *sha256);
    JsonValue answer = JsonValue::object();
    answer.set("media", media);
    return answer;
  };
  struct Case {
    const char* name;
    JsonValue answer;
    std::string error;
  };
  // A hash that can't be decoded is reported as missing. One cut to 31 of its 32 bytes decodes but
  // must still fail, so the whole length is compared. The good case stands last: once a card is on
  // the server, reading it would fill the cache even if the publish then failed.
  const Case cases[] = {
      {"no media", JsonValue::object(), "no media in the answer"},
      {"media not an object",
       [] {
         JsonValue a = JsonValue::object();
         a.set("media", "x");
         return a;
       }(),
       "missing byte field \"sha256\""},
      {"no hash", media_with(std::nullopt), "missing byte field \"sha256\""},
      {"a hash that isn't base64url", media_with(JsonValue("not base64url!")),
       "missing byte field \"sha256\""},
      {"another picture's hash", media_with(JsonValue::bytes(identity::sha256("other"))),
       "the server stored a different picture"},
      {"the hash cut short",
       media_with(JsonValue::bytes(std::span<const std::uint8_t>(hash.data(), 31))),
       "the server stored a different picture"},
      {"the right hash", media_with(JsonValue::bytes(hash)), ""},
  };
  for (const Case& c : cases) {
    server.set_upload_answer([&](const std::string&, const std::string&) { return c.answer; });
    client.profiles.clear();
    const std::size_t posts = server.posted().size();
    EXPECT_EQ(error_of([&] { publish(client, "", "", {}, new_picture("image/webp", png), false); }),
              c.error)
        << c.name;
    // A wrong upload answer must end the publish before a card is posted, or the account would
    // show a picture the server doesn't hold.
    EXPECT_EQ(server.posted().size(), posts + (c.error.empty() ? 1 : 0)) << c.name;
    EXPECT_EQ(client.profiles.contains(me_id), c.error.empty()) << c.name;
  }
  // The card carries the media object exactly as the server gave it.
  EXPECT_EQ(client.profiles.at(me_id).avatar,
            as_carried(*json::get(media_with(JsonValue::bytes(hash)), "media")));

  // A picture of exactly 1 MB is taken, with its type as the upload's type.
  std::string type;
  // Hashes the bytes received, so a publish that succeeds shows that the full million arrived
  // unchanged.
  server.set_upload_answer([&](const std::string& body, const std::string& t) {
    type = t;
    return media_with(JsonValue::bytes(identity::sha256(body)));
  });
  EXPECT_NO_THROW(
      publish(client, "", "", {}, new_picture("image/gif", Bytes(1'000'000, 7)), false));
  EXPECT_EQ(type, "image/gif");
}

// The own new picture is shown from memory: the upload already proved the server holds it.
TEST_F(Cards, PublishKeepsTheNewPictureForShowingIt) {
  const Bytes png = {0x89, 'P', 'N', 'G', 9};
  server.set_upload_answer([](const std::string&, const std::string&) {
    JsonValue media = JsonValue::object();
    media.set("sha256", JsonValue::bytes(identity::sha256("other")));
    JsonValue answer = JsonValue::object();
    answer.set("media", media);
    return answer;
  });
  EXPECT_EQ(error_of([&] { publish(client, "", "", {}, new_picture("image/png", png), false); }),
            "the server stored a different picture");
  // The picture may enter the cache only after the hash check. Otherwise a failed publish would
  // leave a picture on show that is on no card.
  EXPECT_EQ(client.avatars.size(), 0u);

  server.set_upload_answer({});
  publish(client, "Ada", "", {}, new_picture("image/png", png), false);
  const auto shown = avatar(client, me_id);
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, (std::pair<std::string, Bytes>{"image/png", png}));
  // The stub has no route for media downloads, so a request for the picture would have failed; the
  // count shows that none was made.
  EXPECT_EQ(server.count("GET media"), 0u);
}

TEST_F(Cards, FetchRefusesCardsThatDoNotSpeakForTheirOwner) {
  // Cached at version 1, while the cards served below are version 2. If the cached card survives,
  // it is because the new one was refused, not because it was older.
  const ProfileCard cached = parse_card(card_of(bob.dev1, bob_id, 1, {{"name", "Bob"}}));
  const std::string other = test::fresh_identity_id();
  signed_::SignedRecord by_kid = card_of(bob.dev1, bob_id, 2);
  // Names the signer by key ID alone. Fetching needs the full public key in k to look for it among
  // the owner's devices.
  by_kid.k.reset();
  by_kid.kid = "laptop";
  signed_::SignedRecord altered = card_of(bob.dev1, bob_id, 2, {{"name", "Bob"}});
  // The new body is a proper card body of its own, but the signature still covers the old one, so
  // only verifying can tell.
  altered.b = json::to_text(body_of(card_of(bob.dev1, bob_id, 2, {{"name", "Mallory"}})));
  JsonValue no_id = JsonValue::object();
  no_id.set("v", 2);
  JsonValue no_version = JsonValue::object();
  no_version.set("id", bob_id);
  struct Case {
    const char* name;
    test::StubResponse answer;
    std::string error;
  };
  // A good signature isn't enough: a card signed by Bob's laptop is still refused if its ID isn't
  // the one asked for, or if it was signed as another record type. The records lacking an ID or
  // version are properly signed too, so they fail on the missing member alone.
  const Case cases[] = {
      {"signed by a key that was never his", profile_answer(card_of(bob.stranger, bob_id, 2)),
       "that profile isn't signed by one of their devices"},
      {"signed by his removed phone", profile_answer(card_of(bob.dev2, bob_id, 2)),
       "that profile isn't signed by one of their devices"},
      {"someone else's card", profile_answer(card_of(bob.dev1, other, 2)),
       "the server sent someone else's profile"},
      {"signer named by key id", profile_answer(by_kid), "signed: k isn't a public key"},
      {"body changed after signing", profile_answer(altered), "signed: bad signature"},
      {"another record type",
       profile_answer(
           signed_::sign("chain-entry", body_of(card_of(bob.dev1, bob_id, 2)), bob.dev1)),
       "signed: type \"chain-entry\", want \"profile\""},
      {"no id", profile_answer(signed_::sign("profile", no_id, bob.dev1)),
       "missing text field \"id\""},
      {"no version", profile_answer(signed_::sign("profile", no_version, bob.dev1)),
       "missing uint field \"v\""},
      {"no profile member", json_answer(200, JsonValue::object()), "no profile in the answer"},
      {"not an envelope",
       json_answer(200,
                   [] {
                     JsonValue a = JsonValue::object();
                     a.set("profile", 5);
                     return a;
                   }()),
       "signed: not an object"},
      {"a server failure", refusal_answer(500, "internal"), "500 internal"},
  };
  for (const Case& c : cases) {
    client.profiles[bob_id] = cached;
    server.answer_profile(bob_id, c.answer);
    // Asks with fresh set to true. With false the cached card would be returned and the forged
    // answer never requested.
    EXPECT_EQ(error_of([&] { fetch_profile(client, bob_id, true); }), c.error) << c.name;
    EXPECT_EQ(client.profiles.at(bob_id), cached) << c.name;
  }

  // His laptop's card is his.
  server.hold(bob_id, card_of(bob.dev1, bob_id, 2, {{"name", "Bob B"}}));
  EXPECT_EQ(fetch_profile(client, bob_id, true)->name, "Bob B");
  EXPECT_EQ(client.profiles.at(bob_id).v, 2u);
}

TEST_F(Cards, FetchNeverReplacesACardWithAnOlderOne) {
  struct Step {
    std::uint64_t served;
    std::string name;
    std::uint64_t cached_after;  // the version the cache holds (and the fetch returns) after
  };
  // Starts with version 5 cached.
  const Step steps[] = {{4, "four", 5}, {5, "five again", 5}, {6, "six", 6}, {1, "one", 6}};
  client.profiles[bob_id] = parse_card(card_of(bob.dev1, bob_id, 5, {{"name", "five"}}));
  std::string cached_name = "five";
  for (const Step& s : steps) {
    // hold stores without comparing versions, so the server can go back from 6 to 1, which posting
    // would not allow.
    server.hold(bob_id, card_of(bob.dev1, bob_id, s.served, {{"name", s.name}}));
    const auto card = fetch_profile(client, bob_id, true);
    ASSERT_TRUE(card) << s.name;
    // An equal version replaces the cached card: 5 served over 5 changes the name to "five again".
    // Serving 4 over 5 or 1 over 6 leaves the name alone.
    if (s.served >= s.cached_after) cached_name = s.name;
    EXPECT_EQ(card->v, s.cached_after) << s.name;
    EXPECT_EQ(card->name, cached_name) << s.name;
    EXPECT_EQ(client.profiles.at(bob_id), *card) << s.name;
  }

  // No card on the server: the cached one, if any, else none; the cache stays.
  const std::string carol = test::fresh_identity_id();
  // Having no card is an ordinary result, not an error: with nothing cached the fetch comes back
  // empty and adds no entry.
  EXPECT_FALSE(fetch_profile(client, carol, true));
  EXPECT_FALSE(client.profiles.contains(carol));
  server.answer_profile(bob_id, refusal_answer(404, "no-profile"));
  EXPECT_EQ(fetch_profile(client, bob_id, true)->name, "six");
}

TEST_F(Cards, FetchAsksTheServerOnlyWhenItMust) {
  server.hold(bob_id, card_of(bob.dev1, bob_id, 3, {{"name", "Bob"}}));
  client.chain_homes[bob_id] = "hs1.test";
  const std::string path = "GET profile/" + api::percent_encode(bob_id) + "?home=hs1.test";

  // Not cached: asked for with the recorded home, even when not fresh.
  EXPECT_EQ(fetch_profile(client, bob_id, false)->name, "Bob");
  EXPECT_EQ(server.count(path), 1u);
  // The owner's chain is fetched along with the card, from the same home, because it says which
  // devices may sign.
  EXPECT_EQ(server.count("GET chain/" + api::percent_encode(bob_id) + "?home=hs1.test"), 1u);
  // Cached: answered without a request unless fresh.
  server.hold(bob_id, card_of(bob.dev1, bob_id, 4, {{"name", "Robert"}}));
  EXPECT_EQ(fetch_profile(client, bob_id, false)->name, "Bob");
  EXPECT_EQ(server.count(path), 1u);
  EXPECT_EQ(fetch_profile(client, bob_id, true)->name, "Robert");
  EXPECT_EQ(server.count(path), 2u);

  // What could change the request's path is refused before anything is sent.
  const std::size_t sent = server.requests().size();
  // Both refusals are tried with fresh set, so the cache can't answer in place of the check. The
  // unchanged request count below shows that neither reached the server.
  EXPECT_EQ(error_of([&] { fetch_profile(client, "qd:../admin", true); }),
            "\"qd:../admin\" isn't an identity ID");
  // Left as it is, the question mark and what follows would run on into the query of the request.
  client.chain_homes[bob_id] = "hs1.test?x=1";
  EXPECT_EQ(error_of([&] { fetch_profile(client, bob_id, true); }),
            "\"hs1.test?x=1\" isn't a server name");
  EXPECT_EQ(server.requests().size(), sent);
}

TEST(CardLookups, ReadOnlyTheCache) {
  test::TempDir dir;
  Client client = test::offline_client(dir.path());
  const std::string named = test::fresh_identity_id();
  const std::string unnamed = test::fresh_identity_id();
  const std::string unknown = test::fresh_identity_id();
  client.profiles[named] = parse_card(signed_card(body({{"name", "Ada"}})));
  // Both characters are removed by cleaning, so the card is cached with an empty name.
  // display_name then gives nothing, the same as for an account with no card at all.
  client.profiles[unnamed] = parse_card(signed_card(body({{"name", "\a\n"}})));

  EXPECT_EQ(display_name(client, named), "Ada");
  EXPECT_EQ(display_name(client, unnamed), std::nullopt);
  EXPECT_EQ(display_name(client, unknown), std::nullopt);
  // cached_profile returns the whole card, so a caller can tell an unnamed account from an unknown
  // one here, which display_name doesn't show.
  EXPECT_EQ(cached_profile(client, named), client.profiles.at(named));
  EXPECT_EQ(cached_profile(client, unknown), std::nullopt);
}

}  // namespace
}  // namespace corvane::client::profiles
