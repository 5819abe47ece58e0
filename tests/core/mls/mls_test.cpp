// The MLS group layer through its own interface: the store file, credentials, the group
// extension, HPKE sealing, and groups of several accounts with two devices each.
#include "core/mls/mls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/platform/clock.h"
#include "crypto/ed25519.h"
#include "lib/mls/src/group_state.h"
#include "mls/credential.h"
#include "mls/framing.h"
#include "mls/group.h"
#include "tests/support/error_of.h"

namespace corvane::mls {
namespace {

// Takes the characters as they are, without a terminating zero.
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Runs `f` and gives the text of the Error it throws ("" when it throws none).
using test::error_of;

// One device with its own keys and MLS store. Several devices may share an id, since the id names
// the account; the public key tells them apart.
struct Device {
  std::string id;
  crypto::Secret seed;
  Bytes pub;
  // Held by pointer so that a test can swap in a context rebuilt from a store dump, as a restart
  // would, while the Device stays where it is.
  std::unique_ptr<MlsContext> ctx;

  MemberIdentity identity() const { return {id, pub}; }
};

// Makes new keys on each call, so two calls with one account id give two devices of that account.
// The context starts with an empty store.
std::unique_ptr<Device> make_device(std::string id) {
  auto d = std::make_unique<Device>();
  d->id = std::move(id);
  d->seed = crypto::ed25519::generate();
  const auto pub = crypto::ed25519::public_key(d->seed);
  // Copied element by element because the key function returns a type of its own and the rest of
  // the tests work with Bytes.
  d->pub.assign(pub.begin(), pub.end());
  d->ctx = std::make_unique<MlsContext>(new_context(d->id, d->seed, d->pub));
  return d;
}

// The ids have equal length. rewrite_own_credential depends on that when it puts one account's
// credential in place of another's.
const std::string account_a = "qd:aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string account_b = "qd:bbbbbbbbbbbbbbbbbbbbbbbb";
const std::string account_c = "qd:cccccccccccccccccccccccc";

// Sets neither replaces, used nor approval, so tests can add these and compare against a known
// start.
GroupExtension sample_extension() {
  GroupExtension ext;
  ext.kind = "group";
  ext.hub = "hub.example";
  ext.admins = {account_a};
  ext.since = {{account_a, 1}};
  return ext;
}

// ---- The store file -----------------------------------------------------------------------

TEST(MlsState, LoadStateCases) {
  // The two levels of strictness: a text that isn't an array is refused as a whole and the store
  // keeps its contents, while a bad element inside an array is skipped and the rest is loaded.
  struct Case {
    std::string name;
    std::string text;
    std::string error;          // "" when it loads
    std::size_t entries_after;  // the store starts with one entry
  };
  // Base64url of "key" and "val", with the JSON quotes included so they can be pasted into the
  // array texts. "eA", used further down, is "x".
  const std::string k = "\"a2V5\"", v = "\"dmFs\"";
  // A successful load replaces the contents: "[]" leaves 0 entries although "old" was there. The
  // question mark stands for an error whose wording isn't fixed here.
  const std::vector<Case> cases = {
      {"empty array empties", "[]", "", 0},
      {"object refused", "{}", "bad MLS state file", 1},
      {"not JSON keeps the store", "nope", "?", 1},
      {"one member skipped", "[[" + k + "]]", "", 0},
      {"three members skipped", "[[" + k + "," + v + "," + v + "]]", "", 0},
      {"number value skipped", "[[" + k + ",5]]", "", 0},
      {"good element kept beside bad ones", "[[" + k + "],[" + k + "," + v + "],[" + k + ",5]]", "",
       1},
      {"later duplicate replaces", "[[" + k + "," + v + "],[" + k + ",\"eA\"]]", "", 1},
  };
  for (const auto& c : cases) {
    auto d = make_device(account_a);
    // Tells a refused load from an accepted one: "old" must survive the first and is gone after
    // the second.
    d->ctx->store().put(text_bytes("old"), text_bytes("x"));
    const std::string err = error_of([&] { load_state(d->ctx->store(), c.text); });
    if (c.error == "?") {
      EXPECT_FALSE(err.empty()) << c.name;
    } else {
      EXPECT_EQ(err, c.error) << c.name;
    }
    EXPECT_EQ(d->ctx->store().entries().size(), c.entries_after) << c.name;
    if (!c.error.empty()) {
      EXPECT_TRUE(d->ctx->store().get(text_bytes("old")).has_value()) << c.name;
    }
  }
}

TEST(MlsState, DuplicateKeepsLastAndDumpRoundTrips) {
  auto d = make_device(account_a);
  // Holds "key" twice, with "val" and then "x", and "a" with "b". The last entry for a key counts.
  load_state(d->ctx->store(), R"([["a2V5","dmFs"],["a2V5","eA"],["YQ","Yg"]])");
  EXPECT_EQ(*d->ctx->store().get(text_bytes("key")), text_bytes("x"));
  const std::string text = dump_state(d->ctx->store());
  auto fresh = make_device(account_a);
  load_state(fresh->ctx->store(), text);
  EXPECT_EQ(fresh->ctx->store().entries(), d->ctx->store().entries());
  EXPECT_EQ(dump_state(make_device(account_a)->ctx->store()), "[]");
  // A state text handed to new_context meets the same refusal as one given to load_state. The cast
  // drops the result, which isn't needed.
  EXPECT_EQ(error_of([&] { (void)new_context(account_a, d->seed, d->pub, "{}"); }),
            "bad MLS state file");
}

// ---- Credentials --------------------------------------------------------------------------

TEST(MlsCredential, Cases) {
  // Parentheses matter here: 32 bytes of value 7, where braces would make a two-byte list.
  const Bytes key(32, 7);
  const std::string k32 = json::base64url(key);
  const std::string k31 = json::base64url(Bytes(31, 7));
  const std::string k33 = json::base64url(Bytes(33, 7));
  struct Case {
    std::string name;
    std::string identity;
    std::string error;
  };
  // The shape is checked before the key. Swapped elements are still two texts, so they get past
  // the shape and fail as a key, since the colon of an account id isn't a base64url symbol. Keys
  // of 31 and 33 bytes decode well and fail on their length, with another message.
  const std::vector<Case> cases = {
      {"id then key reads", "[\"" + account_a + "\",\"" + k32 + "\"]", ""},
      {"swapped order", "[\"" + k32 + "\",\"" + account_a + "\"]", "bad credential key"},
      {"three elements", "[\"" + account_a + "\",\"" + k32 + "\",1]", "bad credential identity"},
      {"number first", "[1,\"" + k32 + "\"]", "bad credential identity"},
      {"not an array", "{}", "bad credential identity"},
      {"31-byte key", "[\"" + account_a + "\",\"" + k31 + "\"]",
       "could not convert slice to array"},
      {"33-byte key", "[\"" + account_a + "\",\"" + k33 + "\"]",
       "could not convert slice to array"},
  };
  for (const auto& c : cases) {
    const auto cred = ::mls::Credential::basic(text_bytes(c.identity));
    // Declared outside the lambda so that the parsed identity can be compared after error_of
    // returns.
    MemberIdentity id;
    EXPECT_EQ(error_of([&] { id = parse_credential(cred); }), c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(id, (MemberIdentity{account_a, key})) << c.name;
    }
  }
  const auto x509 = ::mls::Credential::x509({Bytes{1, 2}});
  // rfind with start 0 matches at the very beginning or not at all, so this asks whether the
  // message starts with the prefix. The rest of the text isn't fixed. The group tests use the same
  // form.
  EXPECT_EQ(error_of([&] { parse_credential(x509); }).rfind("credential: ", 0), 0u);
}

TEST(MlsCredential, SameBytesEveryTime) {
  auto d = make_device(account_a);
  EXPECT_EQ(device_credential(account_a, d->pub), device_credential(account_a, d->pub));
  EXPECT_EQ(d->ctx->credential_identity(), device_credential(account_a, d->pub));
  const std::string text(d->ctx->credential_identity().begin(),
                         d->ctx->credential_identity().end());
  // The exact bytes count, not just the meaning: rewrite_own_credential finds a device's
  // credential in the stored group by searching for what device_credential gives.
  EXPECT_EQ(text, "[\"" + account_a + "\",\"" + json::base64url(d->pub) + "\"]");
}

// ---- The group extension ------------------------------------------------------------------

TEST(MlsExtension, ParseCases) {
  // The required members without the outer braces, so that a case can add one more member and
  // close the object itself.
  const std::string base = R"("kind":"group","hub":"h","admins":[])";
  struct Case {
    std::string name;
    std::string payload;
    std::string error;
  };
  // The table fixes the order of checks. {"x":1} lacks admins too, yet the unexpected member is
  // reported; {} lacks three members and admins is the one named. A negative number in since has a
  // message different from that for a text, and a null approval is accepted.
  const std::vector<Case> cases = {
      {"smallest", "{" + base + "}", ""},
      {"not an object", "[]", "quendary_group isn't an object"},
      {"unexpected member before missing admins", R"({"x":1})",
       "quendary_group has an unexpected member Text(\"x\")"},
      {"empty object", "{}", "missing array field \"admins\""},
      {"admin not a text", R"({"kind":"g","hub":"h","admins":[1]})",
       "admins holds a non-identifier"},
      {"replaces of 31 bytes",
       "{" + base + ",\"replaces\":\"" + json::base64url(Bytes(31, 1)) + "\"}",
       "replaces isn't a group ID"},
      {"replaces of 33 bytes",
       "{" + base + ",\"replaces\":\"" + json::base64url(Bytes(33, 1)) + "\"}",
       "replaces isn't a group ID"},
      {"replaces not base64url", "{" + base + ",\"replaces\":\"!!\"}", "replaces isn't a group ID"},
      {"missing kind", R"({"hub":"h","admins":[]})", "missing text field \"kind\""},
      {"missing hub", R"({"kind":"g","admins":[]})", "missing text field \"hub\""},
      {"since an array", "{" + base + ",\"since\":[]}", "quendary_group \"since\" isn't a map"},
      {"since holds a text", "{" + base + ",\"since\":{\"a\":\"x\"}}",
       "quendary_group \"since\" is malformed"},
      {"since negative", "{" + base + ",\"since\":{\"a\":-1}}",
       "number too small to fit in target type"},
      {"used an array", "{" + base + ",\"used\":[]}", "quendary_group \"used\" isn't a map"},
      {"null approval", "{" + base + ",\"approval\":null}", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { parse_group_extension(text_bytes(c.payload)); }), c.error) << c.name;
}

TEST(MlsExtension, RoundTripAndEquality) {
  const auto small = parse_group_extension(text_bytes(R"({"kind":"g","hub":"h","admins":[]})"));
  EXPECT_TRUE(small.since.empty());
  EXPECT_FALSE(small.replaces || small.approval);
  // since is written even when it is empty, while an absent replaces, used or approval leaves no
  // trace in the text.
  EXPECT_EQ(serialize_group_extension(small), R"({"admins":[],"hub":"h","kind":"g","since":{}})");

  const auto with_null =
      parse_group_extension(text_bytes(R"({"kind":"g","hub":"h","admins":[],"approval":null})"));
  // A null approval is present and holds JSON null, which isn't the same as no approval. It has to
  // survive being written, or the two would become one.
  ASSERT_TRUE(with_null.approval.has_value());
  EXPECT_TRUE(with_null.approval->is_null());
  EXPECT_NE(serialize_group_extension(with_null).find("\"approval\":null"), std::string::npos);

  GroupExtension full = sample_extension();
  full.replaces = Bytes(32, 9);
  full.used = {{"x", 3}};
  full.approval = json::JsonValue("any");
  const std::string text = serialize_group_extension(full);
  // Compares the texts, so a member lost or changed on the way through the parser would show.
  EXPECT_EQ(serialize_group_extension(parse_group_extension(text_bytes(text))), text);

  GroupExtension a = sample_extension(), b = sample_extension();
  a.since = {{"x", 1}, {"y", 2}};
  b.since = {{"y", 2}, {"x", 1}};
  // The order in which since entries are given makes no difference to equality. For admins, just
  // below, it does.
  EXPECT_TRUE(same_group_extension(a, b));
  a.admins = {"p", "q"};
  b.admins = {"q", "p"};
  EXPECT_FALSE(same_group_extension(a, b));
}

// ---- HPKE ---------------------------------------------------------------------------------

TEST(MlsHpke, SealOpenCases) {
  // The sealed data opens with the matching private key and with the same info and additional data
  // it was sealed with.
  const auto pair = hpke_keypair();
  const auto aad = text_bytes(account_a);
  const Bytes sealed = hpke_seal(pair.public_key, "quendary link bundle", aad, {});
  // An empty message still takes 1136 bytes, so that is the overhead of sealing. The 1120-byte
  // case below is shorter and is refused for its size before opening is tried.
  EXPECT_EQ(sealed.size(), 1136u);
  EXPECT_TRUE(hpke_open(pair.private_key, "quendary link bundle", aad, sealed).empty());

  const Bytes msg = text_bytes("bundle");
  const Bytes sealed_msg = hpke_seal(pair.public_key, "quendary link bundle", aad, msg);
  EXPECT_EQ(hpke_open(pair.private_key, "quendary link bundle", aad, sealed_msg), msg);

  struct Case {
    std::string name;
    std::string info;
    Bytes aad;
    Bytes sealed;
    std::string error;
  };
  // A wrong info text and wrong additional data give the same message, which doesn't tell which of
  // the two was off.
  const std::vector<Case> cases = {
      {"1,120 bytes", "quendary link bundle", aad, Bytes(1120, 0), "too short to be HPKE-sealed"},
      {"other info", "other", aad, sealed_msg, "couldn't open the sealed data"},
      {"other aad", "quendary link bundle", text_bytes(account_b), sealed_msg,
       "couldn't open the sealed data"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { hpke_open(pair.private_key, c.info, c.aad, c.sealed); }), c.error)
        << c.name;
}

// ---- Groups -------------------------------------------------------------------------------

const Bytes group_id(32, 0x42);

// Every device processes `message` with a callback that accepts commits.
void deliver(const std::vector<Device*>& to, const Bytes& message) {
  for (Device* d : to) {
    // The null callback accepts. A failure is recorded without stopping, so the remaining devices
    // still get the message and one run shows which of them failed.
    const std::string err = error_of([&] { process_message(*d->ctx, message, nullptr); });
    EXPECT_EQ(err, "") << d->id << " processing";
  }
}

// Joins without a callback and records a failure against the device's id. The group id returned is
// empty then, so a comparison in the caller fails as well.
Bytes join(Device& d, const Bytes& welcome) {
  Bytes gid;
  EXPECT_EQ(error_of([&] { gid = join_from_welcome(*d.ctx, welcome, nullptr); }), "") << d.id;
  return gid;
}

// Holds each device's secrets and epoch against those of the first. The list must not be empty and
// must name the whole group, because its length is compared with the member count. Call it once
// the committer has merged and the others have processed the commit or joined; a device still an
// epoch behind would differ.
void expect_agreement(const std::vector<Device*>& members) {
  // An arbitrary call id. What counts is that the devices use the same one.
  const Bytes call_id(16, 5);
  const auto first_hub = group_hub_key(*members[0]->ctx, group_id).public_key;
  const auto first_auth = epoch_authenticator(*members[0]->ctx, group_id);
  const auto first_call = export_call_key(*members[0]->ctx, group_id, call_id);
  for (Device* d : members) {
    EXPECT_EQ(group_hub_key(*d->ctx, group_id).public_key, first_hub) << d->id;
    EXPECT_EQ(epoch_authenticator(*d->ctx, group_id), first_auth) << d->id;
    const auto call = export_call_key(*d->ctx, group_id, call_id);
    EXPECT_EQ(call.key, first_call.key) << d->id;
    EXPECT_EQ(call.members, first_call.members) << d->id;
    EXPECT_EQ(call.members.size(), members.size());
    EXPECT_EQ(group_epoch(*d->ctx, group_id), first_call.epoch) << d->id;
  }
  // Another call id must give another key, so two calls in one epoch don't share theirs.
  EXPECT_FALSE(export_call_key(*members[0]->ctx, group_id, Bytes(16, 6)).key == first_call.key);
}

// One long story in which each step needs the state left by the one before. The group is at epoch
// 0 when made, 1 after a1 adds three devices, 2 after b1 adds c1 and c2 and removes b2, 3 after c2
// has left, and 4 after a2 changes the extension. In each round the committer merges its pending
// commit, while the other members process the message.
TEST(MlsGroup, ThreeAccountsTwoDevicesEach) {
  auto a1 = make_device(account_a), a2 = make_device(account_a);
  auto b1 = make_device(account_b), b2 = make_device(account_b);
  auto c1 = make_device(account_c), c2 = make_device(account_c);

  EXPECT_EQ(error_of([&] { group_epoch(*a1->ctx, group_id); }), "unknown group");
  // The key that create_group returns is the hub key of epoch 0; it is compared again with the
  // first commit below.
  const Bytes hub0 = create_group(*a1->ctx, group_id, sample_extension());
  EXPECT_EQ(group_hub_key(*a1->ctx, group_id).public_key, hub0);
  EXPECT_EQ(error_of([&] {
              create_group(*a1->ctx, group_id, sample_extension());
            }).rfind("create group: ", 0),
            0u);
  EXPECT_EQ(group_members(*a1->ctx, group_id), std::vector{a1->identity()});

  // An impersonating key package: c2's signature key under c1's credential.
  auto fake = std::make_unique<MlsContext>(new_context(account_c, c2->seed, c1->pub));
  // The second argument marks a last-resort package. It is false here and true for b1 below.
  const Bytes fake_kp = new_key_package(*fake, false);
  EXPECT_EQ(error_of([&] { check_key_package(*a1->ctx, fake_kp); }),
            "credential device key doesn't match the leaf's signature key");
  // commit_members makes the check itself, so a caller that leaves out check_key_package still
  // can't add such a package.
  EXPECT_EQ(error_of([&] { commit_members(*a1->ctx, group_id, {fake_kp}, {}, std::nullopt); }),
            "credential device key doesn't match the leaf's signature key");

  // Removals of devices that aren't there leave the store as it was.
  const std::string before = dump_state(a1->ctx->store());
  EXPECT_EQ(
      error_of([&] { commit_members(*a1->ctx, group_id, {}, {b1->identity()}, std::nullopt); }),
      "some of those devices aren't in the group");
  // a1 is a member, yet a list that names it twice gets the same refusal as one that names a
  // stranger.
  EXPECT_EQ(
      error_of([&] {
        commit_members(*a1->ctx, group_id, {}, {a1->identity(), a1->identity()}, std::nullopt);
      }),
      "some of those devices aren't in the group");
  EXPECT_EQ(dump_state(a1->ctx->store()), before);

  // a1 adds a2, b1 and b2.
  const Bytes kp_a2 = new_key_package(*a2->ctx, false);
  const Bytes kp_b1 = new_key_package(*b1->ctx, true);
  const Bytes kp_b2 = new_key_package(*b2->ctx, false);
  EXPECT_EQ(check_key_package(*a1->ctx, kp_b1), b1->identity());
  // The order of the packages decides the leaves: a1 has leaf 0, and a2, b1 and b2 take 1, 2 and
  // 3. The member lists below are in that order.
  const CommitOutput out1 =
      commit_members(*a1->ctx, group_id, {kp_a2, kp_b1, kp_b2}, {}, std::nullopt);
  // The output describes the epoch the commit was made in, 0, with its hub key. next_hub_key
  // belongs to the epoch that starts with the merge.
  EXPECT_EQ(out1.epoch, 0u);
  EXPECT_EQ(out1.hub_key.public_key, hub0);
  ASSERT_TRUE(out1.welcome.has_value());
  // Making a commit doesn't move the group. It waits as a pending commit until it is merged or
  // cleared.
  EXPECT_EQ(group_epoch(*a1->ctx, group_id), 0u);
  merge_pending_commit(*a1->ctx, group_id);
  EXPECT_EQ(group_epoch(*a1->ctx, group_id), 1u);
  EXPECT_EQ(group_hub_key(*a1->ctx, group_id).public_key, out1.next_hub_key);
  merge_pending_commit(*a1->ctx, group_id);  // none pending: nothing happens
  // Clearing with nothing pending changes nothing either, so both calls may be repeated.
  clear_pending_commit(*a1->ctx, group_id);
  EXPECT_EQ(group_epoch(*a1->ctx, group_id), 1u);

  // The Welcome covers the devices whose packages were added, and c1 isn't among them.
  EXPECT_EQ(error_of([&] { join_from_welcome(*c1->ctx, *out1.welcome, nullptr); }),
            "a Welcome for another device");
  // A refused Welcome leaves no group behind.
  EXPECT_EQ(error_of([&] {
              join_from_welcome(*a2->ctx, *out1.welcome,
                                [](const IncomingWelcome&) { throw Error::literal("no thanks"); });
            }),
            "no thanks");
  EXPECT_EQ(error_of([&] { group_epoch(*a2->ctx, group_id); }), "unknown group");
  IncomingWelcome seen;
  // Works although a2 refused this very Welcome a moment ago: the undo also brought back the key
  // package it needs.
  EXPECT_EQ(join_from_welcome(*a2->ctx, *out1.welcome, [&](const IncomingWelcome& w) { seen = w; }),
            group_id);
  EXPECT_EQ(seen.sender, a1->identity());
  EXPECT_EQ(seen.members,
            (std::vector{a1->identity(), a2->identity(), b1->identity(), b2->identity()}));
  EXPECT_EQ(serialize_group_extension(seen.extension),
            serialize_group_extension(sample_extension()));
  EXPECT_EQ(join(*b1, *out1.welcome), group_id);
  EXPECT_EQ(join(*b2, *out1.welcome), group_id);
  // The used key package is gone: a second join of the same Welcome finds none for b2, while
  // b1's last-resort package stays.
  EXPECT_EQ(error_of([&] { join_from_welcome(*b2->ctx, *out1.welcome, nullptr); }),
            "a Welcome for another device");
  // Fails to match that message because b1's package is still found. What the second join gives
  // instead isn't fixed.
  EXPECT_NE(error_of([&] { join_from_welcome(*b1->ctx, *out1.welcome, nullptr); }),
            "a Welcome for another device");
  expect_agreement({a1.get(), a2.get(), b1.get(), b2.get()});
  EXPECT_EQ(group_extension(*b2->ctx, group_id).admins, sample_extension().admins);

  // Application messages.
  const Encrypted hello = encrypt_message(*b1->ctx, group_id, text_bytes("hello"));
  EXPECT_EQ(hello.epoch, 1u);
  for (Device* d : {a1.get(), a2.get(), b2.get()}) {
    // The three receivers get the same bytes, and each reads them once.
    const MlsIncoming in = process_message(*d->ctx, hello.message, nullptr);
    const auto* app = std::get_if<IncomingApplication>(&in);
    ASSERT_NE(app, nullptr) << d->id;
    EXPECT_EQ(app->plaintext, text_bytes("hello"));
    EXPECT_EQ(app->sender, b1->identity());
    EXPECT_EQ(app->group_id, group_id);
  }
  // a1 has read this message already, and its key can't be used a second time.
  EXPECT_EQ(
      error_of([&] { process_message(*a1->ctx, hello.message, nullptr); }).rfind("process: ", 0),
      0u);
  EXPECT_EQ(error_of([&] { process_message(*a1->ctx, *out1.welcome, nullptr); }),
            "not a protocol message: WrongWireFormat");

  // The store file carries a device on: b2 continues from its dump.
  {
    // The old context is read for its dump while the new one is built, and replaced after that.
    // From here on b2 runs on what the store text carried over, as after a restart.
    auto reloaded = std::make_unique<MlsContext>(
        new_context(account_b, b2->seed, b2->pub, dump_state(b2->ctx->store())));
    b2->ctx = std::move(reloaded);
  }

  // b1 adds c1 and c2 and removes b2, changing the extension.
  GroupExtension next = sample_extension();
  next.admins.push_back(account_b);
  // Adds, removals and a new extension travel in one commit, so the group moves on by one epoch
  // and not by three.
  const CommitOutput out2 = commit_members(
      *b1->ctx, group_id, {new_key_package(*c1->ctx, false), new_key_package(*c2->ctx, false)},
      {b2->identity()}, next);
  EXPECT_EQ(out2.epoch, 1u);
  // A commit refused by the callback is restored and can be processed again.
  EXPECT_EQ(error_of([&] {
              process_message(*a1->ctx, out2.commit, [](const IncomingCommit&) {
                throw Error::literal("expected an application message");
              });
            }),
            "expected an application message");
  // Filled by the callback, which sees the change before it is kept. The same commit was just
  // refused and undone, so processing it now must work as if for the first time.
  IncomingCommit record;
  const MlsIncoming in2 =
      process_message(*a1->ctx, out2.commit, [&](const IncomingCommit& c) { record = c; });
  ASSERT_TRUE(std::holds_alternative<IncomingCommit>(in2));
  // The commit record names its sender by account; the device doesn't appear here.
  EXPECT_EQ(record.sender, account_b);
  EXPECT_EQ(record.epoch, 1u);
  EXPECT_TRUE(record.extension_changed);
  EXPECT_FALSE(record.removes_this_device);
  EXPECT_EQ(record.added, (std::vector{c1->identity(), c2->identity()}));
  EXPECT_EQ(record.removed, (std::vector{CommitRemoval{account_b, account_b, b2->pub}}));
  // b2's leaf (3) is freed, so c1 lands there and c2 after: leaf order.
  EXPECT_EQ(members_after_commit(record),
            (std::vector{a1->identity(), a2->identity(), b1->identity(), c1->identity(),
                         c2->identity()}));
  deliver({a2.get()}, out2.commit);
  IncomingCommit b2_record;
  process_message(*b2->ctx, out2.commit, [&](const IncomingCommit& c) { b2_record = c; });
  // A removed device still processes the commit and learns from the record that it is out.
  // Afterwards it can't export keys for the group any more.
  EXPECT_TRUE(b2_record.removes_this_device);
  EXPECT_EQ(
      error_of([&] { export_call_key(*b2->ctx, group_id, Bytes(16, 1)); }).rfind("exporter: ", 0),
      0u);
  // The committer takes up its own commit by merging; it doesn't process the message it sent.
  merge_pending_commit(*b1->ctx, group_id);
  EXPECT_EQ(group_hub_key(*b1->ctx, group_id).public_key, out2.next_hub_key);
  // c1 and c2 join after b1's merge, with one Welcome for both, and land in the same epoch as the
  // others.
  join(*c1, *out2.welcome);
  join(*c2, *out2.welcome);
  expect_agreement({a1.get(), a2.get(), b1.get(), c1.get(), c2.get()});
  EXPECT_EQ(group_extension(*c2->ctx, group_id).admins, next.admins);

  // A standalone Remove: c2 leaves; it is stored by the others and committed by reference.
  const Proposals leave = propose_removals(*c2->ctx, group_id, account_c);
  ASSERT_EQ(leave.messages.size(), 2u);  // its own leave, then c1
  EXPECT_EQ(leave.epoch, 2u);
  // Just the first message goes out. The second would remove c1, which therefore stays in the
  // group and receives this one like the others.
  for (Device* d : {a1.get(), a2.get(), b1.get(), c1.get()}) {
    const MlsIncoming in = process_message(*d->ctx, leave.messages[0], nullptr);
    const auto* p = std::get_if<IncomingRemoveProposal>(&in);
    ASSERT_NE(p, nullptr) << d->id;
    EXPECT_EQ(p->proposer, account_c);
    EXPECT_EQ(p->removed, std::vector{c2->identity()});
  }
  // The proposal is stored and doesn't change the members until a commit takes it up.
  EXPECT_EQ(pending_removals(*a1->ctx, group_id),
            (std::vector{CommitRemoval{account_c, account_c, c2->pub}}));
  // Both lists are empty and still c2 is removed, because the commit takes up the stored proposal.
  const CommitOutput out3 = commit_members(*a1->ctx, group_id, {}, {}, std::nullopt);
  IncomingCommit r3;
  process_message(*b1->ctx, out3.commit, [&](const IncomingCommit& c) { r3 = c; });
  EXPECT_EQ(r3.removed, (std::vector{CommitRemoval{account_c, account_c, c2->pub}}));
  EXPECT_FALSE(r3.extension_changed);
  EXPECT_TRUE(r3.added.empty());
  deliver({a2.get(), c1.get()}, out3.commit);
  IncomingCommit c2_record;
  // c2 gets the commit that completes its leave and sees itself removed.
  process_message(*c2->ctx, out3.commit, [&](const IncomingCommit& c) { c2_record = c; });
  EXPECT_TRUE(c2_record.removes_this_device);
  merge_pending_commit(*a1->ctx, group_id);
  expect_agreement({a1.get(), a2.get(), b1.get(), c1.get()});

  // A commit that only changes the extension.
  GroupExtension third = next;
  // Starts from the extension now in force, so the one difference is the used map.
  third.used = {{"x", 1}};
  const CommitOutput out4 = commit_members(*a2->ctx, group_id, {}, {}, third);
  IncomingCommit r4;
  process_message(*b1->ctx, out4.commit, [&](const IncomingCommit& c) { r4 = c; });
  EXPECT_TRUE(r4.extension_changed);
  EXPECT_TRUE(r4.added.empty());
  EXPECT_TRUE(r4.removed.empty());
  EXPECT_EQ(serialize_group_extension(r4.next_extension), serialize_group_extension(third));
  // The record carries the extension from before and after, so a callback can compare them without
  // reading the group.
  EXPECT_EQ(serialize_group_extension(r4.previous_extension), serialize_group_extension(next));
  deliver({a1.get(), c1.get()}, out4.commit);
  merge_pending_commit(*a2->ctx, group_id);
  expect_agreement({a1.get(), a2.get(), b1.get(), c1.get()});
  EXPECT_EQ(group_extension(*a1->ctx, group_id).used, third.used);

  // A standalone Remove of another account's device is refused and not kept.
  const Proposals b_leave = propose_removals(*b1->ctx, group_id, account_a);
  ASSERT_EQ(b_leave.messages.size(), 3u);  // b1's leave, a1, a2
  // b1 proposes the removal of a1, a device of another account. account_b is among the admins by
  // now, and the standalone proposal is refused all the same.
  EXPECT_EQ(error_of([&] { process_message(*c1->ctx, b_leave.messages[1], nullptr); }),
            "a standalone Remove proposal for someone else's device");
  EXPECT_TRUE(pending_removals(*c1->ctx, group_id).empty());
}

// A group made by a device whose credential names another device's key: its Welcome is
// refused and the joiner's store is unchanged.
TEST(MlsGroup, WelcomeFromImpersonatorRefused) {
  auto c1 = make_device(account_c), c2 = make_device(account_c), a1 = make_device(account_a);
  // Signs with c2's key under a credential that names c1's key. Both belong to the same account,
  // so the account id alone wouldn't give it away.
  auto fake = std::make_unique<MlsContext>(new_context(account_c, c2->seed, c1->pub));
  create_group(*fake, group_id, sample_extension());
  const CommitOutput out =
      commit_members(*fake, group_id, {new_key_package(*a1->ctx, false)}, {}, std::nullopt);
  // Taken after a1 made its key package, so the comparison at the end also shows that the package
  // is still there.
  const std::string before = dump_state(a1->ctx->store());
  bool called = false;
  EXPECT_EQ(error_of([&] {
              join_from_welcome(*a1->ctx, *out.welcome,
                                [&](const IncomingWelcome&) { called = true; });
            }),
            "credential device key doesn't match the leaf's signature key");
  // The credential is checked before the callback runs, so a callback may rely on the identities
  // it is shown.
  EXPECT_FALSE(called);
  EXPECT_EQ(dump_state(a1->ctx->store()), before);
}

TEST(MlsGroup, WrongMessageKinds) {
  auto a1 = make_device(account_a);
  create_group(*a1->ctx, group_id, sample_extension());
  const Encrypted app = encrypt_message(*a1->ctx, group_id, text_bytes("x"));
  ::mls::MLSMessage public_message;
  public_message.wire_format = ::mls::WireFormat::public_message;
  // The body needn't mean anything: the refusal is about the wire format.
  public_message.body = {1, 2, 3};
  const Bytes public_bytes = ::mls::encode_mls_message(public_message);
  struct Case {
    std::string name;
    std::function<void()> run;
    std::string error;
  };
  // Each call is refused for what it was given, and none of them stops the group from being used
  // in the steps that follow.
  const std::vector<Case> cases = {
      {"public message", [&] { process_message(*a1->ctx, public_bytes, nullptr); },
       "only PrivateMessage is used (SPEC §11.1)"},
      {"application as Welcome", [&] { join_from_welcome(*a1->ctx, app.message, nullptr); },
       "not a Welcome"},
      {"unknown group", [&] { encrypt_message(*a1->ctx, Bytes(32, 1), text_bytes("x")); },
       "unknown group"},
      {"removal of a stranger",
       [&] {
         commit_members(*a1->ctx, group_id, {}, {MemberIdentity{account_b, Bytes(32, 1)}},
                        std::nullopt);
       },
       "some of those devices aren't in the group"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.run), c.error) << c.name;
  // An empty commit still makes a commit and gives the next hub key.
  const CommitOutput empty = commit_members(*a1->ctx, group_id, {}, {}, std::nullopt);
  // A Welcome is made when devices are added, so callers have to test for it before they read it.
  EXPECT_FALSE(empty.welcome.has_value());
  clear_pending_commit(*a1->ctx, group_id);
  // The cleared commit has left the group in epoch 0, and the next one starts from there again.
  EXPECT_EQ(group_epoch(*a1->ctx, group_id), 0u);
  const CommitOutput again = commit_members(*a1->ctx, group_id, {}, {}, std::nullopt);
  merge_pending_commit(*a1->ctx, group_id);
  EXPECT_EQ(group_hub_key(*a1->ctx, group_id).public_key, again.next_hub_key);

  // An own pending leave proposal is never folded into the own commit.
  const Proposals leave = propose_removals(*a1->ctx, group_id, account_a);
  // a1 is the account's one device here, so the proposals hold just its own leave.
  EXPECT_EQ(leave.messages.size(), 1u);
  commit_members(*a1->ctx, group_id, {}, {}, std::nullopt);
  merge_pending_commit(*a1->ctx, group_id);
  EXPECT_EQ(group_members(*a1->ctx, group_id), std::vector{a1->identity()});
  // Two merges so far, the empty commit and the one made while the leave was pending. The cleared
  // commit doesn't count.
  EXPECT_EQ(group_epoch(*a1->ctx, group_id), 2u);
}

// The MLS library's view of a device's store, to craft commits the layer itself never makes.
class RawStore final : public ::mls::Store {
 public:
  // Keeps a reference, so the MlsStore must outlive the adapter. Each call goes straight through,
  // and what the library writes is seen by the layer at once.
  explicit RawStore(MlsStore& store) : store_(store) {}
  std::optional<::mls::Bytes> get(std::span<const std::uint8_t> key) const override {
    return store_.get(key);
  }
  void put(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) override {
    store_.put(key, value);
  }
  void erase(std::span<const std::uint8_t> key) override { store_.erase(key); }

