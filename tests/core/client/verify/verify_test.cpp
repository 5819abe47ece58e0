/*
 * Checks the pieces a verification round is made of, without a server. One half writes rounds to
 * JSON and reads them back: an entry without a usable ID or secret is dropped, while damage to
 * other members costs no more than those members. The other half calls the single steps directly,
 * passing the time in where a step depends on it: which of two competing rounds wins, what a new
 * round inherits, how the commitment and the code are computed, and which chats qualify. The code
 * must come out the same on both sides, so its input is rebuilt by hand.
 */
#include "core/client/verify/verify.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/client/mod.h"
#include "crypto/hash.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"

namespace corvane::client::verify {
namespace {

using json::JsonValue;

RoundId round_id(std::uint8_t fill) {
  RoundId id;
  id.fill(fill);
  return id;
}

Commitment commitment_of(std::uint8_t fill) {
  Commitment c;
  c.fill(fill);
  return c;
}

// The members not set here keep their defaults, which stand for a round that has just begun: no
// commitment from the other side, nothing revealed and no outcome.
VerifyState sample_round() {
  VerifyState r;
  r.id = round_id(0x11);
  r.mine = crypto::Secret(Bytes(32, 0x22));
  r.epoch = 9;
  r.started = 1'700'000'000;
  return r;
}

// The stored object as it comes back from "state.json": bytes are base64url text by then.
JsonValue through_text(const JsonValue& v) { return json::parse(json::to_text(v)); }

TEST(VerifyRounds, RoundTripThroughTheStoredText) {
  struct Case {
    const char* name;
    VerifyState round;
  };
  VerifyState running = sample_round();
  VerifyState committed = sample_round();
  committed.theirs = commitment_of(0x33);
  committed.revealed = true;
  committed.retry = true;
  // The highest count that read_rounds lets through, so it has to come back unchanged.
  committed.restarts = 3;
  VerifyState coded = committed;
  coded.outcome = Code{"ABCD-EFGH"};
  VerifyState failed = sample_round();
  failed.outcome = Failed{"the codes didn't match"};
  VerifyState empty_code = sample_round();
  empty_code.outcome = Code{""};
  const Case cases[] = {{"running", running},
                        {"committed", committed},
                        {"coded", coded},
                        {"failed", failed},
                        {"empty code text", empty_code}};
  for (const Case& c : cases) {
    const auto back = read_rounds(through_text(write_rounds(c.round)));
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, c.round) << c.name;
    // The in-memory form reads back too, bytes and all.
    EXPECT_EQ(read_rounds(write_rounds(c.round)), c.round) << c.name;
  }
}

TEST(VerifyRounds, WritesOptionalMembersOnlyWhenTheyHoldSomething) {
  const VerifyState running = sample_round();
  // Comparing the whole text also proves absence: a stray "theirs", "code" or "failed" would break
  // the match. The members stand in alphabetical order.
  EXPECT_EQ(json::to_text(write_rounds(running)),
            "{\"epoch\":9,\"id\":\"" + json::base64url(running.id) + "\",\"mine\":\"" +
                json::base64url(running.mine.view()) +
                "\",\"restarts\":0,\"retry\":false,\"revealed\":false,\"started\":1700000000}");

  VerifyState failed = sample_round();
  failed.theirs = commitment_of(0x44);
  failed.outcome = Failed{"no"};
  const JsonValue v = write_rounds(failed);
  EXPECT_EQ(json::get(v, "code"), nullptr);
  ASSERT_NE(json::get(v, "failed"), nullptr);
  EXPECT_EQ(*json::get(v, "failed"), JsonValue("no"));
  EXPECT_EQ(json::as_bytes(*json::get(v, "theirs")), Bytes(32, 0x44));
}

// A stored round with the required members, to be spoiled one member at a time.
JsonValue stored(std::initializer_list<json::Member> changes) {
  // The ID is stored as bytes and the secret as base64url text, so both forms are read in every
  // case built from this. The changes are set last, so one that names either member overrides the
  // good value.
  JsonValue v = JsonValue::object();
  v.set("id", JsonValue::bytes(Bytes(16, 1)));
  v.set("mine", json::base64url(Bytes(32, 2)));
  for (const auto& [k, value] : changes) v.set(k, value);
  return v;
}

TEST(VerifyRounds, DropsAnEntryWithoutAUsableIdOrSecret) {
  struct Case {
    const char* name;
    JsonValue value;
  };
  JsonValue no_id = stored({});
  // With no changes the object holds just the ID and then the secret, so removing the first member
  // drops the ID and pop_back below drops the secret.
  no_id.as_object()->erase(no_id.as_object()->begin());
  JsonValue no_mine = stored({});
  no_mine.as_object()->pop_back();
  // The ID must have exactly 16 bytes and the secret exactly 32, in either form. Text must be
  // unpadded: 32 bytes make 43 characters, and a 44th, the "=", is refused.
  const Case cases[] = {
      {"not an object", JsonValue::array()},
      {"no id", no_id},
      {"no mine", no_mine},
      {"id of 15 bytes", stored({{"id", JsonValue::bytes(Bytes(15, 1))}})},
      {"id of 17 bytes", stored({{"id", json::base64url(Bytes(17, 1))}})},
      {"id a number", stored({{"id", 5}})},
      {"mine of 31 bytes", stored({{"mine", JsonValue::bytes(Bytes(31, 2))}})},
      {"mine padded base64url", stored({{"mine", json::base64url(Bytes(32, 2)) + "="}})},
  };
  for (const Case& c : cases) EXPECT_FALSE(read_rounds(c.value)) << c.name;
}

TEST(VerifyRounds, ReadsDamagedMembersAsTheirDefaults) {
  struct Case {
    const char* name;
    JsonValue value;
    std::function<void(VerifyState&)> want;  // applied to the round of the required members
  };
  const auto none = [](VerifyState&) {};
  // A bad member falls back alone, leaving its neighbours readable. Too many restarts are cut to
  // the limit instead of reset, so 200 becomes 3 while the epoch of 4 beside it stands. A textual
  // code takes precedence, then a textual failure, and with neither the round has no outcome.
  const Case cases[] = {
      {"only the required members", stored({}), none},
      {"flags that aren't bools", stored({{"revealed", "true"}, {"retry", 1}}), none},
      {"negative and text counters", stored({{"epoch", -1}, {"started", "12"}, {"restarts", -2}}),
       none},
      {"restarts above the limit", stored({{"restarts", 200}, {"epoch", 4}}),
       [](VerifyState& r) {
         r.restarts = 3;
         r.epoch = 4;
       }},
      {"theirs of 31 bytes", stored({{"theirs", JsonValue::bytes(Bytes(31, 3))}}), none},
      {"theirs as text", stored({{"theirs", json::base64url(Bytes(32, 3))}}),
       [](VerifyState& r) { r.theirs = commitment_of(3); }},
      {"code wins over failed", stored({{"code", "AAAA-BBBB"}, {"failed", "no"}}),
       [](VerifyState& r) { r.outcome = Code{"AAAA-BBBB"}; }},
      {"failed when code isn't text", stored({{"code", 7}, {"failed", "no"}}),
       [](VerifyState& r) { r.outcome = Failed{"no"}; }},
      {"outcomes that aren't text", stored({{"code", nullptr}, {"failed", false}}), none},
  };
  for (const Case& c : cases) {
    // Starts from the type's own defaults, not from sample_round, because the stored entry has no
    // epoch and no start time.
    VerifyState want;
    want.id = round_id(1);
    want.mine = crypto::Secret(Bytes(32, 2));
    c.want(want);
    EXPECT_EQ(read_rounds(c.value), want) << c.name;
  }
}

// ---- Round steps ------------------------------------------------------------------------------

TEST(VerifySteps, TieBreak) {
  const std::uint64_t now = 1'700'000'000;
  // IDs compare from the first byte on. low_last ties with 0x50 for 15 bytes and is smaller in the
  // last, 0x40. high_last is decided at once by 0x40 against 0x50, although its last byte, 0xFF,
  // is larger; reading from the other end would reverse that result.
  RoundId low_last = round_id(0x50);
  low_last[15] = 0x40;  // smaller only in the least significant byte
  RoundId high_last = round_id(0x40);
  high_last[15] = 0xFF;  // smaller in the most significant byte, larger in the last
  struct Case {
    const char* name;
    std::function<void(VerifyState&)> current;  // applied to a fresh round with ID 0x50...
    RoundId theirs;
    bool wins;
  };
  const auto fresh = [](VerifyState&) {};
  // True means the other side's round takes over. Between two fresh rounds the smaller ID wins,
  // and an equal one doesn't displace the own round. The cases with ID 0x60 would lose on the ID
  // alone, so true there shows that the own round's state or age decided. With a start in the
  // future, the unsigned now - started would wrap to a huge age, yet the round has to count as
  // fresh.
  const Case cases[] = {
      {"smaller ID", fresh, round_id(0x40), true},
      {"larger ID", fresh, round_id(0x60), false},
      {"equal ID", fresh, round_id(0x50), false},
      {"smaller in the last byte only", fresh, low_last, true},
      {"read big-endian", fresh, high_last, true},
      {"own round already has their commitment",
       [](VerifyState& r) { r.theirs = commitment_of(1); }, round_id(0x60), true},
      {"own round showed a code", [](VerifyState& r) { r.outcome = Code{"X"}; }, round_id(0x60),
       true},
      {"own round failed", [](VerifyState& r) { r.outcome = Failed{"X"}; }, round_id(0x60), true},
      {"own round 119 seconds old", [&](VerifyState& r) { r.started = now - 119; }, round_id(0x60),
       false},
      {"own round 120 seconds old", [&](VerifyState& r) { r.started = now - 120; }, round_id(0x60),
       true},
      {"own round started in the future", [&](VerifyState& r) { r.started = now + 500; },
       round_id(0x60), false},
  };
  for (const Case& c : cases) {
    VerifyState current = sample_round();
    // This baseline comes before the case's edit, which may move the start time again.
    current.id = round_id(0x50);
    current.started = now;
    c.current(current);
    EXPECT_EQ(wins_tie(current, c.theirs, now), c.wins) << c.name;
  }
}

TEST(VerifySteps, NewRoundCarriesRetryOnlyFromARecentRound) {
  const std::uint64_t now = 1'700'000'000;
  struct Case {
    const char* name;
    std::optional<std::function<void(VerifyState&)>> earlier;  // none: no earlier round
    bool retry;
    std::uint8_t restarts;
  };
  // An earlier round counts for less than 600 seconds: at 599 it still does, at 600 both values
  // start over. Within that time the new round is a retry if the earlier one showed a code or was
  // itself a retry; a failed round doesn't make it one. The restart count is copied as it is, so 2
  // stays 2.
  const Case cases[] = {
      {"no earlier round", std::nullopt, false, 0},
      {"recent round that showed a code",
       [&](VerifyState& r) {
         r.started = now - 599;
         r.outcome = Code{"X"};
         r.restarts = 2;
       },
       true, 2},
      {"recent retry", [&](VerifyState& r) { r.started = now - 10, r.retry = true; }, true, 0},
      {"recent round that failed",
       [&](VerifyState& r) {
         r.started = now - 10;
         r.outcome = Failed{"X"};
         r.restarts = 1;
       },
       false, 1},
      {"round of ten minutes ago",
       [&](VerifyState& r) {
         r.started = now - 600;
         r.retry = true;
         r.restarts = 2;
       },
       false, 0},
  };
  for (const Case& c : cases) {
    // Built even when the case has no earlier round: nullptr is passed then, but its secret still
    // serves the comparison below.
    VerifyState earlier = sample_round();
    if (c.earlier) (*c.earlier)(earlier);
    const VerifyState round = new_round(round_id(7), 12, c.earlier ? &earlier : nullptr, now);
    EXPECT_EQ(round.id, round_id(7)) << c.name;
    EXPECT_EQ(round.epoch, 12u) << c.name;
    EXPECT_EQ(round.started, now) << c.name;
    EXPECT_EQ(round.mine.size(), 32u) << c.name;
    EXPECT_NE(round.mine, earlier.mine) << c.name;
    EXPECT_FALSE(round.theirs) << c.name;
    EXPECT_FALSE(round.revealed) << c.name;
    EXPECT_TRUE(std::holds_alternative<std::monostate>(round.outcome)) << c.name;
    EXPECT_EQ(round.retry, c.retry) << c.name;
    EXPECT_EQ(round.restarts, c.restarts) << c.name;
  }
  // The same arguments twice have to give different secrets, so the secret can't be derived from
  // them.
  EXPECT_NE(new_round(round_id(7), 0, nullptr, now).mine,
            new_round(round_id(7), 0, nullptr, now).mine);
}

TEST(VerifySteps, CommitmentHashesTheLabelAndTheSecret) {
  const Bytes secret(32, 0x5A);
  // The label and the 32 secret bytes are joined directly, with no separator or length between
  // them.
  std::string input = "quendary code commit";
  input.append(secret.begin(), secret.end());
  const Commitment expected = crypto::sha256(std::string_view(input));
  EXPECT_EQ(commitment(secret), expected);
  EXPECT_NE(commitment(Bytes(32, 0x5B)), expected);
}

TEST(VerifySteps, CodeTextIsTheSameOnBothSides) {
  const std::string a = "qd:aaaaaaaaaaaaaaaaaaaaaaaa", b = "qd:bbbbbbbbbbbbbbbbbbbbbbbb";
  const Bytes auth(32, 0xA0);
  // commitment_of is used here merely to fill 32 bytes; these are chain heads, not commitments.
  const std::array<std::uint8_t, 32> head_a = commitment_of(0xA1), head_b = commitment_of(0xB1);
  const Bytes secret_a(32, 0x01), secret_b(32, 0xF0);

  // The input text written out by hand: IDs, heads and secrets in sorted order.
  const std::string input = "[\"quendary/v1\",\"code\",\"contact\",[[\"" + a + "\",\"" + b +
                            "\"],\"" + json::base64url(auth) + "\",[\"" + json::base64url(head_a) +
                            "\",\"" + json::base64url(head_b) + "\"]],[\"" +
                            json::base64url(secret_a) + "\",\"" + json::base64url(secret_b) +
                            "\"]]";
  const auto digest = crypto::sha256(std::string_view(input));
  // Crockford's base32 alphabet, which leaves out I, L, O and U; the position of a character is
  // its five-bit value.
  const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string expected;
  // The first 40 bits of the digest become eight characters of five bits, highest bit first, with
  // a dash after the fourth. A digest starting 0xB5 0x40 has the bits 10110 10101, that is 22 and
  // 21, and so begins "PN".
  for (int bit = 0; bit < 40; bit += 5) {
    int v = 0;
    for (int k = bit; k < bit + 5; ++k) v = v << 1 | ((digest[k / 8] >> (7 - k % 8)) & 1);
    if (bit == 20) expected += '-';
    expected += alphabet[v];
  }

  const std::string mine = code_text(a, b, auth, head_a, head_b, secret_a, secret_b);
  EXPECT_EQ(mine, expected);
  // The other side passes its own values first, so code_text has to put them in an order that
  // doesn't depend on who calls.
  EXPECT_EQ(code_text(b, a, auth, head_b, head_a, secret_b, secret_a), expected) << "other side";
  EXPECT_EQ(mine.size(), 9u);
  EXPECT_NE(code_text(a, b, Bytes(32, 0xA2), head_a, head_b, secret_a, secret_b), expected);
  // Each head has to stay with its ID. If the heads were sorted by themselves, this swap would go
  // unnoticed and give the same code.
  EXPECT_NE(code_text(a, b, auth, head_b, head_a, secret_a, secret_b), expected) << "heads swapped";
  EXPECT_NE(code_text(a, b, auth, head_a, head_b, secret_a, Bytes(32, 0xF1)), expected);
}

TEST(VerifySteps, DirectContactChecksInOrder) {
  test::TempDir dir;
  Client client = test::offline_client(dir.path());
  const std::string alice = test::fresh_identity_id();
  Chat group_chat;
  group_chat.kind = ChatKind::group;
  client.chats["g:x"] = group_chat;
  client.chats["d:nobody"] = Chat{};  // neither contact nor group
  direct_chat(client, alice);
  // Each chat passes the checks before its own and fails the next: it exists, it is direct, it has
  // a contact, it has a group. Swapping two checks could change the message a user sees.
  struct Case {
    std::string key, error;
  } cases[] = {{"d:missing", "no such chat"},
               {"g:x", "verification codes are for direct chats"},
               {"d:nobody", "no contact in this chat"},
               {"d:" + alice, "the chat isn't set up yet"}};
  for (const auto& c : cases) {
    try {
      direct_contact(client, c.key);
      ADD_FAILURE() << c.key << " was accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.error) << c.key;
    }
  }
  // The group was all this chat still lacked, so the key refused a moment ago is now accepted.
  client.chats.at("d:" + alice).group = Bytes(32, 9);
  const DirectContact found = direct_contact(client, "d:" + alice);
  EXPECT_EQ(found.contact, alice);
  EXPECT_EQ(found.group, Bytes(32, 9));
}

}  // namespace
}  // namespace corvane::client::verify
