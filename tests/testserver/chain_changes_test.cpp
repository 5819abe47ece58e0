// Chain changes on corvane-testserver after registration: entries a signed-in device appends,
// recoveries signed with the recovery key, what a device that leaves loses, and the
// chain-update notices that tell everyone concerned to fetch the chain again.

#include <gtest/gtest.h>

#include "core/identity/identity.h"
#include "core/identity/recovery.h"
#include "core/platform/clock.h"
#include "crypto/random.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/checks.h"
#include "tests/testserver/support/deliveries.h"
#include "tests/testserver/support/running_server.h"
#include "tests/testserver/support/stream_client.h"
#include "tests/testserver/support/test_account.h"

namespace corvane::test {
namespace {

using identity::op::add_device;
using identity::op::remove_device;

// Builds signed chain entries, posts them to a running server and checks both the served chain and
// the effects on sessions, streams, key packages and notices. The usual path is to fetch the
// chain, reduce it to a state, sign an entry that follows that state, and send it by append from a
// signed-in device or by recover without a session. A state describes the chain at the moment it
// was fetched, so it has to be fetched again after each accepted entry. The recovery tests extend
// the same fixture with an account whose recovery secret is known.
identity::Chain chain_of(const RunningServer& server, const std::string& id) {
  api::ApiClient api(server.url(), "");
  const json::JsonValue answer = api.request("GET", "chain/" + id + "?home=");
  identity::Chain chain;
  for (const json::JsonValue& e : json::get_array(answer, "entries"))
    chain.push_back(signed_::parse(e));
  return chain;
}

// Asks the server on each call, so an entry built on the result follows what is stored right then.
identity::ChainState state_of(const RunningServer& server, const std::string& id) {
  return identity::validate_steps(chain_of(server, id));
}

// The entry after `state` with these ops, signed by `signer`.
signed_::SignedRecord next_entry(const identity::ChainState& state, json::Array ops,
                                 const crypto::Secret& signer, std::uint64_t ts = platform::now()) {
  identity::ChainEntry entry;
  entry.id = state.id;
  entry.seq = state.seq + 1;
  // The digest ties the entry to the one before it, so an entry signed for one state doesn't fit
  // on a chain that has moved on.
  entry.prev = state.digest;
  // Keeps time from running backwards along the chain: if the last entry is stamped later than ts,
  // the new one takes over its time.
  entry.ts = std::max(ts, state.ts);
  entry.ops = std::move(ops);
  return identity::sign_entry(entry, signer);
}

json::JsonValue entry_body(const signed_::SignedRecord& entry) {
  return object({{"entry", signed_::to_value(entry)}});
}

// Gives the seq the server assigned to the entry. Registration leaves the genesis at 0, so a first
// append returns 1.
std::uint64_t append(TestAccount& by, const signed_::SignedRecord& entry) {
  return json::get_uint(by.api.request("POST", "chain/append", entry_body(entry)), "seq");
}

// Keeps inbox order and repeats, so two changes to one chain give the same id twice. Reading
// doesn't use the notices up.
std::vector<std::string> chain_updates(TestAccount& a) {
  std::vector<std::string> ids;
  for (const json::JsonValue& n : inbox_notices(a)) {
    if (json::get_text(n, "t") == "chain-update") ids.push_back(json::get_text(n, "id"));
  }
  return ids;
}

std::vector<std::string> notice_kinds(TestAccount& a) {
  std::vector<std::string> kinds;
  for (const json::JsonValue& n : inbox_notices(a)) kinds.push_back(json::get_text(n, "t"));
  return kinds;
}

// `from` asks `to` to be a contact with one of `to`'s invite codes; `to` accepts unless told
// not to.
void befriend(TestAccount& from, TestAccount& to, bool accept = true) {
  // The code has to come from the account being asked, and is made afresh for each request.
  const std::string code =
      json::get_text(to.api.request("POST", "invites/create", object({{"public", false}})), "code");
  const signed_::SignedRecord request = contact_request_record(from, to.id, code, platform::now());
  from.api.request("POST", "contacts/request", object({{"request", signed_::to_value(request)}}));
  // Without this step the request stays pending on the side of `to`, which is a state of its own
  // for the notices.
  if (accept) to.api.request("POST", "contacts/accept", object({{"id", from.id}}));
}

// Two ordinary packages and a last resort, so a single claim can't use up what the device has.
void upload_packages(TestAccount& a) {
  a.api.request("POST", "keypackages/upload",
                object({{"packages", json::Array{bytes_value("kp-1"), bytes_value("kp-2")}},
                        {"last-resort", bytes_value("kp-last")}}));
}

// How many packages a claim for just this device of the account hands out.
std::size_t packages_for(TestAccount& by, const std::string& id, const identity::DeviceKey& d) {
  const json::JsonValue answer =
      by.api.request("POST", "keypackages/claim",
                     object({{"id", id}, {"devices", json::Array{json::JsonValue::bytes(d)}}}));
  // One while the device has packages and zero when it has none, since a claim that finds nothing
  // is answered with an empty list and not refused.
  return json::get_array(answer, "packages").size();
}

// Takes the device secret over by value, so the caller's copy is spent after a move. Signing in
// must come before the return, which moves both the secret and the client into the account.
TestAccount signed_in(const RunningServer& server, const std::string& id, crypto::Secret device,
                      const identity::DeviceKey& pub) {
  api::ApiClient api(server.url(), "");
  sign_in(api, id, device, "hs1.test");
  return TestAccount{id, "", std::move(device), pub, std::move(api)};
}

std::string stream_url(const RunningServer& server) {
  const std::string base = server.client_base();
  return "ws://" + base.substr(std::string("http://").size()) + "stream";
}

class ChainChangesTest : public ::testing::Test {
 protected:
  ChainChangesTest() : server({"--db", (dir / "hs1.db").string()}) {}
  // The clock offset belongs to the whole process and not to the fixture, so it's put back to zero
  // before the next test runs.
  void TearDown() override { platform::set_clock_offset(0); }