 private:
  MlsStore& store_;
};

// The commits are made with the library directly, in a1's name and with its real key, so the
// signature and the epoch are right and the refusal has to come from the rules the layer adds on
// the receiving side.
TEST(MlsGroup, HostileCommitsRefused) {
  auto a1 = make_device(account_a), b1 = make_device(account_b), c1 = make_device(account_c),
       c2 = make_device(account_c);
  create_group(*a1->ctx, group_id, sample_extension());
  const CommitOutput add =
      commit_members(*a1->ctx, group_id, {new_key_package(*b1->ctx, false)}, {}, std::nullopt);
  merge_pending_commit(*a1->ctx, group_id);
  join(*b1, *add.welcome);

  auto fake = std::make_unique<MlsContext>(new_context(account_c, c2->seed, c1->pub));
  const Bytes fake_kp = new_key_package(*fake, false);
  const std::string payload = serialize_group_extension(sample_extension());
  const ::mls::Extension group_ext{group_extension_type, Bytes(payload.begin(), payload.end())};
  // The group requires support for its own extension. The application id case repeats this and the
  // group extension, so that the third one is the sole reason for the refusal.
  const ::mls::Extension required{
      ::mls::ext_required_capabilities,
      ::mls::encode_required_capabilities({{group_extension_type}, {}, {}})};

  struct Case {
    std::string name;
    // Changes the options of an otherwise empty commit into the one the case is about.
    std::function<void(::mls::CommitOptions&)> shape;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"impersonating add",
       [&](::mls::CommitOptions& o) { o.adds.push_back(::mls::decode_key_package(fake_kp)); },
       "credential device key doesn't match the leaf's signature key"},
      {"application id extension",
       [&](::mls::CommitOptions& o) {
         o.extensions =
             std::vector{required, group_ext, ::mls::Extension{::mls::ext_application_id, {1}}};
       },
       "an extension Quendary doesn't use: ApplicationId"},
      {"drops the group extension",
       [&](::mls::CommitOptions& o) { o.extensions = std::vector<::mls::Extension>{}; },
       "a commit that drops the quendary_group extension"},
  };
  crypto::ChaChaRng rng(std::array<std::uint8_t, 32>{});
  for (const auto& c : cases) {
    RawStore raw(a1->ctx->store());
    // Loaded anew for each case from a1's store, which is still in epoch 1.
    auto group = ::mls::Group::load(raw, group_id);
    ::mls::CommitOptions options;
    c.shape(options);
    const auto result = group.commit(options, a1->seed, rng);
    // The library keeps its own commit as pending. It is dropped here because b1 is going to
    // refuse it, and the next case needs a1 where it was. The result already holds the message.
    group.clear_pending_commit();
    const Bytes commit = ::mls::encode_mls_message(result.commit);
    bool called = false;
    EXPECT_EQ(error_of([&] {
                process_message(*b1->ctx, commit, [&](const IncomingCommit&) { called = true; });
              }),
              c.error)
        << c.name;
    EXPECT_FALSE(called) << c.name;
    // b1 must stay in epoch 1, or the next case would fail for its epoch and not for its content.
    EXPECT_EQ(group_epoch(*b1->ctx, group_id), 1u) << c.name;
  }
}

// ---- The group configuration ---------------------------------------------------------------

// a1 made the group and added b1; both are at epoch 1.
struct TwoDevices {
  std::unique_ptr<Device> a1 = make_device(account_a), b1 = make_device(account_b);
  // The order is needed: the Welcome comes out of the commit, a1 has to merge to reach epoch 1,
  // and b1 arrives there by joining.
  TwoDevices() {
    create_group(*a1->ctx, group_id, sample_extension());
    const CommitOutput add =
        commit_members(*a1->ctx, group_id, {new_key_package(*b1->ctx, false)}, {}, std::nullopt);
    merge_pending_commit(*a1->ctx, group_id);
    join(*b1, *add.welcome);
  }
  // a1's next `n` application messages, in generation order.
  std::vector<Bytes> messages(std::size_t n) {
    // The messages aren't delivered to b1, so a test can choose which to hand over and in what
    // order. Each holds its own index as text.
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < n; ++i)
      out.push_back(encrypt_message(*a1->ctx, group_id, text_bytes(std::to_string(i))).message);
    return out;
  }
};

