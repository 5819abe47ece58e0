/*
 * Exercises the rules a group commit must meet, from hand-built commits handed to
 * check_group_rules up to real MLS commits run through process_commit. The shared fixture serves
 * identity chains from a test server; its main table changes a base commit, derives the extension
 * that should follow with copy_group_record, edits that and compares the verdict. A verdict is
 * accepted, broken or undecided, the last for when an account can't be looked up. The final tests
 * call copy_group_record, prune_used and read_group_picture directly, without the fixture.
 */
#include "core/client/groups/rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>

#include "core/client/groups/approvals.h"
#include "core/client/groups/process.h"
#include "tests/support/chain_server.h"
#include "tests/support/error_of.h"
#include "tests/support/http_stub.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_chain.h"

namespace corvane::client::groups {
namespace {

using json::JsonValue;
using mls::GroupExtension;
using mls::IncomingCommit;
using test::pub;
using test::TestChain;

// Accounts begin at t0 and T lies 100,000 seconds later, nearly 28 hours, so even an entry at T -
// 3601 falls well after the start of its chain.
constexpr std::uint64_t t0 = 1'700'000'000;
// The time of the hub's commit receipt in every case.
constexpr std::uint64_t T = t0 + 100'000;

using test::ChainServer;

// The id is kept beside the chain because peers, member lists and since lists are keyed by it; the
// chain holds the device secrets.
struct Account {
  TestChain chain;
  std::string id;
  std::string handle;
};

Bytes key_bytes(const crypto::Secret& device) {
  const auto key = pub(device);
  return Bytes(key.begin(), key.end());
}

// A member is an account together with one device's public key, so a person with two devices takes
// up two entries in a member list.
mls::MemberIdentity leaf(const Account& a, const crypto::Secret& device) {
  return {a.id, key_bytes(device)};
}

// Undecided is kept apart from broken: it means the facts needed to judge the commit couldn't be
// fetched, not that the commit breaks a rule.
enum class Verdict { accepted, broken, undecided };

struct Outcome {
  Verdict verdict;
  std::string text;
};
Outcome accepted() { return {Verdict::accepted, ""}; }
Outcome broken(std::string text) { return {Verdict::broken, std::move(text)}; }
Outcome undecided(std::string text) { return {Verdict::undecided, std::move(text)}; }

class GroupRules : public ::testing::Test {
 protected:
  // Runs after the members declared below are initialized, so the server and the accounts already
  // exist. The peers entry supplies the handle that messages show, such as @ben.hs1.test.
  GroupRules() {
    for (Account* a : {&ann, &ben, &cat, &dan, &eve, &fay, &gus, &hal, &ivy}) {
      server.serve(a->chain.chain);
      client.peers[a->id] = Peer{a->handle, std::nullopt, PeerState::contact};
    }
  }

  // An account whose laptop came at t0, with whatever else `grow` adds to its chain.
  static Account account(const std::string& name,
                         const std::function<void(TestChain&)>& grow = {}) {
    TestChain chain("hs1.test", name + ".hs1.test", t0);
    if (grow) grow(chain);
    // Read before the chain is moved into the result: a braced list is evaluated left to right, so
    // the chain would be gone by the time the ID was needed.
    const std::string id = chain.state().id;
    return {std::move(chain), id, name + ".hs1.test"};
  }
  static std::function<void(TestChain&)> phone(std::uint64_t added,
                                               std::optional<std::uint64_t> removed = {}) {
    // Captures by copy, because the returned function runs after phone has returned. The laptop
    // signs both entries, and the removal is appended second, as a device must be on the chain
    // before it can come off it.
    return [=](TestChain& c) {
      c.append(c.dev1, {identity::op::add_device(pub(c.dev2), "phone")}, added);
      if (removed) c.append(c.dev1, {identity::op::remove_device(pub(c.dev2))}, *removed);
    };
  }

  // Ann is the admin; Ben and Cat are members. Cat's phone is still in the group though her
  // account dropped it shortly before the commit.
  IncomingCommit group_commit() const {
    IncomingCommit c;
    c.group_id = Bytes(32, 7);
    c.sender = ann.id;
    // Three people with five devices in all, the base that the size cases add to.
    c.members = {leaf(ann, ann.chain.dev1), leaf(ben, ben.chain.dev1), leaf(ben, ben.chain.dev2),
                 leaf(cat, cat.chain.dev1), leaf(cat, cat.chain.dev2)};
    c.previous_extension.kind = "group";
    c.previous_extension.hub = "hub.test";
    c.previous_extension.admins = {ann.id};
    // Ben has been in the group longer than Cat, which decides who takes over when Ann leaves.
    c.previous_extension.since = {{ann.id, 0}, {ben.id, 1}, {cat.id, 2}};
    // A commit made in epoch 7 leads to epoch 8, so a newcomer's since entry must be 8.
    c.epoch = 7;
    return c;
  }

  // Turns the commit into one of the direct chat between Ann and Ben.
  void make_direct(IncomingCommit& c) const {
    // Each person keeps one device here, which leaves Ben's phone free to be added later. Both
    // have been in since epoch 0 and there is no admin.
    c.members = {leaf(ann, ann.chain.dev1), leaf(ben, ben.chain.dev1)};
    c.previous_extension.kind = "direct";
    c.previous_extension.admins = {};
    c.previous_extension.since = {{ann.id, 0}, {ben.id, 0}};
  }

