// Re-creation on one device without a server: who is carried over, what the chat list is
// told about a successor group, and switches that must fail without losing either chat.
#include "core/client/groups/recreate.h"

#include <gtest/gtest.h>

#include <functional>

#include "crypto/random.h"
#include "tests/support/error_of.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"

namespace corvane::client::groups {
namespace {

using test::error_of;

// The input is in reverse order to show that both lists come back sorted. "e" has no peer entry at
// all and is put with the others, like people who are pending or blocked.
TEST(RecreateMembers, OnlyContactsComeAlongInIdentityOrder) {
  const std::map<std::string, Peer> peers = {
      {"a", Peer{"a.hs1.test", std::nullopt, PeerState::contact}},
      {"b", Peer{"b.hs1.test", std::nullopt, PeerState::pending_out}},
      {"c", Peer{"c.hs1.test", std::nullopt, PeerState::pending_in}},
      {"d", Peer{"d.hs1.test", std::nullopt, PeerState::blocked}},
      {"f", Peer{"f.hs1.test", std::nullopt, PeerState::contact}},
  };
  const RecreatePeople split = recreate_members({"f", "e", "d", "c", "b", "a"}, peers);
  EXPECT_EQ(split.contacts, (std::vector<std::string>{"a", "f"}));
  EXPECT_EQ(split.others, (std::vector<std::string>{"b", "c", "d", "e"}));
}

// One device ("me") that holds an old group and its successor, both made locally with the
// devices of a few other accounts in them.
class Successor : public ::testing::Test {
 protected:
  // Builds a group in two steps, as the other people can only be named in the extension together
  // with the commit that adds them. The group starts with this device alone as its admin, and one
  // commit then brings in everybody else and the wanted admin list. Nothing is sent.
  Bytes local_group(const std::set<std::string>& names, const std::vector<std::string>& admins) {
    const Bytes group = crypto::random_bytes(32);
    mls::GroupExtension ext;
    ext.kind = "group";
    ext.hub = me.server;
    ext.since = {{me.id, 0}};
    ext.admins = {me.id};
    mls::create_group(me.mls, group, ext);
    std::vector<Bytes> packages;
    // The key packages come from each person's own client, so the IDs in the group match those
    // that other() gives later.
    for (const auto& name : names) packages.push_back(mls::new_key_package(other(name).mls, false));
    // The creator was admin only to set the group up, and stays one only if "me" is listed.
    ext.admins.clear();
    for (const auto& name : admins) ext.admins.push_back(name == "me" ? me.id : other(name).id);
    // The adding commit takes the group from epoch 0 to 1, so 1 is the epoch in which these people
    // became members.
    for (const auto& name : names) ext.since[other(name).id] = 1;
    // The merge on the next line is needed before the group's members and extension can be read as
    // changed.
    mls::commit_members(me.mls, group, packages, {}, ext);
    mls::merge_pending_commit(me.mls, group);
    return group;
  }

  // Makes a person's client on first use and keeps it, so a name has the same identity for the
  // whole test. References stay valid when more people are added, because inserting into a
  // std::map doesn't move its elements.
  Client& other(const std::string& name) {
    auto found = others.find(name);
    if (found == others.end())
      found = others.emplace(name, test::offline_client(dir / name, name + ".hs1.test")).first;
    return found->second;
  }

  // The old chat "g:old" linked to "g:new", each on its group.
  void link(const Bytes& old_group, const Bytes& new_group) {
    // Both chats are replaced as a whole, so a test can call this again to undo what its last case
    // changed. Each gets one message, which makes a lost history show up when chats are compared.
    Chat old;
    old.kind = ChatKind::group;
    old.group = old_group;
    old.name = "Old";
    old.messages.push_back(note_message("before", 1));
    // The namespace is spelled out because the fixture has the same name as the client's type and
    // would hide it here.
    old.successor = client::Successor{"g:new", other("bob").id};
    me.chats["g:old"] = old;
    Chat next;
    next.kind = ChatKind::group;
    next.group = new_group;
    next.messages.push_back(note_message("after", 2));
    me.chats["g:new"] = next;
  }