TEST(MlsConfiguration, MessagesAtMost1000AheadAnd5Behind) {
  struct Case {
    std::string name;
    std::vector<std::size_t> first;  // generations taken in this order beforehand
    std::size_t generation;
    bool accepted;
  };
  // Distance ahead counts from the next generation expected. At the start that is 0, so 1000 is
  // accepted and 1001 isn't; once 0 is taken it is 1, and 1001 is accepted. Distance behind counts
  // from the newest one taken: after 10, generation 5 can be read and 4 can't. After 10 and 12,
  // generation 6 is six behind and refused, though it was four behind the 10.
  const std::vector<Case> cases = {
      {"1000 ahead", {}, 1000, true},
      {"1001 ahead", {}, 1001, false},
      {"1000 ahead of the next one", {0}, 1001, true},
      {"1 behind", {10}, 9, true},
      {"5 behind", {10}, 5, true},
      {"6 behind", {10}, 4, false},
      {"5 behind, after other late ones", {10, 9, 7}, 5, true},
      {"6 behind the newest, taken later", {10, 12}, 6, false},
      {"in order", {0, 1, 2}, 3, true},
      {"taken already", {3}, 3, false},
  };
  TwoDevices g;
  // Generations 0 to 1001, one more than the largest step allowed from the start.
  const std::vector<Bytes> sent = g.messages(1002);
  const std::string start = dump_state(g.b1->ctx->store());
  for (const auto& c : cases) {
    // Puts b1 back to where it had read nothing, so the cases don't use up each other's keys.
    load_state(g.b1->ctx->store(), start);
    for (auto n : c.first)
      ASSERT_EQ(error_of([&] { process_message(*g.b1->ctx, sent[n], nullptr); }), "")
          << c.name << ": generation " << n;
    const std::string err =
        error_of([&] { process_message(*g.b1->ctx, sent[c.generation], nullptr); });
    if (c.accepted) {
      EXPECT_EQ(err, "") << c.name;
    } else {
      EXPECT_EQ(err.rfind("process: ", 0), 0u) << c.name << ": " << err;
    }
  }
}