  TempDir dir;
  RunningServer server;
};

// The everyday add: the entry is kept and served, the new device signs in, and the link
// bundle sent to the own account right after reaches it.
TEST_F(ChainChangesTest, ADeviceAddedByAnAppendSignsInAndGetsTheLinkBundle) {
  TestAccount ann = register_account(server, "ann");
  auto laptop_key_made = new_device();
  crypto::Secret& laptop_key = laptop_key_made.first;
  const identity::DeviceKey laptop_pub = laptop_key_made.second;
  const signed_::SignedRecord entry =
      next_entry(state_of(server, ann.id), {add_device(laptop_pub, "Laptop")}, ann.device);
  EXPECT_EQ(append(ann, entry), 1u);
  const identity::Chain chain = chain_of(server, ann.id);
  ASSERT_EQ(chain.size(), 2u);
  // Compares the whole signed record, so the server must hand out the entry as it was signed.
  EXPECT_EQ(chain[1], entry);

  // Spends laptop_key; the public half was copied out above and stays usable.
  TestAccount laptop = signed_in(server, ann.id, std::move(laptop_key), laptop_pub);
  const json::JsonValue bundle = object({{"id", json::JsonValue::bytes(crypto::random_bytes(16))},
                                         {"kind", "link"},
                                         {"to", json::Array{ann.id}},
                                         {"data", bytes_value("sealed bundle")}});
  EXPECT_EQ(send_one(ann, bundle), "sent");
  const std::vector<json::JsonValue> got = inbox_deliveries(laptop);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(json::get_text(got[0], "kind"), "link");
  EXPECT_EQ(json::get_text(got[0], "from"), ann.id);
  EXPECT_EQ(json::get_bytes(got[0], "data"), json::get_bytes(bundle, "data"));

  // The device that made the change is told as well, and exactly once.
  EXPECT_EQ(chain_updates(ann), std::vector<std::string>{ann.id});
}

// A device that leaves the chain keeps nothing: its session, its open stream, its sign-in
// challenge and its key packages all go, and none of them come back when the same key is
// added again later.
TEST_F(ChainChangesTest, ARemovedDeviceLosesItsSessionsChallengeAndKeyPackages) {
  std::vector<TestAccount> ann = register_devices(server, "ann", 2);
  TestAccount& phone = ann[0];
  TestAccount& tablet = ann[1];
  upload_packages(tablet);
  // Shows that packages were there before the removal. One of three is claimed here, so the zero
  // further down means they were deleted and not that they ran out.
  ASSERT_EQ(packages_for(phone, phone.id, tablet.device_pub), 1u);
  StreamClient stream(stream_url(server));
  stream.send(object({{"t", "auth"}, {"token", *tablet.api.token()}}));
  // Waiting for "ready" makes sure the stream is signed in before the removal, so the close code
  // below is about a live stream.
  ASSERT_EQ(json::get_text(*stream.next(), "t"), "ready");
  api::ApiClient thief(server.url(), "");
  // Asked for while the tablet is still on the chain. The nonce is kept and not used until the key
  // has been added again.
  const json::JsonValue challenge =
      thief.request("POST", "auth/challenge",
                    object({{"id", phone.id}, {"key", json::JsonValue::bytes(tablet.device_pub)}}));
  const Bytes nonce = json::get_bytes(challenge, "nonce");
  // Copied now, so the same token can be tried once more after the key is back.
  const std::string old_token = *tablet.api.token();

  append(phone,
         next_entry(state_of(server, phone.id), {remove_device(tablet.device_pub)}, phone.device));
  EXPECT_EQ(stream.closed_code(), 4403);
  const api::ApiError stale = refusal_of([&] { tablet.api.request("GET", "inbox"); });
  EXPECT_EQ(stale.status, 401);
  EXPECT_EQ(stale.code, "no-session");
  api::ApiClient again(server.url(), "");
  const api::ApiError refused =
      refusal_of([&] { sign_in(again, phone.id, tablet.device, "hs1.test"); });
  // A removed key is refused with 403 at sign-in, while the old session above gets 401: the first
  // is about the key, the second about the token.
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.code, "not-a-device");
  EXPECT_EQ(packages_for(phone, phone.id, tablet.device_pub), 0u);

