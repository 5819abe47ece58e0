#include "core/client/groups/rules.h"

#include <algorithm>
#include <tuple>

#include "core/client/authz/authz.h"
#include "core/client/groups/approvals.h"
#include "core/platform/clock.h"

namespace corvane::client::groups {

namespace {

// How long a used approval is remembered after its expiry, so that a commit can't use it
// again while some device might still take it as valid.
constexpr std::uint64_t used_grace = 3600;

[[noreturn]] void refuse(std::string text) { throw rule_broken(std::move(text)); }

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

std::vector<identity::ChainStep> devices_of(Client& client, std::string_view id,
                                            std::uint64_t commit_time) {
  try {
    return authz::current_devices(client, id, commit_time);
  } catch (const Error& e) {
    throw Undecided(e);
  }
}

// Whether the account had `key` around the commit time. Times are whole seconds, so a copy
// fetched in the commit's own second may predate a chain entry of that same second (a device
// added and at once committed into the group): a device missing from such a copy is looked up
// once more before the commit is judged. A copy fetched after that second is taken as it is.
bool had_device(Client& client, std::string_view id, std::span<const std::uint8_t> device_key,
                std::uint64_t commit_time) {
  const auto key = key32(device_key);
  if (!key) return false;
  if (authz::device_was_current(devices_of(client, id, commit_time), *key, commit_time))
    return true;
  const auto cached = client.device_cache.find(std::string(id));
  if (cached == client.device_cache.end() || cached->second > commit_time) return false;
  return authz::device_was_current(devices_of(client, id, commit_time + 1), *key, commit_time);
}

// Every added device must have been on its account around the commit time.
void check_added_devices(Client& client, std::uint64_t commit_time,
                         const mls::IncomingCommit& commit) {
  for (const auto& added : commit.added) {
    if (!had_device(client, added.identity_id, added.device_key, commit_time))
      refuse(fill("a commit added a device that isn't @{}'s, or was removed from the account",
                  {handle_of(client, added.identity_id)}));
  }
}

// A leaf that gets a new node (the committer's through its path, another through an Update)
// stays what it was: the same account, on a device that account has around the commit time.
// Otherwise a member could take on someone else's identity, and their rights with it.
void check_updated_leaves(Client& client, std::uint64_t commit_time,
                          const mls::IncomingCommit& commit) {
  for (const auto& update : commit.updated) {
    const std::string& id = update.after.identity_id;
    if (id != update.before.identity_id)
      refuse(fill("a commit made a device of @{} claim to be @{}'s",
                  {handle_of(client, update.before.identity_id), handle_of(client, id)}));
    if (!had_device(client, id, update.after.device_key, commit_time))
      refuse(fill("a commit updated a device that isn't @{}'s, or was removed from the account",
                  {handle_of(client, id)}));
  }
}

// A direct chat keeps its two people and its settings; only its hub may move.
void check_direct_chat(const mls::GroupExtension& current, const mls::GroupExtension& next,
                       const std::set<std::string>& after) {
  if (!current.since.empty())
    for (const auto& id : after)
      if (!current.since.contains(id)) refuse("a commit added a third person to a direct chat");
  if (next.admins != current.admins || next.since != current.since || next.used != current.used ||
      next.approval != current.approval)
    refuse("a commit changed a direct chat's settings");
}

// A member who isn't an admin may take a device out only when its own account already let
// it go, or when the device's account asked to leave.
void check_removals(Client& client, std::uint64_t commit_time, const mls::IncomingCommit& commit) {
  for (const auto& removal : commit.removed) {
    if (removal.removed_identity == removal.proposer_identity) continue;
    const auto key = key32(removal.removed_device_key);
    bool gone = false;
    if (key) {
      try {
        gone = authz::is_removed_device(client, removal.removed_identity, *key, commit_time);
      } catch (const Error& e) {
        throw Undecided(e);
      }
    }
    if (!gone)
      refuse(
          fill("@{} removed someone without being an admin", {handle_of(client, commit.sender)}));
  }
}

// A member who isn't an admin may change nothing but the membership, and may add one person
// only with a fresh approval of an admin of the group as it stands, marked used.
void check_member_commit(Client& client, std::uint64_t commit_time,
                         const mls::IncomingCommit& commit, const mls::GroupExtension& expected,
                         const std::set<std::string>& before, const std::set<std::string>& after) {
  const mls::GroupExtension& current = commit.previous_extension;
  const mls::GroupExtension& next = commit.next_extension;
  if (next.hub != current.hub) refuse("only an admin can move the group");
  if (next.admins != expected.admins) refuse("only an admin can change who's an admin");

  std::set<std::string> new_keys;
  for (const auto& [key, exp] : next.used)
    if (!current.used.contains(key)) new_keys.insert(key);
  const bool fresh = next.approval && (!current.approval || *current.approval != *next.approval);

  std::vector<std::string> added;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(added));
  if (added.empty()) {
    if (!new_keys.empty() || fresh) refuse("an approval used without an Add");
    return;
  }
  if (added.size() > 1) refuse("a member who isn't an admin can add one person at a time");
  const std::string& person = added.front();
  if (!fresh)
    refuse(fill("@{} added @{} without an admin's approval",
                {handle_of(client, commit.sender), handle_of(client, person)}));