// A commit can overtake an application message at the hub: the receiving keys of the last
// three past epochs stay for ten minutes of the corrected clock, through a restart.
TEST(MlsConfiguration, ApplicationMessagesOfTheLastThreeEpochsForTenMinutes) {
  // The message is written in epoch 1, and the number of commits says how many epochs a1 has moved
  // on before reading it.
  struct Case {
    std::string name;
    int commits;
    std::int64_t later;  // seconds after the commits
    bool read;
  };
  // Both limits are tried from either side: three epochs back can be read and four can't, and a
  // key kept for 300 seconds is there while at 600 it is gone.
  const std::vector<Case> cases = {
      {"one epoch back", 1, 0, true},        {"three epochs back", 3, 0, true},
      {"four epochs back", 4, 0, false},     {"five minutes later", 1, 300, true},
      {"ten minutes later", 1, 600, false},
  };
  for (const Case& c : cases) {
    // The case before may have moved the clock, and this group's commits must be made at offset 0
    // for the later time to mean what the table says.
    platform::set_clock_offset(0);
    TwoDevices g;
    const Bytes late = encrypt_message(*g.b1->ctx, group_id, text_bytes("late")).message;
    for (int i = 0; i < c.commits; ++i) {
      const CommitOutput next = commit_members(*g.a1->ctx, group_id, {}, {}, std::nullopt);
      merge_pending_commit(*g.a1->ctx, group_id);
      // b1 follows each commit, which shows that the commits themselves are sound. Its early
      // message is still on the way.
      deliver({g.b1.get()}, next.commit);
    }
    // Moves the corrected clock forward, so ten minutes pass without waiting.
    platform::set_clock_offset(c.later);
    // A restart in between: the store file carries the kept keys.
    g.a1->ctx = std::make_unique<MlsContext>(
        new_context(account_a, g.a1->seed, g.a1->pub, dump_state(g.a1->ctx->store())));
    if (c.read) {
      const MlsIncoming in = process_message(*g.a1->ctx, late, nullptr);
      const auto* app = std::get_if<IncomingApplication>(&in);
      ASSERT_NE(app, nullptr) << c.name;
      EXPECT_EQ(app->plaintext, text_bytes("late")) << c.name;
      EXPECT_EQ(app->sender, g.b1->identity()) << c.name;
    } else {
      EXPECT_EQ(error_of([&] { process_message(*g.a1->ctx, late, nullptr); }).rfind("process: ", 0),
                0u)
          << c.name;
    }
  }
  // The offset doesn't belong to a context, so it is put back for the tests that run after this
  // one.
  platform::set_clock_offset(0);
}

