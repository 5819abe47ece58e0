/*
 * Tests signing an admin's approval to add someone to a group, and the check other members make
 * before they rely on it. The check needs the group's extension for its admins and used requests,
 * and the approving admin's chain, fetched from a stub server, for the devices that may sign. The
 * main test is a table: each case starts from an approval that holds, changes one or two things,
 * and names the exact error. A second test covers using an approval twice.
 */
#include "core/client/groups/approvals.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "core/client/groups/rules.h"
#include "tests/support/chain_server.h"
#include "tests/support/http_stub.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_chain.h"

namespace corvane::client::groups {
namespace {

using json::JsonValue;
using test::pub;
using test::TestChain;

constexpr std::uint64_t t0 = 1'700'000'000;
// The moment most checks run at, in seconds: long after the last change to Ann's devices at t0 +
// 30.
constexpr std::uint64_t T = t0 + 100'000;

using test::ChainServer;

TEST(Approvals, SignedBodyHoldsExactlyTheApprovalsMembers) {
  const crypto::Secret device = TestChain("hs1.test", "ann.hs1.test", t0).dev1;
  const ApprovalBody body{Bytes(32, 7), Bytes(16, 0x42), "qd:dan", "qd:ann", 7, T};
  const signed_::SignedRecord record = sign_approval(body, device);
  EXPECT_EQ(record.t, "add-approval");
  ASSERT_TRUE(record.k);
  EXPECT_EQ(*record.k, pub(device));
  EXPECT_FALSE(record.kid);
  EXPECT_NO_THROW(signed_::verify(record, "add-approval", pub(device)));

  JsonValue expected = JsonValue::object();
  expected.set("group", JsonValue::bytes(Bytes(32, 7)));
  expected.set("request", JsonValue::bytes(Bytes(16, 0x42)));
  expected.set("who", "qd:dan");
  expected.set("by", "qd:ann");
  expected.set("epoch", 7);
  expected.set("exp", T);
  // Compared as text, so an extra or missing member fails, not only a wrong value.
  EXPECT_EQ(record.b, json::to_text(expected));
  // It survives the trip through a group extension's JSON.
  EXPECT_EQ(signed_::parse(signed_::to_value(record)), record);
}

class CheckApproval : public ::testing::Test {
 protected:
  // With both chains served, a refusal comes from the check itself and not from a failed lookup.
  // The peers supply the handles that error texts show, as in "@cat.hs1.test isn't an admin".
  CheckApproval() {
    for (const TestChain* c : {&ann, &cat}) server.serve(c->chain);
    client.peers[ann_id] = Peer{"ann.hs1.test", std::nullopt, PeerState::contact};
    client.peers[cat_id] = Peer{"cat.hs1.test", std::nullopt, PeerState::contact};
    extension.kind = "group";
    extension.hub = "hub.test";
    extension.admins = {ann_id};
  }