  // Extra people with one device each, or extra devices of Ann, none of which the commit adds.
  static void crowd(IncomingCommit& c, int people, int devices) {
    // Extra people get a since entry so that the list still matches the members. The 3 ranks them
    // behind Ann, Ben and Cat.
    for (int i = 0; i < people; ++i) {
      const std::string id = test::fresh_identity_id();
      c.members.push_back({id, Bytes(32, static_cast<std::uint8_t>(i))});
      c.previous_extension.since[id] = 3;
    }
    for (int i = 0; i < devices; ++i) {
      // The index goes into the first two bytes, low byte first, so the keys stay distinct: index
      // 244 gives F4 00, and 256 would give 00 01.
      Bytes key(32, 0xAA);
      key[0] = static_cast<std::uint8_t>(i);
      key[1] = static_cast<std::uint8_t>(i >> 8);
      c.members.push_back({c.members.front().identity_id, key});
    }
  }

  // An approval of adding `who`, made by `by` with `signer`.
  JsonValue approval(const Account& by, const crypto::Secret& signer, const std::string& who,
                     std::uint64_t exp = T + 3600) const {
    // Names the group ID from group_commit and the fixture's request, so request_key is the key
    // under which a commit has to mark this approval used.
    return signed_::to_value(sign_approval({Bytes(32, 7), request, who, by.id, 7, exp}, signer));
  }
  std::string request_key() const { return json::base64url(request); }

  // Turns the ways check_group_rules can end into an Outcome: a normal return, an Undecided or
  // another Error. The commit time passed in is T, so cases about time move the chain entries and
  // expiries around it instead.
  Outcome judge(const IncomingCommit& c) {
    try {
      check_group_rules(client, T, c);
    } catch (const Undecided& e) {
      return undecided(e.message());
    } catch (const Error& e) {
      EXPECT_TRUE(e.is_composed()) << "a broken rule must read as a refusal: " << e.message();
      return broken(e.message());
    }
    return accepted();
  }