// The sender of a late message is named by the members of its epoch, even when the commit
// that overtook it removed the sender.
TEST(MlsConfiguration, ALateMessagesSenderIsNamedByItsEpoch) {
  TwoDevices g;
  const Bytes late = encrypt_message(*g.b1->ctx, group_id, text_bytes("late")).message;
  // b1 is no longer a member once this is merged, so its name can't come from the current member
  // list.
  commit_members(*g.a1->ctx, group_id, {}, {g.b1->identity()}, std::nullopt);
  merge_pending_commit(*g.a1->ctx, group_id);
  const MlsIncoming in = process_message(*g.a1->ctx, late, nullptr);
  const auto* app = std::get_if<IncomingApplication>(&in);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->sender, g.b1->identity());
}

// Epochs go into JSON files and messages, whose integers stop at 2^53 - 1: a commit that
// would take the group past that is refused and leaves the group as it was.
TEST(MlsConfiguration, NoCommitTakesAGroupPastTheLargestEpochAFileHolds) {
  TwoDevices g;
  // Changes the epoch number in the stored state and writes it back in the library's own format.
  // Going through 2^53 real commits isn't possible.
  const auto move_to = [](MlsStore& store, std::uint64_t epoch) {
    const Bytes key = ::mls::detail::state_key(group_id);
    ::mls::detail::GroupState state = ::mls::detail::decode_state(*store.get(key));
    state.context.epoch = epoch;
    store.put(key, ::mls::detail::encode_state(state).view());
  };
  const auto last = static_cast<std::uint64_t>(json::max_int);
  // Both devices are moved to the same epoch, because b1 takes commits from the epoch it is in
  // itself. One below the limit leaves room for one commit that must still work.
  move_to(g.a1->ctx->store(), last - 1);
  move_to(g.b1->ctx->store(), last - 1);
  const CommitOutput to_last = commit_members(*g.a1->ctx, group_id, {}, {}, std::nullopt);
  merge_pending_commit(*g.a1->ctx, group_id);
  ASSERT_EQ(error_of([&] { process_message(*g.b1->ctx, to_last.commit, nullptr); }), "");
  EXPECT_EQ(group_epoch(*g.b1->ctx, group_id), last);

  // a1 can make this commit; it would lead to 2^53. The refusal tested here is the receiver's.
  const CommitOutput past = commit_members(*g.a1->ctx, group_id, {}, {}, std::nullopt);
  const std::string before = dump_state(g.b1->ctx->store());
  bool called = false;
  EXPECT_EQ(error_of([&] {
              process_message(*g.b1->ctx, past.commit,
                              [&](const IncomingCommit&) { called = true; });
            }),
            "a commit to an epoch this device can't keep");
  // Refused before the callback, so nothing outside the store acts on an epoch that won't be
  // reached.
  EXPECT_FALSE(called);
  EXPECT_EQ(group_epoch(*g.b1->ctx, group_id), last);
  EXPECT_EQ(dump_state(g.b1->ctx->store()), before) << "nothing of it is kept";
}

