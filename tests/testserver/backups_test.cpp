// History backup segments on corvane-testserver: numbered ciphertexts kept per account, put
// again to replace, listed with their snapshot marks, and the test switches that lose, spoil
// or reorder them.

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/temp_dir.h"
#include "tests/testserver/support/checks.h"
#include "tests/testserver/support/running_server.h"
#include "tests/testserver/support/test_account.h"

namespace corvane::test {
namespace {

// Drives the backup endpoints of a running test server through signed-in accounts and checks what
// they store, list and refuse. Segments go in through one upload helper and are read back through
// the list and get helpers, so a check compares what the server answers, not what was sent. Admin
// calls change an account's segments or list order from outside its session. Tests share no data:
// the fixture starts a server on a database in its own temporary directory.
json::JsonValue put_body(std::uint64_t seq, const Bytes& ct, bool snapshot = false) {
  json::JsonValue body =
      object({{"seq", static_cast<std::int64_t>(seq)}, {"ct", json::JsonValue::bytes(ct)}});
  // Left out rather than sent as false, because the server answers a false mark with 400.
  if (snapshot) body.set("snapshot", true);
  return body;
}

void put(TestAccount& a, std::uint64_t seq, const Bytes& ct, bool snapshot = false) {
  a.api.request("POST", "backup/put", put_body(seq, ct, snapshot));
}

// The list as "seq" or "seq*" for a snapshot mark, in the order given.
std::vector<std::string> listed(TestAccount& a) {
  std::vector<std::string> out;
  const json::JsonValue answer = a.api.request("GET", "backup/list");
  for (const json::JsonValue& s : json::get_array(answer, "segments")) {
    std::string text = std::to_string(json::get_uint(s, "seq"));
    // An unmarked segment has no snapshot member at all, so presence decides the star and the
    // value is only checked.
    if (const json::JsonValue* mark = json::get(s, "snapshot")) {
      EXPECT_TRUE(mark->as_bool()) << "a snapshot mark is only ever true";
      text += "*";
    }
    out.push_back(text);
  }
  return out;
}

// A refused get leaves here as an ApiError, so a call expected to fail has to be wrapped in
// refusal_of.
Bytes fetched(TestAccount& a, std::uint64_t seq) {
  const json::JsonValue answer = a.api.request("GET", "backup/get?seq=" + std::to_string(seq));
  EXPECT_EQ(json::get_uint(answer, "seq"), seq);
  return json::get_bytes(answer, "ct");
}

// Round brackets pick the count-and-value constructor: filled(3, 3) is three bytes, each holding
// 3.
Bytes filled(std::size_t size, std::uint8_t value) { return Bytes(size, value); }

using List = std::vector<std::string>;

class BackupsTest : public ::testing::Test {
 protected:
  BackupsTest() : server({"--db", (dir / "backups.db").string()}) {}