  // The same key on the chain again is a device that starts from nothing.
  append(phone, next_entry(state_of(server, phone.id), {add_device(tablet.device_pub, "Tablet")},
                           phone.device));
  EXPECT_EQ(packages_for(phone, phone.id, tablet.device_pub), 0u);
  // Puts the earlier token back to show that adding the key again doesn't revive a session that
  // ended with the removal.
  tablet.api.set_token(old_token);
  EXPECT_EQ(refusal_of([&] { tablet.api.request("GET", "inbox"); }).code, "no-session");
  // Signed with the right key and stamped with the challenge's own time, so the dropped nonce is
  // all that can be wrong with it.
  const json::JsonValue old_sign_in =
      object({{"auth", signed_::to_value(auth_record(tablet.device, phone.id, nonce, "hs1.test",
                                                     json::get_uint(challenge, "now")))}});
  EXPECT_EQ(refusal_of([&] { thief.request("POST", "auth/session", old_sign_in); }).code,
            "bad-nonce");
  // A fresh challenge works with the same key, which proves that the two refusals above concern
  // the old session and nonce and not the device.
  EXPECT_NO_THROW(sign_in(again, phone.id, tablet.device, "hs1.test"));
  EXPECT_EQ(chain_updates(phone), (std::vector<std::string>{phone.id, phone.id}));
}

TEST_F(ChainChangesTest, RefusedAppendsChangeNothing) {
  std::vector<TestAccount> ann = register_devices(server, "ann", 2);
  TestAccount bob = register_account(server, "bob");
  TestAccount& phone = ann[0];
  TestAccount& tablet = ann[1];
  // Copied before the removal so that a separate client can present it later.
  const std::string tablet_token = *tablet.api.token();
  append(phone,
         next_entry(state_of(server, phone.id), {remove_device(tablet.device_pub)}, phone.device));
  // Taken after the removal, so it stands at seq 1 with the phone as the only device left.
  const identity::ChainState state = state_of(server, phone.id);
  auto stranger_made = new_device();
  crypto::Secret& stranger = stranger_made.first;
  const identity::DeviceKey stranger_pub = stranger_made.second;
  identity::Digest next{};
  next[0] = 7;

  struct Case {
    const char* name;
    std::function<void()> call;
    int status;
    const char* code;
  };
  auto post = [](TestAccount& by, const signed_::SignedRecord& entry) {
    return [&by, entry] { by.api.request("POST", "chain/append", entry_body(entry)); };
  };
  // The entries passed to post are signed while this array is built, all on the same state. That
  // works because no case is stored: one accepted entry would move the chain on and change why the
  // later ones are refused.
  const Case cases[] = {
      {"signed by the removed device",
       post(phone, next_entry(state, {add_device(stranger_pub, "x")}, tablet.device)), 400,
       "bad-chain"},
      {"the removed device's own session",
       [&] {
         // The entry is signed by the phone and would fit the chain; the tablet's ended session is
         // what gets refused.
         api::ApiClient old(server.url(), "");
         old.set_token(tablet_token);
         old.request("POST", "chain/append",
                     entry_body(next_entry(state, {add_device(stranger_pub, "x")}, phone.device)));
       },
       401, "no-session"},
      {"an entry of another account",
       post(bob, next_entry(state, {add_device(stranger_pub, "x")}, phone.device)), 403,
       "wrong-account"},
      {"signed by a key that was never a device",
       post(phone, next_entry(state, {add_device(stranger_pub, "x")}, stranger)), 400, "bad-chain"},
      {"a seq that skips one",
       post(phone,
            [&] {
              // The state is at seq 1, so ahead claims 2 and the entry comes out as 3 where 2 is
              // due. The digest is still the right one, which leaves the gap as the only fault.
              identity::ChainState ahead = state;
              ahead.seq += 1;
              return next_entry(ahead, {add_device(stranger_pub, "x")}, phone.device);
            }()),
       400, "bad-chain"},
      {"the entry that is already there", post(phone, chain_of(server, phone.id).back()), 400,
       "bad-chain"},
      {"a new recovery commitment from a device",
       post(phone, next_entry(state, {identity::op::set_recovery(next)}, phone.device)), 400,
       "bad-chain"},
      {"removing the last device",
       post(phone, next_entry(state, {remove_device(phone.device_pub)}, phone.device)), 400,
       "bad-chain"},
      {"a time 20 minutes ahead",
       post(phone, next_entry(state, {add_device(stranger_pub, "x")}, phone.device,
                              platform::now() + 1200)),
       401, "clock-skew"},
      {"a record of another type",
       [&] {
         // Properly signed by a current device but of type "auth", so the refusal is bad-record
         // and not bad-chain.
         phone.api.request(
             "POST", "chain/append",
             object({{"entry", signed_::to_value(signed_::sign("auth", json::JsonValue::object(),
                                                               phone.device))}}));
       },
       400, "bad-record"},
      {"a member the endpoint doesn't know",
       [&] {
         json::JsonValue body =
             entry_body(next_entry(state, {add_device(stranger_pub, "x")}, phone.device));
         body.set("extra", true);
         phone.api.request("POST", "chain/append", body);
       },
       400, "bad-request"},
      {"no session",
       [&] {
         // The signature alone isn't enough for an append; it needs a session too, unlike a
         // recovery.
         api::ApiClient anon(server.url(), "");
         anon.request("POST", "chain/append",
                      entry_body(next_entry(state, {add_device(stranger_pub, "x")}, phone.device)));
       },
       401, "no-session"},
  };
  expect_refused_unchanged(cases, dir / "hs1.db");
  // The genesis and the removal made at the start, with nothing added by the cases.
  EXPECT_EQ(chain_of(server, phone.id).size(), 2u);
}

// Those who keep the account's chain hear of the change: its own devices, and accounts that
// have it as a contact or a pending one; not one that blocked it, nor a stranger.
TEST_F(ChainChangesTest, TheChainUpdateReachesTheOwnDevicesAndThoseWhoKeepTheAccount) {
  std::vector<TestAccount> ann = register_devices(server, "ann", 2);
  TestAccount cid = register_account(server, "cid");
  TestAccount dee = register_account(server, "dee");
  TestAccount eve = register_account(server, "eve");
  TestAccount fay = register_account(server, "fay");
  // The three calls set up three relations to ann: cid is a full contact, dee has an unanswered
  // request, and eve is a contact until she blocks ann on the line after.
  befriend(ann[0], cid);
  befriend(ann[0], dee, false);
  befriend(eve, ann[0]);
  eve.api.request("POST", "contacts/block", object({{"id", ann[0].id}}));
  // Taken after the request, which may have left notices of its own, so that only what the append
  // adds is counted.
  const std::vector<std::string> dee_before = notice_kinds(dee);

  const identity::DeviceKey laptop_pub = new_device().second;
  // Appended by the second device, to show that the notice goes to the first one as well as back
  // to the sender.
  append(ann[1], next_entry(state_of(server, ann[0].id), {add_device(laptop_pub, "Laptop")},
                            ann[1].device));
  EXPECT_EQ(chain_updates(ann[0]), std::vector<std::string>{ann[0].id});
  EXPECT_EQ(chain_updates(ann[1]), std::vector<std::string>{ann[0].id});
  EXPECT_EQ(chain_updates(cid), std::vector<std::string>{ann[0].id});
  EXPECT_EQ(chain_updates(dee), std::vector<std::string>{ann[0].id});
  // One more notice than before, so the change reaches a pending contact once and brings nothing
  // else along.
  EXPECT_EQ(notice_kinds(dee).size(), dee_before.size() + 1);
  EXPECT_TRUE(chain_updates(eve).empty());
  EXPECT_TRUE(chain_updates(fay).empty());
}

TEST(ChainChangesAcrossServers, TheChainUpdateReachesAContactOnThePeer) {
  TwoServers servers;
  TestAccount ann = register_account(servers.hs1, "ann");
  TestAccount bob = register_account(servers.hs2, "bob");
  // On the same peer as bob but no contact of ann's, so her empty list shows that the peer doesn't
  // pass the notice to all its accounts.
  TestAccount cy = register_account(servers.hs2, "cy");
  befriend(ann, bob);
  const identity::DeviceKey laptop_pub = new_device().second;
  append(ann,
         next_entry(state_of(servers.hs1, ann.id), {add_device(laptop_pub, "Laptop")}, ann.device));
  EXPECT_EQ(chain_updates(bob), std::vector<std::string>{ann.id});
  EXPECT_TRUE(chain_updates(cy).empty());

  // And the other way round.
  append(bob,
         next_entry(state_of(servers.hs2, bob.id), {add_device(laptop_pub, "Laptop")}, bob.device));
  // Her own change comes first and bob's second, in the order in which they were appended on the
  // two servers.
  EXPECT_EQ(chain_updates(ann), (std::vector<std::string>{ann.id, bob.id}));
}

class RecoveryTest : public ChainChangesTest {
 protected:
  RecoveryTest() {
    Bytes entropy = crypto::random_bytes(16);
    secret = identity::recovery_secret(std::span<const std::uint8_t, 16>(entropy.data(), 16));
    // The secret must exist before this call, because registration is where the commitment to the
    // generation 1 key enters the chain. A recovery is later checked against that commitment.
    ann = register_devices(server, "ann", 2, identity::recovery_commitment(secret, 1));
    id = ann[0].id;
  }