// The library's stored group state, read through its own format.
std::size_t kept_resumption_keys(MlsStore& store) {
  const auto record = store.get(::mls::detail::state_key(group_id));
  // Recorded as a failure of its own, because the 0 returned below is just what the callers hope
  // for and would hide a missing record.
  if (!record) ADD_FAILURE() << "no stored group";
  return record ? ::mls::detail::decode_state(*record).resumption_psks.size() : 0;
}

TEST(MlsConfiguration, NoResumptionKeysKept) {
  TwoDevices g;
  auto c1 = make_device(account_c);
  // The creator and a joining device get their state in different ways, so both are looked at.
  EXPECT_EQ(kept_resumption_keys(g.a1->ctx->store()), 0u) << "creator";
  EXPECT_EQ(kept_resumption_keys(g.b1->ctx->store()), 0u) << "joined";
  const CommitOutput add =
      commit_members(*g.a1->ctx, group_id, {new_key_package(*c1->ctx, false)}, {}, std::nullopt);
  // A pending commit is stored under its own key and holds the state of the next epoch. Resumption
  // keys there would come into the group with the merge, so it is checked before that.
  const auto pending = g.a1->ctx->store().get(::mls::detail::pending_commit_key(group_id));
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(::mls::detail::decode_next_epoch(*pending).state.resumption_psks.size(), 0u)
      << "pending commit";
  merge_pending_commit(*g.a1->ctx, group_id);
  // b1 reaches the new epoch by processing, a1 by merging and c1 by joining. The loop below covers
  // these three ways.
  deliver({g.b1.get()}, add.commit);
  join(*c1, *add.welcome);
  for (Device* d : {g.a1.get(), g.b1.get(), c1.get()})
    EXPECT_EQ(kept_resumption_keys(d->ctx->store()), 0u) << d->id << " after the commit";
}

