/*
 * Builds a group of several accounts with a single commit. It starts from a group holding just the
 * owner, claims key packages for the people to add, extends the group record and sends the commit
 * through the hub. The joining devices can find their way in only after that, so their inbox
 * passes come last.
 */
#include "tests/e2e/support/group_chat.h"

#include <algorithm>
#include <stdexcept>

#include "core/client/contacts/contacts.h"
#include "core/client/groups/commit.h"
#include "core/client/groups/rules.h"
#include "core/client/inbox.h"
#include "core/client/store/store.h"
#include "crypto/random.h"

namespace corvane::test {

using json::JsonValue;

Bytes make_group_chat(client::Client& owner, const std::vector<client::Client*>& joiners) {
  const Bytes group = create_group(owner);
  const mls::GroupExtension ext = mls::group_extension(owner.mls, group);

  std::set<std::string> people;
  // Joiners are devices, so two devices of one account fold into a single ID here and its key
  // packages are claimed once.
  for (const client::Client* j : joiners) people.insert(j->id);
  std::vector<Bytes> packages;
  for (const auto& id : people) {
    auto kps = client::contacts::claim_key_packages(owner, id, {}, std::nullopt);
    packages.insert(packages.end(), kps.begin(), kps.end());
  }
  const std::set<std::string> before = {owner.id};
  std::set<std::string> after = people;
  after.insert(owner.id);
  // The last argument is the group's current epoch, 0 because no commit has followed its creation.
  auto next = client::groups::copy_group_record(ext, before, after, 0);
  const std::vector<std::string> to(people.begin(), people.end());
  client::groups::commit_via_hub(owner, group,
                                 mls::commit_members(owner.mls, group, packages, {}, next), to);
  client::store::save_profile(owner);
  for (client::Client* j : joiners) {
    const auto events = client::sync_inbox(*j, true);
    if (!j->chats.contains(group_key(group)))
      throw std::runtime_error("a device didn't join the group: " + j->handle);
  }
  return group;
}

}  // namespace corvane::test
