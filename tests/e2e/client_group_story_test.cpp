// A group's whole life in one run, on two homeservers, every step through the operations a
// user's click runs and every device's real inbox pass: creation, adds by an admin and by an
// approved request, a removal, the only admin leaving, name, topic and picture, admins named
// and removed, a hub move, and a re-creation that each member answers. After each step every
// device must show the same members, admins and extension, and exactly the notes the step
// writes for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "core/client/content/content.h"
#include "core/client/groups/add.h"
#include "core/client/groups/create.h"
#include "core/client/groups/hub_move.h"
#include "core/client/groups/leave.h"
#include "core/client/groups/recreate.h"
#include "core/client/groups/settings.h"
#include "core/client/groups/state.h"
#include "core/client/signin.h"
#include "core/platform/clock.h"
#include "tests/e2e/support/contacts_setup.h"
#include "tests/e2e/support/group_setup.h"
#include "tests/e2e/support/inbox.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/checks.h"

namespace corvane::client {
namespace {

using test::notes_of;
using test::people;

// A member row as every device must agree on it; whether the person is a contact is each
// viewer's own.
struct Row {
  std::string id;
  std::string handle;
  std::uint64_t devices;
  std::uint64_t since;
  bool admin;
  bool operator==(const Row&) const = default;
};

std::vector<Row> rows(Client& c, const std::string& key) {
  std::vector<Row> out;
  for (const auto& m : groups::members(c, key))
    out.push_back({m.id, m.handle, m.devices, m.since, m.admin});
  return out;
}

std::string print(const std::vector<Row>& rows) {
  std::string out;
  for (const auto& r : rows)
    out += r.handle + " devices=" + std::to_string(r.devices) + " since=" +
           std::to_string(r.since) + (r.admin ? " admin" : "") + "; ";
  return out;
}

// "You" for the viewer's own account, else "@handle".
std::string who(const Client& viewer, const Client& actor) {
  return viewer.id == actor.id ? "You" : "@" + actor.handle;
}
// "you" for the viewer's own account, else "@handle".
std::string mention(const Client& viewer, const Client& person) {
  return viewer.id == person.id ? "you" : "@" + person.handle;
}

using Notes = std::function<std::vector<std::string>(const Client& viewer)>;

// Ann (hs1) creates the group, so hs1 is its first hub; Bob (two devices), Cat and Dan are on
// hs2. Dan has no devices to add when the group is made.
class GroupStory : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_clock_offset(0);
    ann = test::multi_device(servers.hs1, dir.path(), "ann", 1);
    bob = test::multi_device(servers.hs2, dir.path(), "bob", 2);
    cat = test::multi_device(servers.hs2, dir.path(), "cat", 1);
    dan = test::multi_device(servers.hs2, dir.path(), "dan", 1, false);
    test::know_each_other(devices());
    // Where each account lives, as a contact request across servers would have told them.
    for (Client* a : devices())
      for (Client* b : devices())
        a->chain_homes[b->id] = b->handle.substr(b->handle.find('.') + 1);
  }

  std::vector<Client*> devices() { return {&ann[0], &bob[0], &bob[1], &cat[0], &dan[0]}; }
  std::vector<Client*> except(const Client& gone) {
    std::vector<Client*> out;
    for (Client* c : devices())
      if (c->id != gone.id) out.push_back(c);
    return out;
  }