// Rewrites the credential of the device's own leaf in its stored group (the current epoch's
// state; the members of kept past epochs are left as they were), as a device that edits its
// own state would: its next path carries the rewritten credential.
void rewrite_own_credential(Device& d, const Bytes& to) {
  const Bytes from = device_credential(d.id, d.pub);
  // The bytes are exchanged in place inside an encoded state. A different length would shift what
  // follows and no longer agree with the lengths stored around it.
  ASSERT_EQ(from.size(), to.size());
  int rewritten = 0;
  // Only the group's current state: what is kept of its past epoch stays as it was.
  const Bytes key = ::mls::detail::state_key(group_id);
  Bytes value = *d.ctx->store().get(key);
  // copy returns the position after the written bytes and the next search starts there, so the
  // replacement itself isn't searched again.
  for (auto at = std::search(value.begin(), value.end(), from.begin(), from.end());
       at != value.end(); at = std::search(at, value.end(), from.begin(), from.end())) {
    at = std::copy(to.begin(), to.end(), at);
    ++rewritten;
  }
  d.ctx->store().put(key, value);
  // Exactly one match is expected, the device's own leaf. None would mean the state wasn't
  // changed, and several that more than the leaf was.
  ASSERT_EQ(rewritten, 1);
}

TEST(MlsGroup, CommitRecordShowsThePathLeaf) {
  TwoDevices g;
  Bytes other_key = g.a1->pub;
  // Flipping one bit gives a key of the same length that isn't a1's.
  other_key[0] ^= 1;
  struct Case {
    std::string name;
    std::optional<Bytes> credential;  // a1's rewritten credential
    std::string error;
    MemberIdentity after;  // a1's leaf after the commit
  };
  // In the second case the key in the credential still is the leaf's key, so the layer accepts it
  // and the record shows the change from one account to another; judging that is left to the
  // callback. In the third the key differs from the leaf's, and the commit is refused before a
  // callback sees it.
  const std::vector<Case> cases = {
      {"an honest path", std::nullopt, "", g.a1->identity()},
      {"another account's identity", device_credential(account_c, g.a1->pub), "",
       MemberIdentity{account_c, g.a1->pub}},
      {"a key that isn't the leaf's",
       device_credential(account_a, other_key),
       "credential device key doesn't match the leaf's signature key",
       {}},
  };
  const std::string a_start = dump_state(g.a1->ctx->store());
  const std::string b_start = dump_state(g.b1->ctx->store());
  for (const auto& c : cases) {
    // Both stores go back to epoch 1, which also undoes the rewritten credential and the commit
    // still pending at a1.
    load_state(g.a1->ctx->store(), a_start);
    load_state(g.b1->ctx->store(), b_start);
    if (c.credential) rewrite_own_credential(*g.a1, *c.credential);
    // A commit without proposals still renews the committer's leaf, and that leaf carries the
    // rewritten credential to b1.
    const CommitOutput out = commit_members(*g.a1->ctx, group_id, {}, {}, std::nullopt);
    // Empty until the callback runs, so a refusal before the callback can be told from one after
    // it.
    std::optional<IncomingCommit> record;
    EXPECT_EQ(error_of([&] {
                process_message(*g.b1->ctx, out.commit,
                                [&](const IncomingCommit& r) { record = r; });
              }),
              c.error)
        << c.name;
    if (!c.error.empty()) {
      EXPECT_FALSE(record.has_value()) << c.name;
      EXPECT_EQ(group_epoch(*g.b1->ctx, group_id), 1u) << c.name;
      continue;
    }
    ASSERT_TRUE(record.has_value()) << c.name;
    EXPECT_EQ(record->sender, account_a) << c.name;
    // Leaf 0 is a1's, as it made the group. The honest path is listed as well, with the same
    // identity before and after, so a callback has to compare the two and not just look for an
    // entry.
    EXPECT_EQ(record->updated, (std::vector{LeafUpdate{0, g.a1->identity(), c.after}})) << c.name;
    // The new member list takes a1's identity from after the commit.
    EXPECT_EQ(members_after_commit(*record), (std::vector{c.after, g.b1->identity()})) << c.name;
  }
}