  ChainServer server;
  test::TempDir dir;
  // Takes its folder and address from `dir` and `server`, which must therefore be declared first.
  Client client = test::offline_client(dir.path(), "me.hs1.test", server.url());
  // Ann, the admin, had a phone for a while long ago and has had a tablet since; Cat is a
  // member.
  TestChain ann = [] {
    // At T, `dev1` and `stranger` are Ann's devices and `dev2` no longer is, so the cases can sign
    // with a current, an added or a removed key.
    TestChain c("hs1.test", "ann.hs1.test", t0);
    c.append(c.dev1, {identity::op::add_device(pub(c.dev2), "phone")}, t0 + 10);
    c.append(c.dev1, {identity::op::remove_device(pub(c.dev2))}, t0 + 20);
    c.append(c.dev1, {identity::op::add_device(pub(c.stranger), "tablet")}, t0 + 30);
    return c;
  }();
  TestChain cat{"hs1.test", "cat.hs1.test", t0};
  std::string ann_id = ann.state().id, cat_id = cat.state().id;
  std::string dan_id = test::fresh_identity_id();
  Bytes group = Bytes(32, 7), request = Bytes(16, 0x42);
  mls::GroupExtension extension;
};

// Cases with two faults fix the order of the checks. A forged approval by Cat reports that she
// isn't an admin, so that comes before the signature; an expired one for another group reports the
// mismatch, so that comes before the expiry.
TEST_F(CheckApproval, EachStepWithItsText) {
  const std::string ghost = test::fresh_identity_id();
  const std::string unsigned_text = "the approval isn't signed by one of the admin's devices";
  const std::string mismatch = "the approval is for a different group or person";
  struct Case {
    std::string name;
    // The three edits apply at different stages: `body` before signing, `resign` to the signed
    // JSON, which is then signed again, and `record` to the finished record. An empty function
    // leaves its stage out.
    std::function<void(ApprovalBody&)> body;
    const crypto::Secret* signer;
    // Changes the signed body's JSON and signs it again, for bodies `ApprovalBody` can't give.
    std::function<void(JsonValue&)> resign;
    std::function<void(signed_::SignedRecord&)> record;
    std::uint64_t now;
    std::uint64_t epoch;
    std::string error;  // empty: the approval holds
    // True when the check couldn't reach a verdict, here because the admin's account can't be
    // found, as opposed to a refusal.
    bool undecided;
  };
  // The longest life allowed is 7 days plus an hour: 604,800 + 3,600 = 608,400 seconds, so T +
  // 608,400 holds and T + 608,401 doesn't. At the other end, an approval still holds in the very
  // second of its expiry.
  const std::vector<Case> cases = {
      {"a fresh approval", {}, &ann.dev1, {}, {}, T, 7, "", false},
      {"expiring 7 days and an hour ahead",
       [](auto& b) { b.exp = T + 608'400; },
       &ann.dev1,
       {},
       {},
       T,
       7,
       "",
       false},
      {"expiring a second later",
       [](auto& b) { b.exp = T + 608'401; },
       &ann.dev1,
       {},
       {},
       T,
       7,
       "the approval lasts longer than 7 days",
       false},
      {"checked at its expiry", [](auto& b) { b.exp = T; }, &ann.dev1, {}, {}, T, 7, "", false},
      {"checked a second after it",
       [](auto& b) { b.exp = T; },
       &ann.dev1,
       {},
       {},
       T + 1,
       7,
       "the approval expired",
       false},
      {"made in an earlier epoch",
       [](auto& b) { b.epoch = 6; },
       &ann.dev1,
       {},
       {},
       T,
       7,
       "",
       false},
      {"made in a later epoch",
       [](auto& b) { b.epoch = 8; },
       &ann.dev1,
       {},
       {},
       T,
       7,
       "the approval is from a later epoch",
       false},
      {"by a member who isn't an admin",
       [&](auto& b) { b.by = cat_id; },
       &cat.dev1,
       {},
       {},
       T,
       7,
       "@cat.hs1.test isn't an admin",
       false},
      {"a forgery by a member who isn't an admin",
       [&](auto& b) { b.by = cat_id; },
       &cat.dev1,
       {},
       [](auto& r) { r.s[0] ^= 1; },
       T,
       7,
       "@cat.hs1.test isn't an admin",
       false},
      {"naming its signer by kid",
       {},
       &ann.dev1,
       {},
       [](auto& r) {
         // Both lines are needed: the record has to lose its key and name its signer only by
         // `kid`.
         r.k.reset();
         r.kid = "laptop";
       },
       T,
       7,
       "the approval doesn't name its signing key",
       false},
      {"signed by the admin's newer device", {}, &ann.stranger, {}, {}, T, 7, "", false},
      {"signed by a device the admin removed", {}, &ann.dev2, {}, {}, T, 7, unsigned_text, false},
      {"signed by another account's device", {}, &cat.dev1, {}, {}, T, 7, unsigned_text, false},
      {"a bad signature",
       {},
       &ann.dev1,
       {},
       [](auto& r) { r.s[0] ^= 1; },
       T,
       7,
       unsigned_text,
       false},
      {"signed as another record type",
       {},
       &ann.dev1,
       {},
       [&](auto& r) { r = signed_::sign("contact-request", json::parse(r.b), ann.dev1); },
       T,
       7,
       unsigned_text,
       false},
      {"for another group",
       [](auto& b) { b.group = Bytes(32, 8); },
       &ann.dev1,
       {},
       {},
       T,
       7,
       mismatch,
       false},
      {"for another person",
       [](auto& b) { b.who = "qd:eve"; },
       &ann.dev1,
       {},
       {},
       T,
       7,
       mismatch,
       false},
      {"expired and for another group",
       [](auto& b) {
         // An expiry one second past would be refused by itself; the wrong group has to be what is
         // reported.
         b.exp = T - 1;
         b.group = Bytes(32, 8);
       },
       &ann.dev1,
       {},
       {},
       T,
       7,
       mismatch,
       false},
      {"without by",
       {},
       &ann.dev1,
       [](auto& b) { b = JsonValue::object(); },
       {},
       T,
       7,
       "missing text field \"by\"",
       false},
      {"without exp",
       {},
       &ann.dev1,
       [](auto& b) {
         // Keeps `by` alone, so the error shows that `exp` is missed before the other absent
         // members.
         JsonValue kept = JsonValue::object();
         kept.set("by", *json::get(b, "by"));
         b = kept;
       },
       {},
       T,
       7,
       "missing uint field \"exp\"",
       false},
      {"a negative exp",
       {},
       &ann.dev1,
       [](auto& b) { b.set("exp", -1); },
       {},
       T,
       7,
       "field \"exp\" isn't a uint",
       false},
      {"by an admin whose account nobody serves",
       [&](auto& b) { b.by = ghost; },
       &ann.dev1,
       {},
       {},
       T,
       7,
       fill("couldn't find @{}'s homeserver: couldn't find {}'s account", {ghost, ghost}),
       true},
  };

  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Unchanged, this approval holds: it is made by Ann for Dan in epoch 7 and lasts an hour
    // beyond T.
    ApprovalBody body{group, request, dan_id, ann_id, 7, T + 3600};
    if (k.body) k.body(body);
    signed_::SignedRecord record = sign_approval(body, *k.signer);
    if (k.resign) {
      JsonValue edited = json::parse(record.b);
      k.resign(edited);
      // Signed again with the same key, so the contents are the only thing wrong with it.
      record = signed_::sign("add-approval", edited, *k.signer);
    }
    // Runs after signing, so flipping a bit of `s` here leaves a signature that no longer fits.
    if (k.record) k.record(record);
    // A copy for each case, so an admin added for one doesn't carry over to the next.
    mls::GroupExtension ext = extension;
    // The unknown account must be an admin, or the check would end at "isn't an admin" without
    // looking for its chain.
    if (body.by == ghost) ext.admins.push_back(ghost);
    try {
      check_approval(client, group, ext, record, dan_id, k.epoch, k.now);
      // Reached only when nothing was thrown, so a case that expects an error fails here.
      EXPECT_EQ(k.error, "") << "the approval held";
    } catch (const Undecided& e) {
      // `Undecided` has its own handler ahead of `Error`, so a case fails if it gets the right
      // text as the wrong kind.
      EXPECT_TRUE(k.undecided) << e.message();
      EXPECT_EQ(e.message(), k.error);
    } catch (const Error& e) {
      EXPECT_FALSE(k.undecided) << e.message();
      EXPECT_EQ(e.message(), k.error);
      // The group rules and the housekeeping take a composed text as a refusal.
      EXPECT_TRUE(e.is_composed());
    }
  }
}

TEST_F(CheckApproval, HoldsOnceOnly) {
  const signed_::SignedRecord record =
      sign_approval({group, request, dan_id, ann_id, 7, T + 3600}, ann.dev1);
  // Passing the check doesn't mark the approval as used; the test makes that entry by hand below.
  EXPECT_NO_THROW(check_approval(client, group, extension, record, dan_id, 7, T));
  // The commit that used it put its request ID into the group's extension.
  extension.used[json::base64url(request)] = T + 3600;
  try {
    // Epoch 8 and T + 60 are both within what the approval allows, so the earlier use is the only
    // ground for refusal.
    check_approval(client, group, extension, record, dan_id, 8, T + 60);
    ADD_FAILURE() << "a used approval held again";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "that approval was already used");
  }
}

}  // namespace
}  // namespace corvane::client::groups