  // The order of these members matters: the client takes the directory's path and the server's
  // URL, so both must be constructed before it, and they are destroyed after it.
  ChainServer server;
  test::TempDir dir;
  Client client = test::offline_client(dir.path(), "me.hs1.test", server.url());
  Account ann = account("ann"), ben = account("ben", phone(t0 + 10)),
          cat = account("cat", phone(t0 + 10, T - 100)), dan = account("dan"), eve = account("eve");
  // Phones added or removed around the commit time.
  Account fay = account("fay", phone(T + 1800)), gus = account("gus", phone(T + 1801)),
          hal = account("hal", phone(t0 + 10, T - 3600)),
          ivy = account("ivy", phone(t0 + 10, T - 3601));
  Bytes request = Bytes(16, 0x42);
};

TEST_F(GroupRules, CommitsAgainstTheRules) {
  using Change = std::function<void(IncomingCommit&)>;
  using Edit = std::function<void(GroupExtension&)>;
  // Has no chain on the server and no peers entry, so looking it up must fail.
  const std::string ghost = test::fresh_identity_id();
  const Change by_ben = [&](IncomingCommit& c) { c.sender = ben.id; };
  const Change ben_adds_dan = [&](IncomingCommit& c) {
    c.sender = ben.id;
    c.added = {leaf(dan, dan.chain.dev1)};
  };
  // The mark's key is the approval's request and its value is the approval's own expiry, T + 3600.
  const Edit approved_by_ann = [&](GroupExtension& n) {
    n.approval = approval(ann, ann.chain.dev1, dan.id);
    n.used[request_key()] = T + 3600;
  };
  const std::string not_a_device_of =
      "a commit added a device that isn't @{}'s, or was "
      "removed from the account";
  const std::string over = "a commit went over 25 people or 250 devices";
  const std::string since_wrong = "a commit's member list (since) doesn't match who's in the group";
  const std::string not_admin = "only an admin can change who's an admin";
  const std::string not_marked = "the approval wasn't marked used";
  const std::string without_add = "an approval used without an Add";

  // An empty change leaves the commit as group_commit built it, sent by Ann. An empty edit leaves
  // the extension exactly as the rules expect it.
  struct Case {
    std::string name;
    Change change;  // the commit's sender and membership, and the group before it
    Edit edit;      // applied to the extension the rules expect, giving the commit's
    Outcome outcome;
  };
  // The time cases come in pairs one second apart. A device may join its account up to 1800
  // seconds after T, so Fay's phone at T + 1800 passes and Gus's at T + 1801 fails. A removed
  // device still counts for 3600 seconds, so Hal's at T - 3600 passes and Ivy's at T - 3601 fails.
  const std::vector<Case> cases = {
      // Added devices, with the window around the commit time.
      {"the admin adds a person",
       [&](auto& c) { c.added = {leaf(dan, dan.chain.dev1)}; },
       {},
       accepted()},
      {"a device the account never had",
       [&](auto& c) { c.added = {leaf(dan, dan.chain.stranger)}; },
       {},
       broken(fill(not_a_device_of, {"dan.hs1.test"}))},
      {"a device key of the wrong length",
       [&](auto& c) {
         // A 31-byte key can't match a device, and it draws the same refusal as an unknown device,
         // not an error of its own.
         c.added = {{dan.id, Bytes(31, 1)}};
       },
       {},
       broken(fill(not_a_device_of, {"dan.hs1.test"}))},
      {"a device added 30 minutes after the commit",
       [&](auto& c) { c.added = {leaf(fay, fay.chain.dev2)}; },
       {},
       accepted()},
      {"a device added 30 minutes and a second after",
       [&](auto& c) { c.added = {leaf(gus, gus.chain.dev2)}; },
       {},
       broken(fill(not_a_device_of, {"gus.hs1.test"}))},
      {"a device removed an hour before the commit",
       [&](auto& c) { c.added = {leaf(hal, hal.chain.dev2)}; },
       {},
       accepted()},
      {"a device removed an hour and a second before",
       [&](auto& c) { c.added = {leaf(ivy, ivy.chain.dev2)}; },
       {},
       broken(fill(not_a_device_of, {"ivy.hs1.test"}))},
      {"a device of an account nobody serves",
       [&](auto& c) {
         // Without the account's chain, a good device can't be told from a bad one, so the verdict
         // stays open. No handle is known either, so the ID fills both places in the message.
         c.added = {{ghost, Bytes(32, 1)}};
       },
       {},
       undecided(
           fill("couldn't find @{}'s homeserver: couldn't find {}'s account", {ghost, ghost}))},

      // Kind and link.
      {"a commit turns the group into a direct chat",
       {},
       [&](auto& n) { n.kind = "direct"; },
       broken("a commit changed the group's kind or link")},
      {"a commit makes the group a re-creation",
       {},
       [&](auto& n) { n.replaces = Bytes(32, 9); },
       broken("a commit changed the group's kind or link")},

      // Direct chats.
      {"a direct chat moves its hub", [&](auto& c) { make_direct(c); },
       [&](auto& n) { n.hub = "hub2.test"; }, accepted()},
      {"a direct chat gets a second device of a person",
       [&](auto& c) {
         // Ben is already in the chat, so his phone adds no third person, and no approval is asked
         // for although there is no admin.
         make_direct(c);
         c.sender = ben.id;
         c.added = {leaf(ben, ben.chain.dev2)};
       },
       {},
       accepted()},
      {"a direct chat gets an admin", [&](auto& c) { make_direct(c); },
       [&](auto& n) { n.admins = {ann.id}; }, broken("a commit changed a direct chat's settings")},
      {"a direct chat marks an approval used", [&](auto& c) { make_direct(c); },
       [&](auto& n) { n.used["x"] = T; }, broken("a commit changed a direct chat's settings")},
      {"a direct chat gets a third person",
       [&](auto& c) {
         make_direct(c);
         c.added = {leaf(dan, dan.chain.dev1)};
       },
       {},
       broken("a commit added a third person to a direct chat")},

      // Size.
      {"25 people after the commit",
       [&](auto& c) {
         // The 3 people in the group, 21 extra and Dan make 25, the limit. The next case's 22
         // extra make 26.
         crowd(c, 21, 0);
         c.added = {leaf(dan, dan.chain.dev1)};
       },
       {},
       accepted()},
      {"26 people after the commit",
       [&](auto& c) {
         crowd(c, 22, 0);
         c.added = {leaf(dan, dan.chain.dev1)};
       },
       {},
       broken(over)},
      {"250 devices after the commit",
       [&](auto& c) {
         // The 5 devices in the group, 244 extra and Dan's laptop make 250, the limit; 245 extra
         // make 251. The extra devices are Ann's, so the number of people stays at 4.
         crowd(c, 0, 244);
         c.added = {leaf(dan, dan.chain.dev1)};
       },
       {},
       accepted()},
      {"251 devices after the commit",
       [&](auto& c) {
         crowd(c, 0, 245);
         c.added = {leaf(dan, dan.chain.dev1)};
       },
       {},
       broken(over)},

      // Removals.
      {"the admin removes a person",
       [&](auto& c) {
         // An entry names the person removed, who asked for the removal, and the device's key. Cat
         // has to lose both devices before her since entry goes.
         c.removed = {{cat.id, ann.id, key_bytes(cat.chain.dev1)},
                      {cat.id, ann.id, key_bytes(cat.chain.dev2)}};
       },
       {},
       accepted()},
      {"a member removes their own device",
       [&](auto& c) {
         c.sender = ben.id;
         c.removed = {{ben.id, ben.id, key_bytes(ben.chain.dev2)}};
       },
       {},
       accepted()},
      {"a member commits another person's leave",
       [&](auto& c) {
         // The asker in both entries is Cat herself and Ben merely commits her request, so he
         // needs no admin rights.
         c.sender = ben.id;
         c.removed = {{cat.id, cat.id, key_bytes(cat.chain.dev1)},
                      {cat.id, cat.id, key_bytes(cat.chain.dev2)}};
       },
       {},
       accepted()},
      {"a member removes a device its account already dropped",
       [&](auto& c) {
         // Cat's account dropped the phone at T - 100, so Ben may clear it out without being an
         // admin. Her laptop in the next case is still current, and there he may not.
         c.sender = ben.id;
         c.removed = {{cat.id, ben.id, key_bytes(cat.chain.dev2)}};
       },
       {},
       accepted()},
      {"a member removes another person's current device",
       [&](auto& c) {
         c.sender = ben.id;
         c.removed = {{cat.id, ben.id, key_bytes(cat.chain.dev1)}};
       },
       {},
       broken("@ben.hs1.test removed someone without being an admin")},
      {"a member removes a device of an account nobody serves",
       [&](auto& c) {
         c.sender = ben.id;
         // The ghost is made a full member first, with a since entry, so the removal fits the
         // group and the one open question is whether the account has dropped the device.
         c.members.push_back({ghost, Bytes(32, 1)});
         c.previous_extension.since[ghost] = 3;
         c.removed = {{ghost, ben.id, Bytes(32, 1)}};
       },
       {},
       undecided(
           fill("couldn't find @{}'s homeserver: couldn't find {}'s account", {ghost, ghost}))},

      // The member list.
      {"a newcomer keeps a since of the epoch after the commit's",
       [&](auto& c) { c.added = {leaf(dan, dan.chain.dev1)}; },
       [&](auto& n) { n.since[dan.id] = 9; }, broken(since_wrong)},
      {"a leaver keeps a since entry",
       [&](auto& c) {
         // With both devices gone, copy_group_record takes Cat out of since, and the edit below
         // puts her old entry of 2 back.
         c.removed = {{cat.id, cat.id, key_bytes(cat.chain.dev1)},
                      {cat.id, cat.id, key_bytes(cat.chain.dev2)}};
       },
       [&](auto& n) { n.since[cat.id] = 2; }, broken(since_wrong)},

      // Admins.
      {"the admin names a second admin",
       {},
       [&](auto& n) { n.admins.push_back(ben.id); },
       accepted()},
      {"the admin names someone outside the group",
       {},
       [&](auto& n) { n.admins.push_back(dan.id); },
       broken("a commit left the group's admins wrong")},
      {"the admin leaves no admin",
       {},
       [&](auto& n) { n.admins.clear(); },
       broken("a commit left the group's admins wrong")},
      {"a member makes themself admin", by_ben, [&](auto& n) { n.admins.push_back(ben.id); },
       broken(not_admin)},
      {"the last admin leaves in a member's commit: the longest-standing member takes over",
       [&](auto& c) {
         // Cat commits the leave Ann asked for. With Ann gone, Ben's since of 1 comes before Cat's
         // 2, so copy_group_record names Ben, and a commit that carries just that is no change of
         // admins by Cat.
         c.sender = cat.id;
         c.removed = {{ann.id, ann.id, key_bytes(ann.chain.dev1)}};
       },
       {},
       accepted()},
      {"the last admin leaves and the member's commit names someone else",
       [&](auto& c) {
         // The same leave, but Cat puts herself in Ben's place, which counts as changing the
         // admins without being one.
         c.sender = cat.id;
         c.removed = {{ann.id, ann.id, key_bytes(ann.chain.dev1)}};
       },
       [&](auto& n) { n.admins = {cat.id}; }, broken(not_admin)},

      // The hub.
      {"the admin moves the group", {}, [&](auto& n) { n.hub = "hub2.test"; }, accepted()},
      {"a member moves the group", by_ben, [&](auto& n) { n.hub = "hub2.test"; },
       broken("only an admin can move the group")},

      // Used approvals.
      {"a commit drops a used approval expiring at the commit time",
       [&](auto& c) { c.previous_extension.used["x"] = T; }, [&](auto& n) { n.used.clear(); },
       broken("a commit dropped an add approval that hadn't expired")},
      {"a commit drops a used approval that expired a second before",
       [&](auto& c) { c.previous_extension.used["x"] = T - 1; }, [&](auto& n) { n.used.clear(); },
       accepted()},

      // Adds by a member who isn't an admin.
      {"a member adds a person with an admin's approval", ben_adds_dan, approved_by_ann,
       accepted()},
      {"the approval isn't marked used", ben_adds_dan,
       [&](auto& n) { n.approval = approval(ann, ann.chain.dev1, dan.id); }, broken(not_marked)},
      {"the approval is marked used under another request", ben_adds_dan,
       [&](auto& n) {
         // The approval carries the fixture's request, so a mark under another key leaves it
         // unmarked, even with the right expiry.
         n.approval = approval(ann, ann.chain.dev1, dan.id);
         n.used["AAAA"] = T + 3600;
       },
       broken(not_marked)},
      {"a second request is marked used as well", ben_adds_dan,
       [&](auto& n) {
         // The right mark is there, but the commit may not bring a second new one beside it.
         approved_by_ann(n);
         n.used["AAAA"] = T + 3600;
       },
       broken(not_marked)},
      {"a member adds a person without an approval",
       ben_adds_dan,
       {},
       broken("@ben.hs1.test added @dan.hs1.test without an admin's approval")},
      {"a member adds a person with the approval an earlier commit carried",
       [&](auto& c) {
         // The earlier approval, for Eve, comes along when the extension is copied. An approval
         // that hasn't changed doesn't count as one brought for this commit.
         ben_adds_dan(c);
         c.previous_extension.approval = approval(ann, ann.chain.dev1, eve.id);
       },
       {},
       broken("@ben.hs1.test added @dan.hs1.test without an admin's approval")},
      {"a member adds two people",
       [&](auto& c) {
         // Ann's approval for Dan is valid and marked, yet the commit is refused for the number of
         // people it adds.
         ben_adds_dan(c);
         c.added.push_back(leaf(eve, eve.chain.dev1));
       },
       approved_by_ann, broken("a member who isn't an admin can add one person at a time")},
      {"a member's commit carries the earlier approval on, adding nobody",
       [&](auto& c) {
         // Both the approval and its mark were in the group before, so carrying them on is no new
         // use. The next two cases each bring one of the two anew and are refused.
         c.sender = ben.id;
         c.previous_extension.approval = approval(ann, ann.chain.dev1, dan.id);
         c.previous_extension.used[request_key()] = T + 3600;
       },
       {},
       accepted()},
      {"a member's commit brings a new approval, adding nobody", by_ben,
       [&](auto& n) { n.approval = approval(ann, ann.chain.dev1, dan.id); }, broken(without_add)},
      {"a member's commit marks a request used, adding nobody", by_ben,
       [&](auto& n) { n.used[request_key()] = T + 3600; }, broken(without_add)},
      {"a malformed approval", ben_adds_dan,
       [&](auto& n) {
         // A plain text stands where a signed object belongs. The reason found while reading it is
         // passed on after the colon.
         n.approval = JsonValue("approved");
         n.used[request_key()] = T + 3600;
       },
       broken("a malformed approval: signed: not an object")},
      {"an expired approval", ben_adds_dan,
       [&](auto& n) {
         // The approval ran out one second before T. Its mark carries the same T - 1, so the
         // expiry is the one thing wrong.
         n.approval = approval(ann, ann.chain.dev1, dan.id, T - 1);
         n.used[request_key()] = T - 1;
       },
       broken("the approval expired")},
      {"an approval used before",
       [&](auto& c) {
         // The mark sits in the old extension and is copied into the new one, so it is present;
         // the refusal comes because it was there before this commit.
         ben_adds_dan(c);
         c.previous_extension.used[request_key()] = T + 3600;
       },
       [&](auto& n) { n.approval = approval(ann, ann.chain.dev1, dan.id); },
       broken("that approval was already used")},
      {"an approval for another person", ben_adds_dan,
       [&](auto& n) {
         // Swaps in an approval that names Eve. The mark set the line before still fits, because
         // both approvals carry the same request.
         approved_by_ann(n);
         n.approval = approval(ann, ann.chain.dev1, eve.id);
       },
       broken("the approval is for a different group or person")},
      {"an approval by a member who isn't an admin", ben_adds_dan,
       [&](auto& n) {
         // Cat signs with her own current laptop, so the refusal rests on her not being an admin.
         approved_by_ann(n);
         n.approval = approval(cat, cat.chain.dev1, dan.id);
       },
       broken("@cat.hs1.test isn't an admin")},
      // The commit makes Ben admin as the last admin leaves; his own approval still counts
      // for nothing, since he wasn't an admin when the commit began.
      {"an approval by whom the commit itself makes admin",
       [&](auto& c) {
         ben_adds_dan(c);
         c.removed = {{ann.id, ann.id, key_bytes(ann.chain.dev1)}};
       },
       [&](auto& n) {
         n.approval = approval(ben, ben.chain.dev1, dan.id);
         n.used[request_key()] = T + 3600;
       },
       broken("@ben.hs1.test isn't an admin")},
  };

  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    IncomingCommit c = group_commit();
    if (k.change) k.change(c);
    // These are sets of people, not devices: when Ben loses just his phone he is in both, and his
    // since entry stays.
    std::set<std::string> before, after;
    for (const auto& m : c.members) before.insert(m.identity_id);
    for (const auto& m : mls::members_after_commit(c)) after.insert(m.identity_id);
    // Has to come after the change and before the edit. It derives the expected extension from the
    // final membership, and the edit then departs from it; in the other order the edit would be
    // overwritten.
    c.next_extension = copy_group_record(c.previous_extension, before, after, c.epoch);
    if (k.edit) k.edit(c.next_extension);
    const Outcome got = judge(c);
    EXPECT_EQ(got.verdict, k.outcome.verdict) << got.text;
    EXPECT_EQ(got.text, k.outcome.text);
  }
}

TEST_F(GroupRules, DeviceChecksUseChainsFetchedSinceTheCommitTime) {
  // Dan's phone joined his account after this device last stored his chain.
  Account late = account("dan2");
  // The copy grows while late.chain keeps the older state. The server gets the longer version and
  // the client the shorter, so the verdict shows which of them was used.
  TestChain grown = late.chain;
  grown.append(grown.dev1, {identity::op::add_device(pub(grown.dev2), "phone")}, T - 50);
  server.serve(grown.chain);
  client.peers[late.id] = Peer{late.handle, std::nullopt, PeerState::contact};
  IncomingCommit c = group_commit();
  c.added = {leaf(late, grown.dev2)};
  c.next_extension = c.previous_extension;
  // The commit's epoch 7 plus one, written by hand because this test doesn't call
  // copy_group_record.
  c.next_extension.since[late.id] = 8;

  // A copy stored after the commit's second is taken as it is.
  client.chains[late.id] = late.chain.chain;
  // device_cache holds the second at which the chain in client.chains was stored. With T + 1 the
  // phone is refused although the server's chain has it.
  client.device_cache[late.id] = T + 1;
  EXPECT_EQ(judge(c).text, fill("a commit added a device that isn't @{}'s, or was removed from "
                                "the account",
                                {"dan2.hs1.test"}));
  // One stored before it is fetched again.
  client.device_cache[late.id] = T - 1;
  EXPECT_EQ(judge(c).verdict, Verdict::accepted);
  // The fetched chain has to replace the stored one, not just serve for this verdict.
  EXPECT_EQ(client.chains.at(late.id), grown.chain);
}

// Times are whole seconds: a copy stored in the commit's own second may have been fetched just
// before the entry that added the device, so a device it lacks is looked up once more. One it
// has needs no second look.
TEST_F(GroupRules, ACopyOfTheCommitsOwnSecondIsAskedAgainForADeviceItLacks) {
  Account late = account("dan3");
  TestChain grown = late.chain;
  grown.append(grown.dev1, {identity::op::add_device(pub(grown.dev2), "phone")}, T);
  server.serve(grown.chain);
  client.peers[late.id] = Peer{late.handle, std::nullopt, PeerState::contact};
  IncomingCommit c = group_commit();
  c.added = {leaf(late, grown.dev2)};
  c.next_extension = c.previous_extension;
  c.next_extension.since[late.id] = 8;

  client.chains[late.id] = late.chain.chain;
  client.device_cache[late.id] = T;
  EXPECT_EQ(judge(c).verdict, Verdict::accepted);
  EXPECT_EQ(client.chains.at(late.id), grown.chain);

  // With the grown copy stored in that second, the server isn't asked: it now serves a chain
  // without the phone, and the commit is still judged on the stored copy.
  server.serve(late.chain.chain);
  // Pins the stamp to T again, whatever the fetch above left there, so that the copy once more
  // belongs to the commit's own second.
  client.device_cache[late.id] = T;
  EXPECT_EQ(judge(c).verdict, Verdict::accepted);
  EXPECT_EQ(client.chains.at(late.id), grown.chain);
}

// A real group of this device (admin-free), Ann (the admin), Eve, and Ivy's phone, which her
// account dropped more than an hour before the commit time. Commits go through the client's
// commit processing, as the hub would deliver them.
class LeafUpdates : public GroupRules {
 protected:
  // Points into the fixture's accounts, which are base class members and so outlive it. The ctx is
  // the device's own MLS state, separate from the client's.
  struct Member {
    const Account* account;
    const crypto::Secret* device;
    std::unique_ptr<mls::MlsContext> ctx;
  };