  // The notes a device's chat gained since the last step.
  std::vector<std::string> new_notes(Client& c, const std::string& chat) {
    const auto all = notes_of(c, chat);
    std::size_t& seen = seen_notes[{&c, chat}];
    std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen, all.size())),
                                 all.end());
    seen = all.size();
    return out;
  }

  // After a step: every device of `in` holds the group at the same epoch and extension with
  // exactly these people and admins, and the same member rows; every device of `devices`
  // gained exactly the notes `notes` gives it.
  void expect_step(const std::string& step, const std::vector<Client*>& in,
                   const std::set<std::string>& members, const std::vector<std::string>& admins,
                   const Notes& notes) {
    SCOPED_TRACE(step);
    Client& first = *in.front();
    const mls::GroupExtension ext = mls::group_extension(first.mls, group);
    EXPECT_EQ(ext.admins, admins);
    const std::vector<Row> agreed = rows(first, key);
    for (Client* c : in) {
      SCOPED_TRACE(c->handle + " device " + json::base64url(c->device_key).substr(0, 6));
      ASSERT_TRUE(c->chats.contains(key));
      EXPECT_FALSE(c->chats.at(key).left);
      EXPECT_TRUE(c->chats.at(key).frozen.empty()) << c->chats.at(key).frozen;
      EXPECT_EQ(people(*c, group), members);
      EXPECT_EQ(mls::serialize_group_extension(mls::group_extension(c->mls, group)),
                mls::serialize_group_extension(ext));
      EXPECT_EQ(mls::epoch_authenticator(c->mls, group),
                mls::epoch_authenticator(first.mls, group));
      EXPECT_EQ(rows(*c, key), agreed) << print(rows(*c, key)) << " / " << print(agreed);
      EXPECT_FALSE(groups::is_stuck(*c, key));
    }
    for (Client* c : devices()) {
      SCOPED_TRACE(c->handle + " device " + json::base64url(c->device_key).substr(0, 6));
      if (!c->chats.contains(key)) {
        EXPECT_TRUE(notes(*c).empty()) << "no chat, so no notes";
        continue;
      }
      EXPECT_EQ(new_notes(*c, key), notes(*c));
    }
  }

  // Each device of `in` sends a line; every one of them receives every other's.
  void everyone_says(const std::vector<Client*>& in, const std::string& chat,
                     const std::string& what) {
    for (std::size_t i = 0; i < in.size(); ++i)
      content::send_text(*in[i], chat, what + " " + std::to_string(i));
    test::sync_until_quiet(in);
    for (Client* c : in) {
      SCOPED_TRACE(c->handle);
      const auto bodies = test::bodies(*c, chat);
      for (std::size_t i = 0; i < in.size(); ++i)
        EXPECT_NE(std::find(bodies.begin(), bodies.end(), what + " " + std::to_string(i)),
                  bodies.end())
            << what << " " << i;
    }
  }

  std::string request_in(const Client& c) {
    const auto& messages = c.chats.at(key).messages;
    for (auto m = messages.rbegin(); m != messages.rend(); ++m)
      if (!m->add_who.empty()) return m->id;
    throw Error::literal("no request in " + c.handle + "'s chat");
  }

  test::TempDir dir;
  test::TwoServers servers;
  std::vector<Client> ann, bob, cat, dan;
  Bytes group;
  std::string key;
  std::map<std::pair<const Client*, std::string>, std::size_t> seen_notes;
};