  // Must stay declared before server: the constructor passes a path inside it to the server, and
  // members are destroyed in reverse, so the server goes before its directory does.
  TempDir dir;
  RunningServer server;
};

TEST_F(BackupsTest, SegmentsAreKeptPerAccountAndAPutReplacesItsSeq) {
  std::vector<TestAccount> ann = register_devices(server, "ann", 2);
  TestAccount bob = register_account(server, "bob");
  EXPECT_TRUE(listed(ann[0]).empty());

  // Put in the order 5, 1, 2 and from two devices, so the list below shows both the sorting by seq
  // and that devices of one account share their segments.
  put(ann[0], 5, filled(40, 5));
  put(ann[0], 1, filled(30, 1), true);
  put(ann[1], 2, filled(1, 2));
  // The same seq as one of ann's, with other bytes, to show that seqs are counted per account.
  put(bob, 1, filled(10, 9));
  EXPECT_EQ(listed(ann[1]), (List{"1*", "2", "5"}));
  EXPECT_EQ(listed(bob), List{"1"});
  EXPECT_EQ(fetched(ann[1], 1), filled(30, 1));
  EXPECT_EQ(fetched(bob, 1), filled(10, 9));

  // A repeated upload (its answer lost) and a later snapshot both replace the segment,
  // mark included.
  put(ann[0], 5, filled(40, 5));
  // Sent without the mark, so "1*" in the earlier list becomes "1", while the next put turns "2"
  // into "2*".
  put(ann[0], 1, filled(20, 7));
  put(ann[1], 2, filled(3, 3), true);
  EXPECT_EQ(listed(ann[0]), (List{"1", "2*", "5"}));
  EXPECT_EQ(fetched(ann[0], 1), filled(20, 7));
  EXPECT_EQ(fetched(ann[0], 2), filled(3, 3));

  // Another account's segment is none of this one's.
  const api::ApiError e = refusal_of([&] { bob.api.request("GET", "backup/get?seq=5"); });
  EXPECT_EQ(e.status, 404);
  EXPECT_EQ(e.code, "no-segment");
}

TEST_F(BackupsTest, ASegmentOfSixteenMebibytesIsTaken) {
  TestAccount ann = register_account(server, "ann");
  // 16u << 20 is 16,777,216 bytes, the largest size taken. The put further down adds a single byte
  // and gets 413. Seq 0 is used here, which shows that seqs may start at zero.
  const Bytes big = filled(16u << 20, 0xab);
  put(ann, 0, big);
  EXPECT_EQ(fetched(ann, 0), big);
  const api::ApiError e = refusal_of([&] { put(ann, 1, filled((16u << 20) + 1, 1)); });
  EXPECT_EQ(e.status, 413) << e.msg;
  EXPECT_EQ(e.code, "too-large");
}

TEST_F(BackupsTest, TheOrderSwitchTurnsOneAccountsListAround) {
  TestAccount ann = register_account(server, "ann");
  TestAccount bob = register_account(server, "bob");
  for (std::uint64_t seq : {3, 1, 2}) {
    // Only ann's seq 1 carries a mark, so the star shows that a mark moves with its segment when
    // the list is turned round.
    put(ann, seq, filled(8, 1), seq == 1);
    put(bob, seq, filled(8, 1));
  }
  auto order = [&](bool descending) {
    return server.admin("backup-order", object({{"account", ann.id}, {"descending", descending}}))
        .first;
  };
  ASSERT_EQ(order(true), 200);
  EXPECT_EQ(listed(ann), (List{"3", "2", "1*"}));
  // The switch names one account, so bob's list stays ascending although his segments were put in
  // the same order.
  EXPECT_EQ(listed(bob), (List{"1", "2", "3"}));
  ASSERT_EQ(order(false), 200);
  EXPECT_EQ(listed(ann), (List{"1*", "2", "3"}));
}

TEST_F(BackupsTest, DropLosesASegmentAndFlipSpoilsOneByte) {
  TestAccount ann = register_account(server, "ann");
  // Nine different values, so that a byte changed or moved by the flip shows up in the comparison.
  const Bytes ct = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (std::uint64_t seq : {1, 2, 3}) put(ann, seq, ct, seq == 1);
  // Gives back the status and the answer as a pair. An admin refusal is read from that pair and
  // isn't caught as an ApiError.
  auto act = [&](std::uint64_t seq, const char* action) {
    return server.admin(
        "backup",
        object({{"account", ann.id}, {"seq", static_cast<std::int64_t>(seq)}, {"action", action}}));
  };
  ASSERT_EQ(act(2, "drop").first, 200);
  EXPECT_EQ(listed(ann), (List{"1*", "3"}));
  const api::ApiError e = refusal_of([&] { fetched(ann, 2); });
  EXPECT_EQ(e.code, "no-segment");

  ASSERT_EQ(act(1, "flip").first, 200);
  const Bytes spoiled = fetched(ann, 1);
  // Has to be an ASSERT: the loop below indexes both arrays by ct's size and would read past the
  // end of a shorter one.
  ASSERT_EQ(spoiled.size(), ct.size());
  std::size_t differing = 0;
  // Each comparison adds 0 or 1, so the sum is the number of changed positions.
  for (std::size_t i = 0; i < ct.size(); ++i) differing += spoiled[i] != ct[i];
  EXPECT_EQ(differing, 1u);
  EXPECT_EQ(listed(ann), (List{"1*", "3"})) << "a flip keeps the segment and its mark";

  struct Case {
    const char* name;
    json::JsonValue body;
    int status;
    const char* code;
  };
  // By now the account holds 1 and 3. The case with another account uses seq 1, which exists for
  // ann, so its 404 comes from the account and not from the number.
  const Case cases[] = {
      {"drop of a dropped segment", object({{"account", ann.id}, {"seq", 2}, {"action", "drop"}}),
       404, "no-segment"},
      {"flip of a segment never put", object({{"account", ann.id}, {"seq", 9}, {"action", "flip"}}),
       404, "no-segment"},
      {"another account's seq",
       object({{"account", "qd:aaaaaaaaaaaaaaaaaaaaaaaa"}, {"seq", 1}, {"action", "drop"}}), 404,
       "no-segment"},
      {"an unknown action", object({{"account", ann.id}, {"seq", 1}, {"action", "shred"}}), 400,
       "bad-request"},
      {"no seq", object({{"account", ann.id}, {"action", "drop"}}), 400, "bad-request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [status, answer] = server.admin("backup", c.body);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(json::get_text(answer, "error"), c.code);
  }
  EXPECT_EQ(fetched(ann, 3), ct);
  // Seq 3 still exists and the body is well formed, which leaves the wrong token as the only
  // reason for the 403.
  const auto [status, answer] =
      server.admin("backup", object({{"account", ann.id}, {"seq", 3}, {"action", "drop"}}),
                   std::string("not the token"));
  EXPECT_EQ(status, 403);
}

TEST_F(BackupsTest, RefusedRequestsChangeNothing) {
  TestAccount ann = register_account(server, "ann");
  put(ann, 1, filled(4, 1), true);
  // The body is copied into the returned lambda because it runs later, from the list of cases. The
  // account is held by reference and must outlive them.
  auto post = [&](json::JsonValue body) {
    return [&ann, body] { ann.api.request("POST", "backup/put", body); };
  };
  auto get = [&](std::string path) { return [&ann, path] { ann.api.request("GET", path); }; };
  // Takes the value by copy, so changing one member leaves good as it was for the next case.
  auto with = [](json::JsonValue v, const char* key, json::JsonValue value) {
    v.set(key, std::move(value));
    return v;
  };
  // A valid put on its own, aimed at the segment already stored. Each case built on it is
  // therefore refused for the one member it changes, and a put that slipped through would
  // overwrite the 1s with 2s.
  const json::JsonValue good = put_body(1, filled(4, 2));
  json::JsonValue no_seq = json::JsonValue::object();
  no_seq.set("ct", json::JsonValue::bytes(filled(4, 2)));
  struct Case {
    const char* name;
    std::function<void()> call;
    std::uint16_t status;
    const char* code;
  };
  // The seq in the query is read strictly: "01" is refused although it equals 1, and
  // 99999999999999999 is refused although it fits in 64 bits. An unknown parameter is refused too,
  // not ignored.
  const Case cases[] = {
      {"a put without seq", post(no_seq), 400, "bad-request"},
      {"a negative seq", post(with(good, "seq", -1)), 400, "bad-request"},
      {"a seq as text", post(with(good, "seq", "1")), 400, "bad-request"},
      {"an empty ct", post(with(good, "ct", bytes_value(""))), 400, "bad-request"},
      {"a ct that isn't base64url", post(with(good, "ct", "!!")), 400, "bad-request"},
      {"snapshot false", post(with(good, "snapshot", false)), 400, "bad-request"},
      {"a member of its own", post(with(good, "note", "x")), 400, "bad-request"},
      {"a get without seq", get("backup/get"), 400, "bad-request"},
      {"a get of seq -1", get("backup/get?seq=-1"), 400, "bad-request"},
      {"a get of seq 01", get("backup/get?seq=01"), 400, "bad-request"},
      {"a get of a seq beyond the integers", get("backup/get?seq=99999999999999999"), 400,
       "bad-request"},
      {"a get with another parameter", get("backup/get?seq=1&all=1"), 400, "bad-request"},
      {"a get of a seq never put", get("backup/get?seq=2"), 404, "no-segment"},
      {"a list with a parameter", get("backup/list?from=1"), 400, "bad-request"},
      {"a put without a session",
       [&] {
         // A new client that never signed in. The body is good, so only the lack of a session can
         // be the cause.
         api::ApiClient anonymous(server.url(), "");
         anonymous.request("POST", "backup/put", good);
       },
       401, "no-session"},
      {"a list without a session",
       [&] {
         api::ApiClient anonymous(server.url(), "");
         anonymous.request("GET", "backup/list");
       },
       401, "no-session"},
  };
  expect_refused_unchanged(cases, dir / "backups.db");
  EXPECT_EQ(fetched(ann, 1), filled(4, 1));
}

}  // namespace
}  // namespace corvane::test