  LeafUpdates() {
    for (Member* m : {&ann_leaf, &eve_leaf, &ivy_phone}) {
      const Bytes key = key_bytes(*m->device);
      m->ctx = std::make_unique<mls::MlsContext>(mls::new_context(m->account->id, *m->device, key));
    }
    GroupExtension ext;
    ext.kind = "group";
    ext.hub = "hub.test";
    ext.admins = {ann.id};
    // Names the three people before they are added. The commit below passes no new extension, so
    // this list stays in force after it.
    ext.since = {{client.id, 0}, {ann.id, 0}, {eve.id, 0}, {ivy.id, 0}};
    // The group is built with mls calls alone: check_group_rules would refuse to add Ivy's phone,
    // which her account dropped at T - 3601.
    mls::create_group(client.mls, group_id, ext);
    const auto added = mls::commit_members(
        client.mls, group_id,
        {mls::new_key_package(*ann_leaf.ctx, false), mls::new_key_package(*eve_leaf.ctx, false),
         mls::new_key_package(*ivy_phone.ctx, false)},
        {}, std::nullopt);
    // Moves the client from epoch 0 to 1, the epoch that the welcome lets the others join, so that
    // their commits fit the client's state.
    mls::merge_pending_commit(client.mls, group_id);
    for (Member* m : {&ann_leaf, &eve_leaf, &ivy_phone})
      mls::join_from_welcome(*m->ctx, *added.welcome, nullptr);
    // The chat record is where a refused commit shows up, as the text in frozen.
    Chat chat;
    chat.kind = ChatKind::group;
    chat.group = group_id;
    client.chats[chat_key] = chat;
  }

