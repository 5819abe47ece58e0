#include "core/client/groups/leave.h"

#include <algorithm>
#include <limits>

#include "core/client/chats/chats.h"
#include "core/client/groups/commit.h"
#include "core/client/groups/lookups.h"
#include "core/client/groups/membership.h"
#include "core/client/groups/unregister.h"
#include "core/client/store/store.h"

namespace corvane::client::groups {

void remove_member(Client& client, std::string_view chat, std::string_view who) {
  const GroupChat found = group_of_chat(client, chat);
  const std::string person = find_member(client, found.group, who);
  if (person == client.id) throw Error::literal("to leave, use Leave group");
  if (!is_admin(client, found.group)) throw Error::literal("only an admin can remove people");

  std::vector<mls::MemberIdentity> leaves;
  for (auto& member : mls::group_members(client.mls, found.group))
    if (member.identity_id == person) leaves.push_back(std::move(member));
  membership_commit(client, found.group, {}, leaves);

  chats::add_note(client, found.key, fill("You removed @{}", {handle_of(client, person)}));
  store::save_profile(client);
}

std::optional<std::string> successor_of(const mls::GroupExtension& extension,
                                        const std::set<std::string>& others) {
  std::optional<std::string> best;
  std::uint64_t best_since = 0;
  bool best_has_since = false;
  // `others` is in identity-ID order, so the first of equal rank is the smaller ID.
  for (const auto& id : others) {
    const auto since = extension.since.find(id);
    const bool has = since != extension.since.end();
    const bool better = !best || (has && (!best_has_since || since->second < best_since));
    if (better) {
      best = id;
      best_has_since = has;
      best_since = has ? since->second : 0;
    }
  }
  return best;
}

void leave_group(Client& client, std::string_view chat) {
  const GroupChat found = group_of_chat(client, chat);
  std::set<std::string> others = people_of(mls::group_members(client.mls, found.group));
  others.erase(client.id);

  if (others.empty()) {
    // Only this account's devices are left: nobody would carry out a proposal, so the group
    // is released at once.
    unregister_group(client, found.key, found.group);
    chats::add_note(client, found.key, "You left the group");
    store::save_profile(client);
    return;
  }

  const mls::GroupExtension extension = mls::group_extension(client.mls, found.group);
  if (extension.admins.size() == 1 && extension.admins.front() == client.id) {
    // The leave's own commit would leave no admin; the group is handed on first, so the
    // member who carries out the leave needn't settle who leads it.
    const std::optional<std::string> successor = successor_of(extension, others);
    membership_commit(client, found.group, {}, {},
                      AdminChange{.who = *successor, .on = true, .only = true});
  }

  send_leave(client, found.group);

  if (Chat* c = chat_mut(client.chats, found.key)) c->leaving = true;
  chats::add_note(client, found.key, "You left the group");
  store::save_profile(client);
}

}  // namespace corvane::client::groups
