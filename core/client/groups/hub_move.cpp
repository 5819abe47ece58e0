#include "core/client/groups/hub_move.h"

#include <algorithm>
#include <set>

#include "core/client/chats/chats.h"
#include "core/client/groups/commit.h"
#include "core/client/groups/lookups.h"
#include "core/client/groups/membership.h"
#include "core/client/groups/process.h"
#include "core/client/groups/rules.h"
#include "core/client/store/store.h"

namespace corvane::client::groups {

namespace {

// Refuses the move unless this account is an admin of a group hubbed elsewhere.
void check_movable(Client& client, std::span<const std::uint8_t> group) {
  mls::GroupExtension current;
  try {
    current = mls::group_extension(client.mls, group);
  } catch (const Error&) {
    throw Error::literal("only an admin can move the group");
  }
  if (std::find(current.admins.begin(), current.admins.end(), client.id) == current.admins.end())
    throw Error::literal("only an admin can move the group");
  if (current.hub == client.server)
    throw Error::literal("the group's hub is already your homeserver");
}

// The move commit, staged: the membership commit's extension for nobody added or removed
// but the group's Remove proposals, with the own homeserver as hub.
mls::CommitOutput stage_move_commit(Client& client, std::span<const std::uint8_t> group) {
  const MembershipAfter change = membership_after(mls::group_members(client.mls, group),
                                                  mls::pending_removals(client.mls, group), {}, {});
  const mls::GroupExtension current = mls::group_extension(client.mls, group);
  check_group_size(current, change);
  const std::uint64_t epoch = mls::group_epoch(client.mls, group);
  mls::GroupExtension next =
      next_membership_extension(current, change.before, change.after, epoch, std::nullopt);
  next.hub = client.server;
  std::optional<mls::GroupExtension> carried;
  if (mls::serialize_group_extension(next) != mls::serialize_group_extension(current))
    carried = std::move(next);
  return mls::commit_members(client.mls, group, {}, {}, carried);
}

// Registers the group on the own homeserver from the epoch the commit starts, under that
// epoch's hub key. On failure the staged commit is dropped.
void register_on_own_server(Client& client, std::span<const std::uint8_t> group,
                            const mls::CommitOutput& bundle) {
  if (bundle.epoch >= static_cast<std::uint64_t>(json::max_int))
    defect("an epoch is out of range");
  json::JsonValue body = json::JsonValue::object();
  body.set("group", json::JsonValue::bytes(group));
  body.set("kind", "group");
  body.set("epoch-key", json::JsonValue::bytes(bundle.next_hub_key));
  body.set("epoch", bundle.epoch + 1);
  try {
    client.api.request("POST", "groups/create", body);
  } catch (const Error& refused) {
    mls::clear_pending_commit(client.mls, group);
    throw Error::composed(fill("your homeserver couldn't take over the group ({}); re-create it instead",
                               {refused.message()}));
  }
}

// Withdraws the registration of a move that didn't go through; the failure's text when the
// own homeserver won't let it go.
std::optional<std::string> withdraw_registration(Client& client,
                                                 std::span<const std::uint8_t> group) {
  json::JsonValue body = json::JsonValue::object();
  body.set("group", json::JsonValue::bytes(group));
  try {
    client.api.request("POST", "groups/unregister", body);
  } catch (const Error& e) {
    return e.message();
  }
  // Unregistering also ended this account's own membership record on its server, which the
  // group still has at its old hub.
  try {
    client.api.request("POST", "groups/register", body);
  } catch (const Error&) {
    // The server only counts the account out of a group it is in; nothing here depends on it.
  }
  return std::nullopt;
}

}  // namespace

void move_hub(Client& client, std::string_view chat) {
  const GroupChat target = group_of_chat(client, chat);
  check_movable(client, target.group);
  for (int attempt = 1;; ++attempt) {
    mls::CommitOutput bundle = stage_move_commit(client, target.group);
    register_on_own_server(client, target.group, bundle);
    // What the chat showed before this try: a move that fails leaves it so.
    const std::uint64_t fail_since = client.chats.at(target.key).fail_since;
    try {
      commit_via_hub(client, target.group, std::move(bundle), {client.id});
      break;
    } catch (const Error& failed) {
      Chat& kept = client.chats.at(target.key);
      // No clear answer: the hub may have the commit, and settling it later may complete the
      // move, so the registration has to stay.
      if (kept.unsent) throw;
      kept.fail_since = fail_since;
      if (const auto held = withdraw_registration(client, target.group))
        throw Error::composed(fill("{}; your homeserver still holds the group, which couldn't be withdrawn ({}), so moving it again may fail",
                                   {failed.message(), *held}));
      if (!is_stale_epoch(failed)) throw;
      if (attempt == max_move_tries)
        throw Error::composed(fill("other changes to the group got to its hub first {} times in a row; try moving it again later",
                                   {std::to_string(max_move_tries)}));
      // Someone else's commit got in first: take it, then build the move on top of it.
      std::vector<ClientEvent> events;
      catch_up(client, target.group, events);
      for (auto& e : events) client.push(std::move(e));
      check_movable(client, target.group);
    }
  }
  chats::add_note(client, target.key, fill("You moved this group to {}", {client.server}));
  store::save_profile(client);
}

}  // namespace corvane::client::groups
