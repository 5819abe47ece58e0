/*
 * Builds the commits that change who is in a group and hands them to the group's hub.
 * `commit_membership` works out the people and devices left afterwards, checks the size limit,
 * derives the next extension and then stages and sends the commit; the two public commit functions
 * differ in what they let the caller change in that extension. The steps before staging just read
 * the group, so a refusal there leaves no commit pending. `send_group_meta` is separate: it sends
 * a chat's name, topic and picture as an app message.
 */
#include "core/client/groups/membership.h"

#include <algorithm>
#include <set>

#include "core/client/chats/send.h"
#include "core/client/groups/commit.h"
#include "core/client/groups/rules.h"
#include "core/platform/clock.h"

namespace corvane::client::groups {

// Walks the leaves once, so a device named both in `removals` and in a pending proposal is still
// taken off once. People are counted by identity and devices by leaf: with leaves A1, A2 and B1,
// removing B1 and adding C1 and C2 gives `after` {A, C} and 4 devices.
MembershipAfter membership_after(const std::vector<mls::MemberIdentity>& members,
                                 const std::vector<mls::CommitRemoval>& pending,
                                 const std::vector<mls::MemberIdentity>& removals,
                                 const std::vector<mls::MemberIdentity>& added) {
  auto goes = [&](const mls::MemberIdentity& m) {
    if (std::find(removals.begin(), removals.end(), m) != removals.end()) return true;
    return std::any_of(pending.begin(), pending.end(), [&](const mls::CommitRemoval& r) {
      // Both identity and device key must match, so a proposal against one device leaves the
      // person's other devices counted.
      return r.removed_identity == m.identity_id && r.removed_device_key == m.device_key;
    });
  };
  MembershipAfter change;
  change.before = people_of(members);
  for (const auto& m : members)
    if (!goes(m)) {
      change.after.insert(m.identity_id);
      ++change.devices;
    }
  for (const auto& m : added) change.after.insert(m.identity_id);
  change.devices += added.size();
  return change;
}

void check_group_size(const mls::GroupExtension& current, const MembershipAfter& change) {
  // Exactly `max_people` or `max_devices` still passes.
  if (current.kind == "group" && (change.after.size() > max_people || change.devices > max_devices))
    throw Error::composed(fill("a group has at most {} people and {} devices",
                               {std::to_string(max_people), std::to_string(max_devices)}));
}

mls::GroupExtension next_membership_extension(const mls::GroupExtension& current,
                                              const std::set<std::string>& before,
                                              const std::set<std::string>& after,
                                              std::uint64_t epoch,
                                              const std::optional<AdminChange>& admin_change) {
  mls::GroupExtension next = copy_group_record(current, before, after, epoch);
  prune_used(next);
  // An approval belongs to the commit that carried it. `membership_commit_adjusted` can set a new
  // one afterwards, since its change runs on the finished extension.
  next.approval.reset();
  if (admin_change) {
    auto& admins = next.admins;
    const auto at = std::find(admins.begin(), admins.end(), admin_change->who);
    // With `only`, admins {A, B} and `who` C become {C}. Otherwise, adding someone who is already
    // an admin, or taking out someone who isn't, changes nothing.
    if (admin_change->only)
      admins.assign(1, admin_change->who);
    else if (admin_change->on && at == admins.end())
      admins.push_back(admin_change->who);
    else if (!admin_change->on && at != admins.end())
      admins.erase(at);
  }
  if (next.kind == "group") {
    // The admin change may have named someone who is leaving, or taken the last admin away:
    // the record is settled the same way as for any change of people.
    std::erase_if(next.admins, [&](const std::string& id) { return !after.contains(id); });
    if (next.admins.empty() && !after.empty()) {
      // Passing `after` as both the old and the new people means nobody seems to join or leave, so
      // this call serves to choose an admin. Just its `admins` are taken, which keeps the fields
      // settled above.
      mls::GroupExtension settled = next;
      settled.admins.clear();
      next.admins = copy_group_record(settled, after, after, epoch).admins;
    }
  }
  return next;
}

namespace {

void commit_membership(Client& client, std::span<const std::uint8_t> group,
                       const std::vector<Bytes>& key_packages,
                       const std::vector<mls::MemberIdentity>& removals,
                       const std::optional<AdminChange>& admin_change,
                       const std::function<void(mls::GroupExtension&)>* adjust) {
  std::vector<mls::MemberIdentity> added;
  // Checking a package also yields the identity and device it would add, which the size count and
  // the recipient list need.
  for (const Bytes& package : key_packages)
    added.push_back(mls::check_key_package(client.mls, package));

  const MembershipAfter change =
      membership_after(mls::group_members(client.mls, group),
                       mls::pending_removals(client.mls, group), removals, added);
  const mls::GroupExtension current = mls::group_extension(client.mls, group);
  check_group_size(current, change);

  const std::uint64_t epoch = mls::group_epoch(client.mls, group);
  mls::GroupExtension next =
      next_membership_extension(current, change.before, change.after, epoch, admin_change);
  // The caller's change isn't settled again, so what it sets is what the commit carries.
  if (adjust != nullptr) (*adjust)(next);
  std::optional<mls::GroupExtension> carried;
  // The serialized forms are compared, and `carried` stays empty when they are equal, so the
  // commit then brings no extension change.
  if (mls::serialize_group_extension(next) != mls::serialize_group_extension(current))
    carried = next;

  mls::CommitOutput bundle =
      mls::commit_members(client.mls, group, key_packages, removals, carried);
  // A set, so two key packages of one newcomer name that person once. A commit that just removes
  // people lists this account alone.
  std::set<std::string> recipients{client.id};
  for (const auto& m : added) recipients.insert(m.identity_id);
  commit_via_hub(client, group, std::move(bundle),
                 std::vector<std::string>(recipients.begin(), recipients.end()));
}

}  // namespace

void membership_commit(Client& client, std::span<const std::uint8_t> group,
                       const std::vector<Bytes>& key_packages,
                       const std::vector<mls::MemberIdentity>& removals,
                       const std::optional<AdminChange>& admin_change) {
  commit_membership(client, group, key_packages, removals, admin_change, nullptr);
}

void membership_commit_adjusted(Client& client, std::span<const std::uint8_t> group,
                                const std::vector<Bytes>& key_packages,
                                const std::vector<mls::MemberIdentity>& removals,
                                const std::function<void(mls::GroupExtension&)>& adjust) {
  commit_membership(client, group, key_packages, removals, std::nullopt, &adjust);
}

void send_group_meta(Client& client, std::span<const std::uint8_t> group) {
  const Chat* chat = nullptr;
  for (const auto& [key, c] : client.chats)
    if (c.group && std::equal(c.group->begin(), c.group->end(), group.begin(), group.end())) {
      chat = &c;
      break;
    }
  if (chat == nullptr) return;
  json::JsonValue content = json::JsonValue::object();
  content.set("t", "group-meta");
  content.set("ts", platform::now());
  content.set("name", chat->name);
  content.set("topic", chat->topic);
  if (chat->picture) {
    json::JsonValue avatar = json::JsonValue::object();
    avatar.set("mime", chat->picture->mime);
    avatar.set("data", json::JsonValue::bytes(chat->picture->data));
    content.set("avatar", std::move(avatar));
  } else {
    // The field is set even without a picture, so the content has an "avatar" key in both cases.
    content.set("avatar", json::JsonValue());
  }
  chats::send_app_message(client, group, content, false);
}

}  // namespace corvane::client::groups