  signed_::SignedRecord approval;
  try {
    approval = signed_::parse(*next.approval);
  } catch (const Error& e) {
    refuse(fill("a malformed approval: {}", {e.message()}));
  }
  // Judged against the extension the commit starts from: an admin the commit itself names
  // can't approve the add that same commit makes.
  check_approval(client, commit.group_id, current, approval, person, commit.epoch, commit_time);
  const Bytes request = json::get_bytes(json::parse(approval.b), "request");
  if (new_keys != std::set<std::string>{json::base64url(request)})
    refuse("the approval wasn't marked used");
}

}  // namespace

Error rule_broken(std::string text) { return Error::composed(std::move(text)); }

void check_group_rules(Client& client, std::uint64_t commit_time,
                       const mls::IncomingCommit& commit) {
  const mls::GroupExtension& current = commit.previous_extension;
  const mls::GroupExtension& next = commit.next_extension;
  const auto members_after = mls::members_after_commit(commit);
  const std::set<std::string> before = people_of(commit.members);
  const std::set<std::string> after = people_of(members_after);

  check_added_devices(client, commit_time, commit);
  check_updated_leaves(client, commit_time, commit);
  if (next.kind != current.kind || next.replaces != current.replaces)
    refuse("a commit changed the group's kind or link");
  if (current.kind != "group") return check_direct_chat(current, next, after);

  if (after.size() > max_people || members_after.size() > max_devices)
    refuse(fill("a commit went over {} people or {} devices",
                {std::to_string(max_people), std::to_string(max_devices)}));
  const bool by_admin = contains(current.admins, commit.sender);
  if (!by_admin) check_removals(client, commit_time, commit);

  const mls::GroupExtension expected = copy_group_record(current, before, after, commit.epoch);
  if (next.since != expected.since)
    refuse("a commit's member list (since) doesn't match who's in the group");
  const bool admins_in_group = std::all_of(next.admins.begin(), next.admins.end(),
                                           [&](const auto& id) { return after.contains(id); });
  if (!admins_in_group || (next.admins.empty() && !after.empty()))
    refuse("a commit left the group's admins wrong");
  for (const auto& [key, exp] : current.used)
    if (!next.used.contains(key) && exp >= commit_time)
      refuse("a commit dropped an add approval that hadn't expired");

  if (!by_admin) check_member_commit(client, commit_time, commit, expected, before, after);
}

mls::GroupExtension copy_group_record(const mls::GroupExtension& current,
                                      const std::set<std::string>& before,
                                      const std::set<std::string>& after, std::uint64_t epoch) {
  mls::GroupExtension next = current;
  if (next.kind != "group") return next;
  std::erase_if(next.since, [&](const auto& entry) { return !after.contains(entry.first); });
  for (const auto& id : after)
    if (!before.contains(id)) next.since[id] = epoch + 1;
  std::erase_if(next.admins, [&](const auto& id) { return !after.contains(id); });
  if (next.admins.empty() && !after.empty()) {
    // The longest-standing member takes over; someone without a `since` entry ranks last,
    // and the smaller identity ID breaks a tie.
    auto rank = [&](const std::string& id) {
      const auto it = next.since.find(id);
      return std::tuple(it == next.since.end(), it == next.since.end() ? 0 : it->second,
                        std::string_view(id));
    };
    next.admins.push_back(
        *std::min_element(after.begin(), after.end(),
                          [&](const auto& a, const auto& b) { return rank(a) < rank(b); }));
  }
  return next;
}

void prune_used(mls::GroupExtension& extension) { prune_used(extension, platform::now()); }

void prune_used(mls::GroupExtension& extension, std::uint64_t now) {
  std::erase_if(extension.used,
                [&](const auto& entry) { return entry.second + used_grace <= now; });
}

void check_group_picture(std::string_view mime, std::span<const std::uint8_t> data) {
  if (mime != "image/png" && mime != "image/jpeg" && mime != "image/webp" && mime != "image/gif")
    throw Error::literal("a group picture is a PNG, JPEG, WebP, or GIF");
  if (data.empty() || data.size() > 262'144)
    throw Error::literal("a group picture is at most 256 KiB");
}

PictureChange read_group_picture(const json::JsonValue& content) {
  const json::JsonValue* avatar = json::get(content, "avatar");
  if (avatar == nullptr) return PictureUnchanged{};
  if (avatar->is_null()) return PictureRemoved{};
  GroupPicture picture{json::get_text(*avatar, "mime"), json::get_bytes(*avatar, "data")};
  check_group_picture(picture.mime, picture.data);
  return picture;
}

}  // namespace corvane::client::groups