// ---- Undoing a refused step ---------------------------------------------------------------

TEST(MlsUndo, AnyFailureOfACallbackRestoresTheStore) {
  struct Case {
    std::string name;
    std::function<void()> fail;
  };
  // Exception types from the standard library beside the project's own, since an undo tied to one
  // type would leave the store half changed for the others.
  const std::vector<Case> cases = {
      {"a runtime error", [] { throw std::runtime_error("lookup failed"); }},
      {"memory", [] { throw std::bad_alloc(); }},
      {"a defect", [] { throw Defect("client in use"); }},
      {"a refusal", [] { throw Error::literal("expected an application message"); }},
  };
  for (const auto& c : cases) {
    // New devices for each case, because the first case already moves b1 and c1 into the next
    // epoch.
    TwoDevices g;
    auto c1 = make_device(account_c);
    const CommitOutput add =
        commit_members(*g.a1->ctx, group_id, {new_key_package(*c1->ctx, false)}, {}, std::nullopt);

    const std::string before = dump_state(g.b1->ctx->store());
    // Asks that the failure reaches the caller, without fixing the type it arrives as.
    EXPECT_ANY_THROW(process_message(*g.b1->ctx, add.commit, [&](const IncomingCommit&) {
      c.fail();
    })) << c.name;
    // Compared with == inside EXPECT_TRUE, so a failure doesn't print two long dumps.
    EXPECT_TRUE(dump_state(g.b1->ctx->store()) == before) << c.name << ": commit";
    // Equal dumps aren't the whole test: the same commit must also work afterwards, which needs
    // the keys that the refused attempt had used.
    EXPECT_EQ(error_of([&] { process_message(*g.b1->ctx, add.commit, nullptr); }), "") << c.name;
    EXPECT_EQ(group_epoch(*g.b1->ctx, group_id), 2u) << c.name;

    // c1 has made a key package, so this is its store before joining and not a bare one. The
    // package has to be back after the refusal for the join below to work.
    const std::string empty = dump_state(c1->ctx->store());
    EXPECT_ANY_THROW(join_from_welcome(*c1->ctx, *add.welcome, [&](const IncomingWelcome&) {
      c.fail();
    })) << c.name;
    EXPECT_TRUE(dump_state(c1->ctx->store()) == empty) << c.name << ": Welcome";
    EXPECT_EQ(join(*c1, *add.welcome), group_id) << c.name;
  }
}

}  // namespace
}  // namespace corvane::mls
