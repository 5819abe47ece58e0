/*
 * Checks that a verification round survives being written to JSON and read back, and how the
 * reader treats damaged input. States for writing are built from sample_round(), while stored()
 * makes the JSON by hand so that one member at a time can be spoiled. Byte values become base64url
 * text once the JSON has passed through text, so the reader is tried with both forms. A bad id or
 * secret drops the whole entry; other damaged members fall back on their own.
 */
#include "core/client/verify.h"

#include <gtest/gtest.h>

#include <functional>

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

// Leaves theirs, the flags, restarts and the outcome at their defaults, so each test adds just
// what its stage of a round needs.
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
  // This is the highest count that survives a read: a later test stores 200 and gets 3 back.
  committed.restarts = 3;
  // Copied from the committed round, so the coded one also has theirs, both flags and the restarts
  // to carry through.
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
  // Compares the exact text: members in alphabetical order, no spaces. False flags and a zero
  // count are still written, while "theirs", "code" and "failed" are absent because this round has
  // none of them.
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
  // The value hasn't been through text here, so this reads the bytes from the in-memory form.
  EXPECT_EQ(json::as_bytes(*json::get(v, "theirs")), Bytes(32, 0x44));
}

// A stored round with the required members, to be spoiled one member at a time.
JsonValue stored(std::initializer_list<json::Member> changes) {
  JsonValue v = JsonValue::object();
  // The id is given as bytes and the secret on the next line as base64url text, so the tests using
  // this object cover both forms at once.
  v.set("id", JsonValue::bytes(Bytes(16, 1)));
  v.set("mine", json::base64url(Bytes(32, 2)));
  // A change named "id" or "mine" replaces the good value set above; other names are added after
  // them.
  for (const auto& [k, value] : changes) v.set(k, value);
  return v;
}

TEST(VerifyRounds, DropsAnEntryWithoutAUsableIdOrSecret) {
  struct Case {
    const char* name;
    JsonValue value;
  };
  JsonValue no_id = stored({});
  // With no changes the object holds just "id" and then "mine", so erasing the first member
  // removes the id, and pop_back() below removes the secret.
  no_id.as_object()->erase(no_id.as_object()->begin());
  JsonValue no_mine = stored({});
  no_mine.as_object()->pop_back();
  // Lengths are exact, 16 bytes for the id and 32 for the secret, so one byte either way drops the
  // entry. The padded case holds the right 32 bytes, but the "=" alone makes its text unreadable.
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
  // Out-of-range values aren't all treated alike: a negative count reads as the default, while
  // restarts of 200 is lowered to 3. When both outcomes are stored "code" wins, but only if it is
  // text; otherwise "failed" is used.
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
    // Begins with a default state and repeats the id and secret that stored() writes, so any
    // member a case doesn't mention is checked against its default.
    VerifyState want;
    want.id = round_id(1);
    want.mine = crypto::Secret(Bytes(32, 2));
    c.want(want);
    EXPECT_EQ(read_rounds(c.value), want) << c.name;
  }
}

}  // namespace
}  // namespace corvane::client::verify