  // Every device but a new one, removed in one entry after `state`, signed with the recovery
  // key of generation `n`.
  signed_::SignedRecord recovery_entry(const identity::ChainState& state, std::uint32_t n,
                                       const identity::DeviceKey& fresh,
                                       std::uint64_t ts = platform::now()) {
    json::Array ops{add_device(fresh, "Recovered device")};
    // The removals come from the given base state and not from the server's latest chain. Built on
    // the genesis they name the two registered devices; a laptop added later isn't mentioned, as
    // its entry is replaced.
    for (json::JsonValue& op : identity::remove_device_ops(identity::device_keys(state)))
      ops.push_back(std::move(op));
    // Commits to the key after the one used here: a recovery with generation 1 leaves generation 2
    // as the next that can sign.
    ops.push_back(identity::op::set_recovery(identity::recovery_commitment(secret, n + 1)));
    return next_entry(state, std::move(ops), identity::recovery_signing_key(secret, n), ts);
  }

  // Sent without a session, since someone who lost every device has none. The signature of the
  // recovery key takes its place.
  std::uint64_t recover(const signed_::SignedRecord& entry) {
    api::ApiClient anon(server.url(), "");
    return json::get_uint(anon.request("POST", "recover", entry_body(entry)), "seq");
  }

  crypto::Secret secret;
  std::vector<TestAccount> ann;
  std::string id;
};

// Every device is lost after one of them added a laptop: the recovery entry, built on the
// genesis, replaces the laptop's entry, and only the recovered device is left on the account.
TEST_F(RecoveryTest, ARecoveryReplacesTheEntriesAfterItsBaseAndEveryDevice) {
  TestAccount cid = register_account(server, "cid");
  befriend(ann[0], cid);
  auto laptop_made = new_device();
  crypto::Secret& laptop = laptop_made.first;
  const identity::DeviceKey laptop_pub = laptop_made.second;
  append(ann[0],
         next_entry(state_of(server, id), {add_device(laptop_pub, "Laptop")}, ann[0].device));
  // Gives a device that the recovery removes something to lose, for the claim near the end.
  upload_packages(ann[1]);
  const identity::Chain before = chain_of(server, id);
  ASSERT_EQ(before.size(), 2u);

  auto fresh_made = new_device();
  crypto::Secret& fresh = fresh_made.first;
  const identity::DeviceKey fresh_pub = fresh_made.second;
  const signed_::SignedRecord entry =
      recovery_entry(identity::validate_chain({before[0]}).back().state, 1, fresh_pub);
  EXPECT_EQ(recover(entry), 1u);
  const identity::Chain after = chain_of(server, id);
  // Still two entries: the recovery took the laptop's place instead of being added behind it as a
  // third.
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], entry);

  EXPECT_EQ(refusal_of([&] { ann[0].api.request("GET", "inbox"); }).code, "no-session");
  api::ApiClient api(server.url(), "");
  // The laptop is never named in a removal, yet it's no device any more because the entry that
  // added it is gone.
  EXPECT_EQ(refusal_of([&] { sign_in(api, id, laptop, "hs1.test"); }).code, "not-a-device");
  TestAccount recovered = signed_in(server, id, std::move(fresh), fresh_pub);
  EXPECT_EQ(packages_for(recovered, id, ann[1].device_pub), 0u);
  EXPECT_EQ(chain_updates(recovered), std::vector<std::string>{id});
  // One notice for the laptop and one for the recovery. The recovered device above sees just the
  // second.
  EXPECT_EQ(chain_updates(cid), (std::vector<std::string>{id, id}));

  // The next generation's key may recover again on top of the recovery.
  const identity::DeviceKey second_pub = new_device().second;
  // Built on the chain as it is after the first recovery, at seq 1 and committed to generation 2,
  // so this one becomes seq 2.
  EXPECT_EQ(recover(recovery_entry(state_of(server, id), 2, second_pub)), 2u);
}