TEST_F(GroupStory, AGroupFromCreationToReCreationAgreesOnEveryDevice) {
  Client &a = ann[0], &b = bob[0], &c = cat[0], &d = dan[0];
  const auto all = [](std::initializer_list<const Client*> who) {
    std::set<std::string> ids;
    for (const Client* x : who) ids.insert(x->id);
    return ids;
  };

  // Ann makes "Trip" with Bob, Cat and Dan; Dan has no devices yet, so he is left out.
  key = groups::create_group(a, "  Trip ", {"@" + b.handle, c.id, d.handle});
  group = *a.chats.at(key).group;
  test::sync_until_quiet(devices());
  EXPECT_FALSE(d.chats.contains(key));
  expect_step("created", {&a, &bob[0], &bob[1], &c}, all({&a, &b, &c}), {a.id},
              [&](const Client& v) -> std::vector<std::string> {
                if (v.id == a.id)
                  return {"You created this group",
                          "Couldn't add @" + d.handle + ": no devices to add yet. Try again later."};
                if (v.id == d.id) return {};
                return {"@" + a.handle + " added you"};
              });
  for (Client* x : {&a, &bob[0], &bob[1], &c}) EXPECT_EQ(x->chats.at(key).name, "Trip");
  everyone_says({&a, &bob[0], &bob[1], &c}, key, "hello from");

  // Dan's devices come; Ann, an admin, adds him.
  upload_key_packages(d, false);
  EXPECT_EQ(groups::add_member(a, key, "@" + d.handle), "added");
  test::sync_until_quiet(devices());
  expect_step("an admin added Dan", {&a, &bob[0], &bob[1], &c, &d}, all({&a, &b, &c, &d}), {a.id},
              [&](const Client& v) -> std::vector<std::string> {
                if (v.id == a.id) return {"You added @" + d.handle};
                if (v.id == d.id) return {"@" + a.handle + " added you"};
                return {"@" + a.handle + " added @" + d.handle};
              });
  EXPECT_EQ(d.chats.at(key).name, "Trip") << "the newcomer learns the name";

  // Ann removes Cat.
  groups::remove_member(a, key, "@" + c.handle);
  test::sync_until_quiet(devices());
  expect_step("Cat removed", {&a, &bob[0], &bob[1], &d}, all({&a, &b, &d}), {a.id},
              [&](const Client& v) -> std::vector<std::string> {
                if (v.id == a.id) return {"You removed @" + c.handle};
                if (v.id == c.id) return {"@" + a.handle + " removed you from the group"};
                return {"@" + a.handle + " removed @" + c.handle};
              });
  EXPECT_TRUE(c.chats.at(key).left);

  // Bob, who isn't an admin, asks to bring Cat back; Ann approves; Bob's own housekeeping
  // commits the add in its next inbox pass, and Cat comes back to the chat she had.
  EXPECT_EQ(groups::add_member(b, key, "@" + c.handle), "requested");
  test::sync_until_quiet(devices());
  const std::string request = request_in(b);
  EXPECT_EQ(request_in(a), request);
  groups::answer_request(a, key, request, true);
  test::sync_until_quiet(devices());
  expect_step("an approved request added Cat", {&a, &bob[0], &bob[1], &c, &d},
              all({&a, &b, &c, &d}), {a.id}, [&](const Client& v) -> std::vector<std::string> {
                if (v.id == b.id && &v == &bob[0]) return {"You added @" + c.handle};
                if (v.id == a.id || v.id == d.id) return {"@" + b.handle + " added @" + c.handle};
                return {};
              });
  for (Client* x : devices()) {
    SCOPED_TRACE(x->handle);
    const auto& messages = x->chats.at(key).messages;
    const auto m = std::find_if(messages.begin(), messages.end(),
                                [&](const Message& m) { return m.id == request; });
    if (x->id == c.id) continue;  // the request was made while Cat was out
    ASSERT_NE(m, messages.end());
    EXPECT_EQ(m->add_state, "added");
  }
  EXPECT_FALSE(test::bodies(c, key).empty()) << "Cat's chat keeps its history";

  // Ann, the only admin, leaves: she hands admin to the longest-standing member, Bob.
  const auto since = mls::group_extension(a.mls, group).since;
  ASSERT_LT(since.at(b.id), since.at(d.id));
  ASSERT_LT(since.at(d.id), since.at(c.id));
  groups::leave_group(a, key);
  test::sync_until_quiet(devices());
  expect_step("the only admin left", {&bob[0], &bob[1], &c, &d}, all({&b, &c, &d}), {b.id},
              [&](const Client& v) -> std::vector<std::string> {
                if (v.id == a.id) return {"You left the group"};
                return {"@" + a.handle + " made " + mention(v, b) + " an admin",
                        "@" + a.handle + " left the group"};
              });
  EXPECT_TRUE(a.chats.at(key).left);

  // Bob, now an admin, adds Ann back.
  EXPECT_EQ(groups::add_member(bob[1], key, a.handle), "added");
  test::sync_until_quiet(devices());
  expect_step("Ann added again", {&a, &bob[0], &bob[1], &c, &d}, all({&a, &b, &c, &d}), {b.id},
              [&](const Client& v) -> std::vector<std::string> {
                if (&v == &bob[1]) return {"You added @" + a.handle};
                if (v.id == b.id || v.id == a.id) return {};
                return {"@" + b.handle + " added @" + a.handle};
              });
  everyone_says(devices(), key, "back together");

  // Name, topic and picture.
  groups::set_meta(b, key, "Trip 2027", "Lisbon in May");
  const GroupPicture picture{"image/png", Bytes(64, 0x89)};
  groups::set_picture(b, key, picture);
  test::sync_until_quiet(devices());
  expect_step("name, topic and picture", devices(), all({&a, &b, &c, &d}), {b.id},
              [&](const Client& v) -> std::vector<std::string> {
                const std::string actor = who(v, b);
                // The device that set both leaves only the name's note for them.
                if (&v == &b)
                  return {"You named the group \"Trip 2027\"", "You changed the group's picture"};
                return {actor + " named the group \"Trip 2027\"", actor + " changed the topic",
                        actor + " changed the group's picture"};
              });
  for (Client* x : devices()) {
    SCOPED_TRACE(x->handle);
    const Chat& chat = x->chats.at(key);
    EXPECT_EQ(chat.name, "Trip 2027");
    EXPECT_EQ(chat.topic, "Lisbon in May");
    EXPECT_EQ(chat.picture, picture);
  }

  // Bob names Dan and Cat admins; Dan takes Cat's back.
  groups::set_admin(b, key, d.handle, true);
  test::sync_until_quiet(devices());
  groups::set_admin(b, key, c.handle, true);
  test::sync_until_quiet(devices());
  groups::set_admin(d, key, "@" + c.handle, false);
  test::sync_until_quiet(devices());
  expect_step("admins named and removed", devices(), all({&a, &b, &c, &d}),
              mls::group_extension(b.mls, group).admins,
              [&](const Client& v) -> std::vector<std::string> {
                return {who(v, b) + " made " + mention(v, d) + " an admin",
                        who(v, b) + " made " + mention(v, c) + " an admin",
                        who(v, d) + " removed " + mention(v, c) + " as an admin"};
              });
  {
    const auto admins = mls::group_extension(b.mls, group).admins;
    EXPECT_EQ(std::set<std::string>(admins.begin(), admins.end()), all({&b, &d}));
  }
  const std::vector<std::string> admins = mls::group_extension(b.mls, group).admins;

  // Bob moves the group to his own homeserver's hub; every device goes on talking.
  ASSERT_EQ(mls::group_extension(b.mls, group).hub, "hs1.test");
  groups::move_hub(b, key);
  test::sync_until_quiet(devices());
  expect_step("moved to hs2", devices(), all({&a, &b, &c, &d}), admins,
              [&](const Client& v) -> std::vector<std::string> {
                return {who(v, b) + " moved this group to hs2.test"};
              });
  EXPECT_EQ(mls::group_extension(d.mls, group).hub, "hs2.test");
  everyone_says(devices(), key, "after the move");

  // The first hub's server goes away, and with it Ann, whom Dan doesn't know. Dan re-creates
  // the group: Ann isn't carried over. Bob switches on both devices and keeps the old history;
  // Cat keeps the old group.
  servers.hs1.stop();
  d.peers.erase(a.id);
  const std::vector<Client*> left = except(a);
  std::map<const Client*, std::vector<Message>> history;
  for (Client* x : {&bob[0], &bob[1]}) history[x] = x->chats.at(key).messages;
  EXPECT_EQ(groups::recreate_group(d, key), std::vector<std::string>{"@" + a.handle});
  const Bytes old_group = group;
  group = *d.chats.at(key).group;
  ASSERT_NE(group, old_group);
  const std::string new_key = test::group_key(group);
  test::sync_until_quiet(left);
  for (Client* x : left) {
    SCOPED_TRACE(x->handle);
    if (x == &d) {
      EXPECT_EQ(new_notes(d, key),
                (std::vector<std::string>{
                    "You re-created this group",
                    "@" + a.handle +
                        " aren't your contacts, so they weren't added. Someone who knows them "
                        "can add them, and you approve."}));
      continue;
    }
    const auto old_notes = notes_of(*x, key);
    ASSERT_FALSE(old_notes.empty());
    EXPECT_EQ(old_notes.back(),
              "@" + d.handle + " re-created this group. Check who's in it before you switch.");
    if (x == &c) new_notes(c, key);
    EXPECT_EQ(new_notes(*x, new_key),
              (std::vector<std::string>{
                  "@" + d.handle + " added you",
                  "This is a re-creation of “Trip 2027”. It stays separate until you switch to "
                  "it there."}));
    const auto info = groups::successor_info(*x, key);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->chat, new_key);
    EXPECT_EQ(info->missing, std::vector<std::string>{a.handle});
    EXPECT_TRUE(info->extra.empty());
    EXPECT_EQ(info->admins, std::vector<std::string>{d.handle});
    EXPECT_TRUE(info->admins_changed);
  }
  EXPECT_EQ(groups::members(b, new_key).size(), 3u);

  for (Client* x : {&bob[0], &bob[1]}) {
    SCOPED_TRACE(json::base64url(x->device_key).substr(0, 6));
    groups::switch_group(*x, key);
    EXPECT_EQ(x->chats.at(key).group, group);
    EXPECT_FALSE(x->chats.contains(new_key));
    const auto& messages = x->chats.at(key).messages;
    const auto& before = history.at(x);
    ASSERT_GE(messages.size(), before.size());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), messages.begin()))
        << "the old history comes first";
    // The re-created chat's own lines follow the old chat's, and then the switch's.
    EXPECT_EQ(new_notes(*x, key),
              (std::vector<std::string>{
                  "@" + d.handle + " re-created this group. Check who's in it before you switch.",
                  "@" + d.handle + " added you",
                  "This is a re-creation of “Trip 2027”. It stays separate until you switch to "
                  "it there.",
                  "You switched to the re-created group"}));
  }
  groups::keep_group(c, key);
  EXPECT_EQ(new_notes(c, key),
            std::vector<std::string>{
                "You kept this group. The re-created one stays a separate chat."});
  EXPECT_FALSE(groups::successor_info(c, key));
  EXPECT_EQ(c.chats.at(key).group, old_group);

  // The new group: the same state on every device, whichever chat it shows in, and talk.
  const std::string agreed = mls::serialize_group_extension(mls::group_extension(d.mls, group));
  const mls::GroupExtension ext = mls::group_extension(d.mls, group);
  EXPECT_EQ(ext.replaces, old_group);
  EXPECT_EQ(ext.hub, "hs2.test");
  EXPECT_EQ(ext.admins, std::vector<std::string>{d.id});
  for (Client* x : left) {
    SCOPED_TRACE(x->handle);
    EXPECT_EQ(people(*x, group), all({&b, &c, &d}));
    EXPECT_EQ(mls::serialize_group_extension(mls::group_extension(x->mls, group)), agreed);
    const std::string chat = x == &c ? new_key : key;
    EXPECT_EQ(x->chats.at(chat).name, "Trip 2027");
    EXPECT_EQ(x->chats.at(chat).topic, "Lisbon in May");
    EXPECT_EQ(x->chats.at(chat).picture, picture);
  }
  content::send_text(bob[0], key, "in the new group");
  test::sync_until_quiet(left);
  for (Client* x : left) {
    SCOPED_TRACE(x->handle);
    const auto bodies = test::bodies(*x, x == &c ? new_key : key);
    EXPECT_NE(std::find(bodies.begin(), bodies.end(), "in the new group"), bodies.end());
  }
}

}  // namespace
}  // namespace corvane::client
