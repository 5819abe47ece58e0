/*
 * Checks how text typed by a user is turned into a group chat, a contact or a group member. One
 * fixture builds a client with contacts, an MLS group of three and one chat for each state, and
 * the tests only read from it. The three lookups differ in where they search: group_of_chat goes
 * through the chats, resolve_person through the contacts, and find_member through the group's
 * members.
 */
#include "core/client/groups/lookups.h"

#include <gtest/gtest.h>

#include "crypto/ed25519.h"
#include "tests/support/error_of.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"

namespace corvane::client::groups {
namespace {

// One account's view: Ben and Éva are contacts and in the group with this account, Pat's
// request is still pending, and the chats cover every state a group chat can be in.
class Lookups : public ::testing::Test {
 protected:
  // The identity IDs are declared after the client but are set before this body runs, so they can
  // be used as map keys here.
  Lookups() : client(test::offline_client(dir.path())) {
    client.peers[ben] = Peer{"ben.hs1.test", std::nullopt, PeerState::contact};
    // Stored in lower case with a non-ASCII letter, so the lookups of "ÉVA" and "Éva" need case
    // folding beyond ASCII.
    client.peers[eva] = Peer{"éva.hs1.test", std::nullopt, PeerState::contact};
    client.peers[pat] = Peer{"pat.hs1.test", std::nullopt, PeerState::pending_out};

    mls::GroupExtension ext;
    ext.kind = "group";
    ext.hub = client.server;
    ext.admins = {client.id};
    ext.since = {{client.id, 0}};
    mls::create_group(client.mls, group, ext);
    std::vector<Bytes> packages;
    // Each person gets a new device key and one key package, which is all it takes to add them;
    // they need no client of their own.
    for (const auto& id : {ben, eva}) {
      crypto::Secret device = crypto::ed25519::generate();
      auto ctx = mls::new_context(id, device, crypto::ed25519::public_key(device));
      packages.push_back(mls::new_key_package(ctx, false));
    }
    mls::commit_members(client.mls, group, packages, {}, std::nullopt);
    // The commit is only staged until it is merged. Without this the group would still hold just
    // its creator, and find_member would miss Ben and Éva.
    mls::merge_pending_commit(client.mls, group);

    auto group_chat = [](std::optional<Bytes> g) {
      Chat c;
      c.kind = ChatKind::group;
      c.group = std::move(g);
      return c;
    };
    client.chats["g:ours"] = group_chat(group);
    client.chats["g:ours"].name = "Book club";
    client.chats["g:left"] = group_chat(Bytes(32, 1));
    client.chats["g:left"].left = true;
    client.chats["g:leaving"] = group_chat(Bytes(32, 2));
    client.chats["g:leaving"].leaving = true;
    // A chat without a group ID stands for a group this device hasn't joined yet.
    client.chats["g:waiting"] = group_chat(std::nullopt);
    Chat direct;
    direct.kind = ChatKind::direct;
    direct.peer = ben;
    client.chats["d:" + ben] = direct;
  }

  // Must stay ahead of the client, which is built on this path.
  test::TempDir dir;
  Client client;
  const std::string ben = test::fresh_identity_id();
  const std::string eva = test::fresh_identity_id();
  const std::string pat = test::fresh_identity_id();
  const Bytes group = Bytes(32, 0x33);
};

TEST_F(Lookups, GroupOfChat) {
  struct Case {
    std::string chat;
    std::string error;  // "" when it names the group of "g:ours"
  };
  // Pat and "nobody" fail differently: Pat is a known peer without a chat, while the other name
  // belongs to no peer at all.
  const std::vector<Case> cases = {
      {"g:ours", ""},
      {"Book club", ""},
      {"d:" + ben, "that's a direct chat, not a group"},
      {"@ben.hs1.test", "that's a direct chat, not a group"},
      {"pat.hs1.test", "no such chat"},
      {"g:left", "you left this group"},
      {"g:leaving", "you left this group"},
      {"g:waiting", "this device isn't in that group yet"},
      {"nobody.hs1.test", "no contact nobody.hs1.test (run sync first?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chat);
    GroupChat found;
    // The error text is empty when nothing was thrown, so one comparison covers both outcomes.
    EXPECT_EQ(test::error_of([&] { found = group_of_chat(client, c.chat); }), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(found.key, "g:ours");
      EXPECT_EQ(found.group, group);
    }
  }
}

TEST_F(Lookups, ResolvePerson) {
  struct Case {
    std::string who;
    std::string id;
    std::string error;
  };
  // Leading @ signs are dropped, however many are given in these cases, and letter case is
  // ignored. A pending peer is refused both by ID and by handle, with slightly different wording.
  const std::vector<Case> cases = {
      {ben, ben, ""},
      {"ben.hs1.test", ben, ""},
      {"@ben.hs1.test", ben, ""},
      {"@@Ben.HS1.test", ben, ""},
      {"@ÉVA.hs1.test", eva, ""},
      {pat, "", "pat.hs1.test isn't a contact"},
      {"@pat.hs1.test", "", "pat.hs1.test isn't a contact yet"},
      {"nobody.hs1.test", "", "no contact nobody.hs1.test (run sync first?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    std::string id;
    EXPECT_EQ(test::error_of([&] { id = resolve_person(client, c.who); }), c.error);
    // On an error the ID must still be empty, as no result was assigned.
    EXPECT_EQ(id, c.id);
  }
}

TEST_F(Lookups, FindMember) {
  struct Case {
    std::string who;
    std::string id;
    std::string error;
  };
  // The account finds itself here by its own handle, though it isn't in its peers. Pat is a known
  // peer but not a member, so the lookup fails. An error shows one @ even when two were typed.
  const std::vector<Case> cases = {
      {ben, ben, ""},
      {"@" + eva, eva, ""},
      {"ben.hs1.test", ben, ""},
      {"@BEN.hs1.TEST", ben, ""},
      {"@@ben.hs1.test", ben, ""},
      {"@ÉVA.HS1.TEST", eva, ""},
      {"Éva.hs1.test", eva, ""},
      {"@me.hs1.test", client.id, ""},
      {"@pat.hs1.test", "", "@pat.hs1.test isn't in this group"},
      {"@@nobody", "", "@nobody isn't in this group"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    std::string id;
    EXPECT_EQ(test::error_of([&] { id = find_member(client, group, c.who); }), c.error);
    EXPECT_EQ(id, c.id);
  }
}

}  // namespace
}  // namespace corvane::client::groups