TEST_F(RecoveryTest, RefusedRecoveriesChangeNothing) {
  auto fresh_made = new_device();
  crypto::Secret& fresh = fresh_made.first;
  const identity::DeviceKey fresh_pub = fresh_made.second;
  const identity::ChainState genesis = state_of(server, id);
  // Uses up generation 1 before the cases run, so a recovery that could still be accepted needs
  // generation 2.
  recover(recovery_entry(genesis, 1, fresh_pub));
  const identity::ChainState state = state_of(server, id);
  TestAccount recovered = signed_in(server, id, std::move(fresh), fresh_pub);
  const identity::DeviceKey other_pub = new_device().second;

  struct Case {
    const char* name;
    std::function<void()> call;
    int status;
    const char* code;
  };
  // The body is copied into the inner lambda, and each call makes a client of its own that has no
  // session.
  auto post = [this](const json::JsonValue& body) {
    return [this, body] {
      api::ApiClient anon(server.url(), "");
      anon.request("POST", "recover", body);
    };
  };
  auto post_entry = [&](const signed_::SignedRecord& entry) { return post(entry_body(entry)); };
  identity::ChainState nobody = state;
  // An id derived from a text no account was registered with. The rest of the state is kept, so
  // the lookup fails with 404 before the chain matters.
  nobody.id = identity::id_of(std::string_view("nobody's genesis"));
  identity::ChainState beyond = state;
  // The entry built on this gets seq 5 while the chain ends at 1, so the base it claims doesn't
  // exist.
  beyond.seq = 4;
  // The first case is the same kind of entry that succeeds over a device's entry in the test
  // above. It's refused here because the entry it would replace is itself a recovery.
  const Case cases[] = {
      {"over an earlier recovery", post_entry(recovery_entry(genesis, 1, other_pub)), 400,
       "bad-chain"},
      {"signed by a device",
       post_entry(next_entry(state, {add_device(other_pub, "x")}, recovered.device)), 400,
       "bad-chain"},
      {"signed with a used-up recovery key", post_entry(recovery_entry(state, 1, other_pub)), 400,
       "bad-chain"},
      {"an account that isn't here", post_entry(recovery_entry(nobody, 2, other_pub)), 404,
       "no-account"},
      {"built on an entry the chain doesn't have", post_entry(recovery_entry(beyond, 2, other_pub)),
       400, "bad-chain"},
      {"a time 20 minutes ahead",
       post_entry(recovery_entry(state, 2, other_pub, platform::now() + 1200)), 401, "clock-skew"},
      {"a record of another type",
       post(object({{"entry", signed_::to_value(signed_::sign("chain", json::JsonValue::object(),
                                                              recovered.device))}})),
       400, "bad-record"},
      {"no entry", post(json::JsonValue::object()), 400, "bad-request"},
  };
  expect_refused_unchanged(cases, dir / "hs1.db");
  // An accepted recovery ends the sessions of the devices it removes, so a working session shows
  // that none of the refused ones took effect halfway.
  EXPECT_NO_THROW(recovered.api.request("GET", "inbox"));
}

}  // namespace
}  // namespace corvane::test
