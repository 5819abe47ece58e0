#include "tests/e2e/support/group_chat.h"

#include <algorithm>
#include <stdexcept>

#include "core/client/contacts.h"
#include "core/client/groups_commit.h"
#include "core/client/groups_rules.h"
#include "core/client/store.h"
#include "core/client/sync.h"
#include "crypto/random.h"

namespace corvane::test {

using json::JsonValue;

std::string group_chat_key(const Bytes& group) { return "g:" + json::base64url(group); }

std::set<std::string> people_in(client::Client& c, const Bytes& group) {
  return client::people_of(mls::group_members(c.mls, group));
}

Bytes make_group_chat(client::Client& owner, const std::vector<client::Client*>& joiners) {
  const Bytes group = crypto::random_bytes(32);
  mls::GroupExtension ext;
  ext.kind = "group";
  ext.hub = owner.server;
  ext.admins = {owner.id};
  ext.since = {{owner.id, 0}};
  const Bytes key = mls::create_group(owner.mls, group, ext);
  JsonValue body = JsonValue::object();
  body.set("group", JsonValue::bytes(group));
  body.set("kind", "group");
  body.set("epoch-key", JsonValue::bytes(key));
  owner.api.request("POST", "groups/create", body);
  client::Chat chat;
  chat.kind = client::ChatKind::group;
  chat.group = group;
  owner.chats[group_chat_key(group)] = chat;

  std::set<std::string> people;
  for (const client::Client* j : joiners) people.insert(j->id);
  std::vector<Bytes> packages;
  for (const auto& id : people) {
    auto kps = client::contacts::claim_key_packages(owner, id, {}, std::nullopt);
    packages.insert(packages.end(), kps.begin(), kps.end());
  }
  const std::set<std::string> before = {owner.id};
  std::set<std::string> after = people;
  after.insert(owner.id);
  auto next = client::groups::copy_group_record(ext, before, after, 0);
  const std::vector<std::string> to(people.begin(), people.end());
  client::groups::commit_via_hub(owner, group,
                                 mls::commit_members(owner.mls, group, packages, {}, next), to);
  client::store::save_profile(owner);
  for (client::Client* j : joiners) {
    const auto events = client::sync_inbox(*j, true);
    if (!j->chats.contains(group_chat_key(group)))
      throw std::runtime_error("a device didn't join the group: " + j->handle);
  }
  return group;
}

}  // namespace corvane::test