  // Declared first, since the clients below are built in folders under it.
  test::TempDir dir;
  Client me = test::offline_client(dir / "me");
  std::map<std::string, Client> others;
};

TEST_F(Successor, InfoNamesMissingAndExtraPeople) {
  struct Case {
    std::string name;
    std::set<std::string> old_people, new_people;
    std::vector<std::string> old_admins, new_admins;
    std::vector<std::string> missing, extra;
    bool admins_changed;
  };
  // In the first case the same admins are listed in another order, which must not count as a
  // change. In the last, Ann is only in the old group, so she is missing, while Dan and Eve are
  // only in the new one, so they are extra.
  const std::vector<Case> cases = {
      {"the same people",
       {"ann", "bob"},
       {"ann", "bob"},
       {"me", "ann"},
       {"ann", "me"},
       {},
       {},
       false},
      {"one left out", {"ann", "bob"}, {"bob"}, {"me"}, {"bob"}, {"ann"}, {}, true},
      {"one newcomer", {"bob"}, {"bob", "dan"}, {"me"}, {"me"}, {}, {"dan"}, false},
      {"both",
       {"ann", "bob"},
       {"bob", "dan", "eve"},
       {"me"},
       {"me", "bob"},
       {"ann"},
       {"dan", "eve"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    link(local_group(c.old_people, c.old_admins), local_group(c.new_people, c.new_admins));
    const auto info = successor_info(me, "g:old");
    // Stops the test here, as the checks below read through the optional.
    ASSERT_TRUE(info);
    auto handles = [&](const std::vector<std::string>& names) {
      // In identity-ID order, as the handles of those IDs.
      std::map<std::string, std::string> by_id;
      // The map sorts by ID, because the order of the short names says nothing about the order of
      // the IDs.
      for (const auto& n : names) by_id[other(n).id] = handle_of(me, other(n).id);
      std::vector<std::string> out;
      for (const auto& [id, handle] : by_id) out.push_back(handle);
      return out;
    };
    EXPECT_EQ(info->chat, "g:new");
    EXPECT_EQ(info->by, handle_of(me, other("bob").id));
    EXPECT_EQ(info->missing, handles(c.missing));
    EXPECT_EQ(info->extra, handles(c.extra));
    std::vector<std::string> admins;
    // Unlike the missing and extra people, admins are expected in the order of the group's own
    // list.
    for (const auto& a : c.new_admins)
      admins.push_back(handle_of(me, a == "me" ? me.id : other(a).id));
    EXPECT_EQ(info->admins, admins);
    EXPECT_EQ(info->admins_changed, c.admins_changed);
  }
}

TEST_F(Successor, NoInfoWithoutBothGroups) {
  const Bytes a = local_group({"bob"}, {"me"});
  const Bytes b = local_group({"bob"}, {"me"});
  // Each change breaks one thing the info depends on. The last points the new chat at a group ID
  // that the MLS store doesn't hold, which must give no info rather than an error.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"no link", [&] { me.chats.at("g:old").successor.reset(); }},
      {"successor not here yet", [&] { me.chats.erase("g:new"); }},
      {"successor without a group", [&] { me.chats.at("g:new").group.reset(); }},
      {"old chat without a group", [&] { me.chats.at("g:old").group.reset(); }},
      {"a group that can't be read", [&] { me.chats.at("g:new").group = Bytes(32, 7); }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    link(a, b);
    // Shows that the link worked before the change, so the empty result after it is due to that
    // change alone.
    ASSERT_TRUE(successor_info(me, "g:old"));
    change();
    EXPECT_FALSE(successor_info(me, "g:old"));
    EXPECT_FALSE(successor_info(me, "g:nothing"));
  }
}

// Every switch that can't be made leaves both chats exactly as they were.
TEST_F(Successor, AFailedSwitchPutsEverythingBack) {
  const Bytes old_group = local_group({"ann", "bob"}, {"me"});
  const Bytes same_people = local_group({"ann", "bob"}, {"me"});
  const Bytes newcomer = local_group({"ann", "bob", "dan"}, {"me"});
  struct Case {
    std::string name;
    Bytes new_group;
    std::function<void()> change;
    std::string error;
  };
  // The steps refer to the chats by key when they run, not when the list is made, as link() only
  // creates the chats in the loop below.
  const std::vector<Case> cases = {
      {"the successor chat has no group", same_people, [&] { me.chats.at("g:new").group.reset(); },
       "this device isn't in the re-created group"},
      {"the successor holds a newcomer", newcomer, [] {},
       "@" + handle_of(me, other("dan").id) +
           " wasn't in this group, so you can't switch to the re-created one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    link(old_group, c.new_group);
    c.change();
    // A full copy, taken after the case's own change, so that messages, names and the link are all
    // compared and not just the groups.
    const ChatMap before = me.chats;
    EXPECT_EQ(error_of([&] { switch_group(me, "g:old"); }), c.error);
    EXPECT_EQ(me.chats, before);
  }
}

// The offline client's server is a closed port, so releasing the old group fails; the hub
// only holds it longer, and the switch goes through.
TEST_F(Successor, ASwitchGoesOnWhenTheOldGroupCantBeReleased) {
  const Bytes old_group = local_group({"ann", "bob"}, {"me"});
  const Bytes new_group = local_group({"ann", "bob"}, {"me"});
  link(old_group, new_group);
  // An empty text means the switch threw nothing.
  EXPECT_EQ(error_of([&] { switch_group(me, "g:old"); }), "");
  // The old chat stays under its key and takes over the new group, and the separate chat for that
  // group goes, so one chat is left.
  EXPECT_EQ(me.chats.at("g:old").group, new_group);
  EXPECT_FALSE(me.chats.at("g:old").successor);
  EXPECT_FALSE(me.chats.contains("g:new"));
}

TEST_F(Successor, ALinkToAChatThatIsGoneIsDropped) {
  const Bytes a = local_group({"bob"}, {"me"});
  const Bytes b = local_group({"bob"}, {"me"});
  // The second target links the chat to itself, which has to be treated like a link to a chat that
  // is gone.
  for (const std::string target : {"g:gone", "g:old"}) {
    SCOPED_TRACE(target);
    link(a, b);
    me.chats.at("g:old").successor->key = target;
    EXPECT_EQ(error_of([&] { switch_group(me, "g:old"); }),
              "the re-created group isn't on this device anymore");
    // The failed switch still clears the link, so this is the one error here that changes the old
    // chat. The chat of the new group isn't touched.
    EXPECT_FALSE(me.chats.at("g:old").successor);
    EXPECT_TRUE(me.chats.contains("g:new"));
  }
}

TEST_F(Successor, KeepingDropsTheLinkOnce) {
  link(local_group({"bob"}, {"me"}), local_group({"bob"}, {"me"}));
  keep_group(me, "g:old");
  EXPECT_FALSE(me.chats.at("g:old").successor);
  // The note is added at the end of the old chat, after the message it already had.
  EXPECT_EQ(me.chats.at("g:old").messages.back().body,
            "You kept this group. The re-created one stays a separate chat.");
  EXPECT_TRUE(me.chats.contains("g:new"));
  // The link is gone after the first call, so a second one has nothing to decide and fails.
  EXPECT_EQ(error_of([&] { keep_group(me, "g:old"); }), "nobody has re-created this group");
}

}  // namespace
}  // namespace corvane::client::groups