  // Rewrites the credential of `m`'s own leaf in its stored group to name `id`, as a device
  // that edits its own state would: its next path carries the changed credential.
  static void claim_identity(Member& m, const std::string& id) {
    const Bytes key = key_bytes(*m.device);
    const Bytes from = mls::device_credential(m.account->id, key);
    const Bytes to = mls::device_credential(id, key);
    // The bytes are swapped in place inside a larger stored value, so a credential of another
    // length would break the encoding around it.
    ASSERT_EQ(from.size(), to.size());
    int rewritten = 0;
    for (auto [k, value] : m.ctx->store().entries()) {
      for (auto at = std::search(value.begin(), value.end(), from.begin(), from.end());
           at != value.end(); at = std::search(at, value.end(), from.begin(), from.end())) {
        // std::copy returns the position after the bytes it wrote, so the search goes on from
        // there and can't match its own output.
        at = std::copy(to.begin(), to.end(), at);
        ++rewritten;
      }
      // The value is a copy of the stored entry, so the edit takes effect with this put.
      m.ctx->store().put(k, value);
    }
    // One hit shows that the credential was found and that no second place was changed along with
    // it.
    ASSERT_EQ(rewritten, 1);
  }

  // Declared ahead of chat_key, whose initializer reads it.
  const Bytes group_id = Bytes(32, 9);
  const ChatKey chat_key = "g:" + json::base64url(group_id);
  Member ann_leaf{&ann, &ann.chain.dev1, nullptr};
  Member eve_leaf{&eve, &eve.chain.dev1, nullptr};
  Member ivy_phone{&ivy, &ivy.chain.dev2, nullptr};
};

// A refusal doesn't surface as an error: process_commit returns normally and the reason ends up in
// the chat's frozen text. An accepted commit leaves frozen empty and moves the group to the next
// epoch.
TEST_F(LeafUpdates, APathLeafKeepsItsAccountAndDevice) {
  const std::string claims = "a commit made a device of @eve.hs1.test claim to be @ann.hs1.test's";
  const std::string dropped =
      "a commit updated a device that isn't @ivy.hs1.test's, or was removed from the account";
  struct Case {
    std::string name;
    // A function, not ready bytes, because making a commit changes the member's own store and has
    // to happen after the loop has saved it.
    std::function<Bytes()> commit;
    std::string frozen;  // "" when the commit is applied
  };
  const std::vector<Case> cases = {
      {"Eve's path names Ann, the admin",
       [&] {
         claim_identity(eve_leaf, ann.id);
         return mls::commit_members(*eve_leaf.ctx, group_id, {}, {}, std::nullopt).commit;
       },
       claims},
      {"Ivy's dropped phone updates its leaf",
       [&] { return mls::commit_members(*ivy_phone.ctx, group_id, {}, {}, std::nullopt).commit; },
       dropped},
      {"Eve updates her own leaf",
       [&] { return mls::commit_members(*eve_leaf.ctx, group_id, {}, {}, std::nullopt).commit; },
       ""},
      {"Eve takes out Ivy's dropped phone",
       [&] {
         // Eve isn't an admin, but she may remove the phone because Ivy's account dropped it. It
         // was Ivy's one device in the group, so the commit also has to take her out of since.
         GroupExtension next = mls::group_extension(*eve_leaf.ctx, group_id);
         next.since.erase(ivy.id);
         return mls::commit_members(*eve_leaf.ctx, group_id, {}, {leaf(ivy, ivy.chain.dev2)}, next)
             .commit;
       },
       ""},
  };
  // The loop goes back to these snapshots after a case, so all four commits start from the same
  // group in epoch 1.
  const std::string store = mls::dump_state(client.mls.store());
  const Chat chat = client.chats.at(chat_key);
  const auto members = mls::group_members(client.mls, group_id);
  for (const auto& c : cases) {
    // Saved before c.commit() runs, since that changes the committer's store and, in the first
    // case, rewrites its credential too.
    std::map<Member*, std::string> theirs;
    for (Member* m : {&ann_leaf, &eve_leaf, &ivy_phone})
      theirs[m] = mls::dump_state(m->ctx->store());
    const Bytes commit = c.commit();
    std::vector<ClientEvent> events;
    EXPECT_EQ(test::error_of([&] { process_commit(client, group_id, commit, T, events); }), "")
        << c.name;
    EXPECT_EQ(client.chats.at(chat_key).frozen, c.frozen) << c.name;
    if (c.frozen.empty()) {
      // The fixture's own commit brought the group to epoch 1, and the commit applied here adds
      // one.
      EXPECT_EQ(mls::group_epoch(client.mls, group_id), 2u) << c.name;
    } else {
      // Refused before anything was applied: the store is as it was.
      EXPECT_TRUE(mls::dump_state(client.mls.store()) == store) << c.name;
      EXPECT_EQ(mls::group_members(client.mls, group_id), members) << c.name;
    }
    // The client's store, the chat and the members' stores go back together. If one were left, the
    // next commit would meet a group in another epoch or a chat that is still frozen.
    load_state(client.mls.store(), store);
    client.chats[chat_key] = chat;
    for (auto& [m, text] : theirs) load_state(m->ctx->store(), text);
  }
}

// Gives copy_group_record the people before and after a commit made in epoch 7. Those who stay
// keep their since, newcomers get 8, and leavers drop out of both lists. If no admin is left, the
// member with the lowest since takes over: between b with 3 and d with 8, that is b.
TEST(NextExtension, FollowsTheMembership) {
  const std::string a = "qd:aaaa", b = "qd:bbbb", c = "qd:cccc", d = "qd:dddd";
  GroupExtension current;
  current.kind = "group";
  current.hub = "hub.test";
  // Not in ID order, so the comparison also fails if the admins come back sorted.
  current.admins = {c, a};
  current.since = {{a, 0}, {b, 3}, {c, 3}};
  current.replaces = Bytes(32, 5);
  current.used = {{"req", 99}};
  current.approval = JsonValue("kept");
  struct Case {
    std::string name;
    // With "direct" the two sets have no effect: even when d is the one person left, since still
    // lists a, b and c, and the admins stay.
    std::string kind;
    // Who counts as a newcomer is read from before, not from since. In the rejoin case b still has
    // an old entry of 3 but isn't in before, and so gets 8.
    std::set<std::string> before, after;
    std::vector<std::string> admins;
    std::map<std::string, std::uint64_t> since;
  } cases[] = {
      {"nobody changes", "group", {a, b, c}, {a, b, c}, {c, a}, {{a, 0}, {b, 3}, {c, 3}}},
      {"a newcomer is a member from the next epoch",
       "group",
       {a, b, c},
       {a, b, c, d},
       {c, a},
       {{a, 0}, {b, 3}, {c, 3}, {d, 8}}},
      {"a leaver drops out of since and admins", "group", {a, b, c}, {a, b}, {a}, {{a, 0}, {b, 3}}},
      {"the last admins leave: the longest-standing member takes over",
       "group",
       {a, b, c},
       {b, d},
       {b},
       {{b, 3}, {d, 8}}},
      {"someone who rejoins gets a new since",
       "group",
       {a, c},
       {a, b, c},
       {c, a},
       {{a, 0}, {b, 8}, {c, 3}}},
      {"everyone leaves", "group", {a, b, c}, {}, {}, {}},
      {"a direct chat is copied as it is",
       "direct",
       {a, b, c},
       {d},
       {c, a},
       {{a, 0}, {b, 3}, {c, 3}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    GroupExtension from = current;
    from.kind = k.kind;
    const GroupExtension next = copy_group_record(from, k.before, k.after, 7);
    EXPECT_EQ(next.admins, k.admins);
    EXPECT_EQ(next.since, k.since);
    EXPECT_EQ(next.kind, k.kind);
    EXPECT_EQ(next.hub, current.hub);
    EXPECT_EQ(next.replaces, current.replaces);
    EXPECT_EQ(next.used, current.used);
    EXPECT_EQ(next.approval, current.approval);
  }

  // Among equal epochs the smaller identity ID takes over.
  GroupExtension tie = current;
  // Once a is gone, b and c both stand at 3, and qd:bbbb sorts ahead of qd:cccc.
  tie.admins = {a};
  EXPECT_EQ(copy_group_record(tie, {a, b, c}, {c, b}, 7).admins, std::vector{b});
  // Someone without a since entry ranks after every epoch.
  GroupExtension unranked = current;
  // Here a has the smaller ID but no since entry, so c wins even with 40. An admin is named
  // although nobody left, because the group had none.
  unranked.admins = {};
  unranked.since = {{c, 40}};
  EXPECT_EQ(copy_group_record(unranked, {a, c}, {a, c}, 7).admins, std::vector{c});
}

// At 4600 the entry for 1000 is exactly 3600 seconds past its expiry and goes, while 1001 has a
// second left. A commit may drop a mark once its expiry lies before the hub's receipt time, so the
// extra hour keeps a committer within that rule even if its clock runs ahead of the hub's by less
// than an hour.
TEST(UsedApprovals, StayAnHourPastTheirExpiry) {
  GroupExtension ext;
  ext.used = {{"expired an hour ago", 1000}, {"expired 59:59 ago", 1001}, {"later", 9000}};
  prune_used(ext, 4600);
  EXPECT_EQ(ext.used,
            (std::map<std::string, std::uint64_t>{{"expired 59:59 ago", 1001}, {"later", 9000}}));

  // The clock form reads the corrected time: entries from long ago go, future ones stay.
  ext.used = {{"old", 1000}, {"future", 4'000'000'000}};
  prune_used(ext);
  EXPECT_EQ(ext.used, (std::map<std::string, std::uint64_t>{{"future", 4'000'000'000}}));
}

TEST(GroupPicture, ReadFromGroupMeta) {
  // With nullopt the avatar key is left out, while JsonValue() sets it to null. The two must stay
  // distinct: the first means no change and the second removes the picture.
  auto content = [](std::optional<JsonValue> avatar) {
    JsonValue c = JsonValue::object();
    c.set("name", "Team");
    if (avatar) c.set("avatar", *avatar);
    return c;
  };
  // Takes mime as a JsonValue, not as text, so that a case can put a number in its place.
  auto picture = [](JsonValue mime, JsonValue data) {
    JsonValue p = JsonValue::object();
    p.set("mime", std::move(mime));
    p.set("data", std::move(data));
    return p;
  };
  // The same four bytes also pass under image/gif, so the type is taken from mime without being
  // compared with the data.
  const Bytes png = {0x89, 'P', 'N', 'G'};
  // The limit of 256 KiB is 256 * 1024 = 262,144 bytes and is itself allowed; 262,145 fails. Empty
  // data fails with the same message. The mime has to match in lower case, so IMAGE/PNG is refused
  // like an unknown type.
  struct Case {
    std::string name;
    JsonValue content;
    std::optional<PictureChange> change;  // none: fails with `error`
    std::string error;
  } cases[] = {
      {"no avatar", content(std::nullopt), PictureUnchanged{}, ""},
      {"content that isn't an object", JsonValue("x"), PictureUnchanged{}, ""},
      {"avatar null", content(JsonValue()), PictureRemoved{}, ""},
      {"a PNG", content(picture("image/png", JsonValue::bytes(png))),
       GroupPicture{"image/png", png}, ""},
      {"data as base64url text", content(picture("image/gif", json::base64url(png))),
       GroupPicture{"image/gif", png}, ""},
      {"the largest picture", content(picture("image/webp", JsonValue::bytes(Bytes(262'144, 1)))),
       GroupPicture{"image/webp", Bytes(262'144, 1)}, ""},
      {"avatar isn't an object", content(JsonValue("image/png")), std::nullopt,
       "missing text field \"mime\""},
      {"mime isn't text", content(picture(3, JsonValue::bytes(png))), std::nullopt,
       "missing text field \"mime\""},
      {"no data", content(picture("image/png", JsonValue())), std::nullopt,
       "missing byte field \"data\""},
      {"an SVG", content(picture("image/svg+xml", JsonValue::bytes(png))), std::nullopt,
       "a group picture is a PNG, JPEG, WebP, or GIF"},
      {"a mime in capitals", content(picture("IMAGE/PNG", JsonValue::bytes(png))), std::nullopt,
       "a group picture is a PNG, JPEG, WebP, or GIF"},
      {"empty data", content(picture("image/jpeg", JsonValue::bytes(Bytes{}))), std::nullopt,
       "a group picture is at most 256 KiB"},
      {"a byte too large", content(picture("image/jpeg", JsonValue::bytes(Bytes(262'145, 1)))),
       std::nullopt, "a group picture is at most 256 KiB"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Both ways out check change. A return where an error was expected stops at the ASSERT, before
    // *k.change is read, and a throw where a result was expected fails in the catch.
    try {
      const PictureChange got = read_group_picture(k.content);
      ASSERT_TRUE(k.change) << "expected " << k.error;
      EXPECT_EQ(got, *k.change);
    } catch (const Error& e) {
      EXPECT_FALSE(k.change) << e.message();
      EXPECT_EQ(e.message(), k.error);
    }
  }
}

}  // namespace
}  // namespace corvane::client::groups
