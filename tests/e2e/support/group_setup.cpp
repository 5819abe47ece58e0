/*
 * Creates groups and prepares changes to their membership, working on the client's MLS state and
 * its chat and peer maps. create_group() registers a one-member group with the server and files
 * its chat under group_key(). membership_commit() then turns lists of account IDs into the
 * device-level additions and removals that MLS needs, along with the matching group record.
 */
#include "tests/e2e/support/group_setup.h"

#include <algorithm>

#include "core/client/contacts/contacts.h"
#include "core/client/groups/rules.h"
#include "crypto/random.h"

namespace corvane::test {

// MLS members are devices, so an account with two devices appears twice in the list and once in
// the set.
std::set<std::string> people(client::Client& c, const Bytes& group) {
  std::set<std::string> ids;
  for (const auto& m : mls::group_members(c.mls, group)) ids.insert(m.identity_id);
  return ids;
}

void know_each_other(const std::vector<client::Client*>& clients) {
  // Devices of the same account are skipped, and an existing peer entry is overwritten, with its
  // state set to contact.
  for (auto* a : clients)
    for (auto* b : clients)
      if (a->id != b->id)
        a->peers[b->id] = client::Peer{b->handle, std::nullopt, client::PeerState::contact};
}

mls::CommitOutput membership_commit(client::Client& c, const Bytes& group,
                                    const std::vector<std::string>& who,
                                    const std::vector<std::string>& gone,
                                    const std::vector<std::string>& new_admins,
                                    const std::vector<std::string>& no_longer_admins) {
  std::vector<Bytes> packages;
  for (const auto& id : who) {
    auto kps = client::contacts::claim_key_packages(c, id, {}, std::nullopt);
    packages.insert(packages.end(), kps.begin(), kps.end());
  }
  std::vector<mls::MemberIdentity> removals;
  // An account leaves only when all its devices do, so each member entry with a listed ID is
  // collected.
  for (const auto& m : mls::group_members(c.mls, group))
    if (std::find(gone.begin(), gone.end(), m.identity_id) != gone.end()) removals.push_back(m);
  const auto current = mls::group_extension(c.mls, group);
  const auto before = people(c, group);
  // Members {a, b} with c joining and b gone become {a, c}. Removal runs last, so an ID in both
  // lists ends up outside the record.
  auto after = before;
  after.insert(who.begin(), who.end());
  for (const auto& id : gone) after.erase(id);
  auto next =
      client::groups::copy_group_record(current, before, after, mls::group_epoch(c.mls, group));
  // Someone who is already an admin isn't listed twice. Demotions follow, so they win for an ID in
  // both lists.
  for (const auto& id : new_admins)
    if (std::find(next.admins.begin(), next.admins.end(), id) == next.admins.end())
      next.admins.push_back(id);
  for (const auto& id : no_longer_admins) std::erase(next.admins, id);
  return mls::commit_members(c.mls, group, packages, removals, next);
}

std::string group_key(const Bytes& group) { return "g:" + json::base64url(group); }

Bytes create_group(client::Client& owner) {
  const Bytes group = crypto::random_bytes(32);
  mls::GroupExtension ext;
  ext.kind = "group";
  ext.hub = owner.server;
  ext.admins = {owner.id};
  ext.since = {{owner.id, 0}};
  const Bytes key = mls::create_group(owner.mls, group, ext);
  json::JsonValue body = json::JsonValue::object();
  body.set("group", json::JsonValue::bytes(group));
  body.set("kind", "group");
  body.set("epoch-key", json::JsonValue::bytes(key));
  owner.api.request("POST", "groups/create", body);
  client::Chat chat;
  chat.kind = client::ChatKind::group;
  chat.group = group;
  // The chat is added in memory and no profile is saved here; make_group_chat() saves after its
  // commit.
  owner.chats[group_key(group)] = chat;
  return group;
}

}  // namespace corvane::test
