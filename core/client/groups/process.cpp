/*
 * Applies commits that arrive for a group and turns them into chat state, notes and events.
 * `catch_up` fetches them from the hub, checks their receipts and passes them on in epoch order to
 * `process_commit`, which has the MLS layer call the group rules and then leaves the bookkeeping
 * to `commit_applied` and `membership_notes`. `detect_fork` compares a further commit for a past
 * epoch with the hash kept in `chat.applied`. When a group can't be followed further, the reason
 * goes into `chat.frozen`, and a reason already there is kept.
 */
#include "core/client/groups/process.h"

#include <algorithm>
#include <utility>

#include "core/client/chats/chats.h"
#include "core/client/groups/account.h"
#include "core/client/groups/commit.h"
#include "core/client/groups/rules.h"
#include "core/client/groups/unregister.h"
#include "core/client/sync/receipts.h"
#include "core/diag.h"
#include "core/platform/clock.h"

namespace corvane::client::groups {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// The verdict of the rules, kept apart from failures of the MLS layer itself.
enum class Verdict { none, broken, undecided };

// More commits than any honest hub puts in one catch-up answer (corvane-testserver sends at
// most 256); a bigger answer is refused before any of it is applied.
constexpr std::size_t max_catch_up_items = 1024;

void replace_first(std::string& text, std::string_view from, std::string_view to) {
  if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
}

}  // namespace

// Returns normally for a commit that breaks the rules and for a lost own commit, leaving the epoch
// where it was; a caller that needs to know whether the group moved has to compare epochs, as
// `catch_up` does. Undecided rules and other failures are thrown.
void process_commit(Client& client, std::span<const std::uint8_t> group,
                    std::span<const std::uint8_t> commit, std::uint64_t commit_time,
                    std::vector<ClientEvent>& events) {
  // Read before the message is processed, because applying it moves the group on; the commit is
  // recorded under the epoch it was made in.
  const std::uint64_t epoch = mls::group_epoch(client.mls, group);
  Verdict verdict = Verdict::none;
  const mls::CommitCheck rules = [&](const mls::IncomingCommit& incoming) {
    try {
      check_group_rules(client, commit_time, incoming);
    } catch (const Undecided&) {
      verdict = Verdict::undecided;
      throw;
    } catch (const Error& e) {
      // Only a composed error counts as a broken rule. Any other error leaves the verdict at
      // `none`, so it is rethrown below as a plain failure and the chat isn't frozen.
      if (e.is_composed()) verdict = Verdict::broken;
      throw;
    }
  };

  mls::MlsIncoming incoming;
  try {
    incoming = mls::process_message(client.mls, commit, rules);
  } catch (const mls::OwnCommitLost&) {
    // The hub took this device's own commit for this step, but the state it was staged in is
    // gone here: no later commit of the group can be applied, so the chat stops following it
    // and says so rather than falling silently behind.
    const auto key = chat_of_group(client, group);
    if (!key) return;
    Chat& chat = client.chats.at(*key);
    if (!chat.frozen.empty()) return;
    chat.frozen =
        "the group's hub took a change this device made and then lost, and it can't "
        "apply its own path";
    chats::add_note(client, *key,
                    "The group's hub took a change this device made, but this device lost it "
                    "before applying it, and it can't apply its own path. This device stopped "
                    "following the group. Re-create the group to keep changing who's in it.");
    events.push_back(event::ChatEvent{*key});
    return;
  } catch (const Error& e) {
    const auto key = chat_of_group(client, group);
    if (verdict == Verdict::broken) {
      if (!key) return;
      Chat& chat = client.chats.at(*key);
      // A chat that is already frozen keeps its first reason and gets no second note when the same
      // commit is delivered again.
      if (!chat.frozen.empty()) return;
      chat.frozen = e.message();
      chats::add_note(client, *key,
                      fill("A change to this group broke the group rules, so this device didn't "
                           "apply it ({}). Re-create the group to keep changing who's in it.",
                           {e.message()}));
      events.push_back(event::ChatEvent{*key});
      return;
    }
    if (verdict == Verdict::undecided && key) {
      Chat& chat = client.chats.at(*key);
      // The commit may be tried many times while it can't be checked; the note and event come with
      // the first try alone, and `undecided_since` keeps that first time.
      if (chat.undecided_since == 0) {
        chat.undecided_since = platform::now();
        chats::add_note(client, *key,
                        fill("A change to this group can't be checked yet ({}), so this device is "
                             "waiting to apply it, and can't follow the group until then. Corvane "
                             "keeps trying.",
                             {e.message()}));
        events.push_back(event::ChatEvent{*key});
      }
    }
    // The commit hasn't been applied, so the caller must see the failure and not count it as done.
    throw;
  }

  if (auto* own = std::get_if<mls::IncomingOwnCommit>(&incoming)) {
    // Our own commit coming back: when its send had no clear answer it is still pending here,
    // and its arrival is the hub's word that it was taken. It brings what the answer would.
    if (own->pending) {
      // Taken before the merge, which replaces the member list and extension that the notes are
      // compared against.
      const OwnCommitBefore before = own_commit_before(client, group);
      mls::merge_pending_commit(client.mls, group);
      own_commit_applied(client, group, epoch, commit, before, events);
    }
    // An own commit that is no longer pending was merged earlier, so its echo needs nothing more.
    return;
  }
  auto* applied = std::get_if<mls::IncomingCommit>(&incoming);
  if (!applied) throw Error::literal("expected a commit");

  const auto key = chat_of_group(client, group);
  if (!key) return;
  const std::set<std::string> after = people_of(mls::members_after_commit(*applied));
  std::map<std::string, std::string> removals;
  // `emplace` keeps the first entry, so a person removed with several devices is credited to the
  // proposer of the first removal listed.
  for (const auto& r : applied->removed) removals.emplace(r.removed_identity, r.proposer_identity);
  commit_applied(client, group, epoch, commit, applied->members, after, applied->sender, removals,
                 events);

  if (applied->extension_changed) {
    std::optional<mls::GroupExtension> next;
    try {
      next = mls::group_extension(client.mls, group);
    } catch (const Error&) {
    }
    if (next) {
      const mls::GroupExtension& old = applied->previous_extension;
      const std::string who =
          applied->sender == client.id ? "You" : "@" + handle_of(client, applied->sender);
      for (const auto& admin : next->admins) {
        if (contains(old.admins, admin)) continue;
        // A sender who was an admin before this commit is named as the one who made the change.
        // Otherwise the new admin came from settling the group, for instance when a plain member
        // commits the last admin's departure, and the note names no one as the cause.
        if (contains(old.admins, applied->sender)) {
          chats::add_note(client, *key, fill("{} made {} an admin", {who, mention(client, admin)}));
        } else {
          std::string note = fill("{} is now an admin", {mention(client, admin)});
          // For this account the text starts as "you is now an admin" and becomes "You are now an
          // admin".
          replace_first(note, "you is", "You are");
          chats::add_note(client, *key, std::move(note));
        }
      }
      // Someone who left the group altogether is skipped, as the membership notes cover that, and
      // so is a sender who gave up their own admin role, as in a hand-over.
      for (const auto& admin : old.admins)
        if (!contains(next->admins, admin) && after.contains(admin) && admin != applied->sender)
          chats::add_note(client, *key,
                          fill("{} removed {} as an admin", {who, mention(client, admin)}));
      if (next->hub != old.hub)
        chats::add_note(client, *key, fill("{} moved this group to {}", {who, next->hub}));
      events.push_back(event::ChatEvent{*key});
    }
  }

  Chat& chat = client.chats.at(*key);
  if (after.contains(client.id)) {
    // The account is still in the group through another device, so this device marks the chat as
    // left but doesn't unregister the group, which the other devices still use.
    if (applied->removes_this_device) {
      chat.left = true;
      events.push_back(event::ChatEvent{*key});
    } else if (chat.leaving) {
      // MLS proposals are valid just for the epoch they were made in. This commit moved the group
      // on without taking the account out, so the leave has to be proposed again. A failure here
      // is dropped because `leaving` stays set and the next applied commit tries again.
      try {
        send_leave(client, group);
      } catch (const Error&) {
      }
    }
    return;
  }
  // If a leave was under way, "You left the group" was noted when it began, either by this device
  // or by `left_elsewhere`, so the removal itself adds no second note.
  const bool was_leaving = chat.leaving;
  unregister_group(client, *key, group);
  if (!was_leaving) {
    for (const auto& r : applied->removed) {
      if (r.removed_identity != client.id) continue;
      chats::add_note(
          client, *key,
          r.proposer_identity == client.id
              ? std::string("You left the group from another device")
              : fill("@{} removed you from the group", {handle_of(client, r.proposer_identity)}));
      break;
    }
  }
  events.push_back(event::ChatEvent{*key});
}

// Must run after the commit is merged: `before_members` brings the old state in, while
// `membership_notes` reads the new one from the MLS store. `epoch` is the one the commit was made
// in, not the one it leads to.
void commit_applied(Client& client, std::span<const std::uint8_t> group, std::uint64_t epoch,
                    std::span<const std::uint8_t> commit,
                    const std::vector<mls::MemberIdentity>& before_members,
                    const std::set<std::string>& after, const std::string& committer,
                    const std::map<std::string, std::string>& removals,
                    std::vector<ClientEvent>& events) {
  const auto key = chat_of_group(client, group);
  if (!key) return;
  record_applied(client.chats.at(*key), epoch, commit);
  const std::set<std::string> before = people_of(before_members);
  for (const auto& person : after) {
    // Peers already known, and the account itself, need no lookup.
    if (person == client.id || client.peers.contains(person)) continue;
    if (!before.contains(person)) {
      try {
        account_of(client, person);
      } catch (const Error&) {
      }
    }
    // Done even when the account lookup above failed, so an unknown person is still marked for a
    // device sync. Someone who was in the group before but isn't a known peer is marked too,
    // without a lookup here.
    client.device_sync.insert(person);
  }
  MarkedList<Message>& messages = client.chats.at(*key).messages;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Reads go through the const `operator[]`, and the mutable one is used just for a message that
    // really changes.
    const Message& m = std::as_const(messages)[i];
    // Whoever's commit brought the person in, a message about adding them is now settled. Someone
    // who was in the group already doesn't count, since this commit didn't add them.
    if (!m.add_who.empty() && after.contains(m.add_who) && !before.contains(m.add_who) &&
        m.add_state != "added")
      messages[i].add_state = "added";
  }
  if (auto e = membership_notes(client, group, before_members, committer, removals))
    events.push_back(std::move(*e));
}

// Returns an event when at least one note was written, or nothing. An extension or member list
// that can't be read gives no notes rather than failing a commit that is already applied.
std::optional<ClientEvent> membership_notes(Client& client, std::span<const std::uint8_t> group,
                                            const std::vector<mls::MemberIdentity>& before,
                                            const std::string& committer,
                                            const std::map<std::string, std::string>& removals) {
  mls::GroupExtension extension;
  try {
    extension = mls::group_extension(client.mls, group);
  } catch (const Error&) {
    return std::nullopt;
  }
  auto event_for = [](const std::optional<ChatKey>& key) -> std::optional<ClientEvent> {
    if (!key) return std::nullopt;
    return event::ChatEvent{*key};
  };
  // Outside a group chat there are no joins or removals to tell, so device changes of every member
  // are noted.
  if (extension.kind != "group") {
    try {
      return event_for(chats::device_change_notes(client, group, before,
                                                  [](const std::string&) { return true; }));
    } catch (const Error&) {
      return std::nullopt;
    }
  }
  const auto key = chat_of_group(client, group);
  if (!key) return std::nullopt;
  std::set<std::string> after, people_before = people_of(before);
  try {
    after = people_of(mls::group_members(client.mls, group));
  } catch (const Error&) {
    return std::nullopt;
  }
  std::vector<std::string> notes;
  // This account's own additions get no note here; the notes below likewise skip people whose
  // removal it proposed, as `remove_member` writes its own.
  if (committer != client.id)
    for (const auto& person : after)
      if (!people_before.contains(person))
        notes.push_back(
            fill("@{} added @{}", {handle_of(client, committer), handle_of(client, person)}));
  for (const auto& person : people_before) {
    // This account's own departure is noted by `process_commit`.
    if (after.contains(person) || person == client.id) continue;
    auto r = removals.find(person);
    // A person counts as having left when they proposed their own removal or when no proposer is
    // known. If B proposed the removal of C, the note is "@B removed @C", even when D made the
    // commit.
    if (r == removals.end() || r->second == person)
      notes.push_back(fill("@{} left the group", {handle_of(client, person)}));
    else if (r->second != client.id)
      notes.push_back(
          fill("@{} removed @{}", {handle_of(client, r->second), handle_of(client, person)}));
  }
  for (auto& note : notes) chats::add_note(client, *key, std::move(note));
  std::optional<ChatKey> devices;
  try {
    // Limited to people present on both sides of the commit, so a newcomer's devices aren't listed
    // again after the "added" note.
    devices = chats::device_change_notes(client, group, before, [&](const std::string& id) {
      return after.contains(id) && people_before.contains(id);
    });
  } catch (const Error&) {
  }
  if (notes.empty() && !devices) return std::nullopt;
  return event::ChatEvent{*key};
}

void detect_fork(Client& client, std::span<const std::uint8_t> group, std::uint64_t epoch,
                 std::span<const std::uint8_t> commit, std::vector<ClientEvent>& events) {
  const auto key = chat_of_group(client, group);
  if (!key) return;
  Chat& chat = client.chats.at(*key);
  auto entry = std::find_if(chat.applied.begin(), chat.applied.end(),
                            [&](const AppliedCommit& a) { return a.epoch == epoch; });
  // Without a recorded commit for that epoch there is nothing to compare with, so no fork can be
  // shown.
  if (entry == chat.applied.end()) return;
  const auto hash = identity::sha256(commit);
  // The same hash means the same commit delivered again, which is harmless. A frozen chat isn't
  // alarmed twice.
  if (std::equal(hash.begin(), hash.end(), entry->hash.begin(), entry->hash.end()) ||
      !chat.frozen.empty())
    return;
  // Only a commit made by a member of that epoch shows that the hub ordered two: bytes the hub
  // or a server on the way made up would otherwise stop the group for good.
  try {
    mls::past_commit_sender(client.mls, group, epoch, commit);
  } catch (const Error& e) {
    diag::log(
        fill("ignored a second commit for epoch {} of a group that no member of that epoch "
             "made: {}",
             {std::to_string(epoch), e.message()}));
    return;
  }
  chat.frozen = "the group's hub gave members different changes for the same step";
  std::string hub;
  try {
    hub = mls::group_extension(client.mls, group).hub;
  } catch (const Error&) {
  }
  chats::add_note(client, *key,
                  fill("{}, the server that orders this group's changes, sent different members "
                       "different changes. This device stopped following them. Re-create the "
                       "group to keep changing who's in it.",
                       {hub}));
  client.alert("alarm", fill("{} gave members of “{}” different changes to the group. Re-create "
                             "it, so it's ordered by another server.",
                             {hub, chat_title(client, *key)}));
  events.push_back(event::ChatEvent{*key});
}

// Handles a leave proposal sent by another device of this account. Setting `leaving` makes this
// device act as if it had started the leave: later commits that don't carry it out make
// `process_commit` propose it again, and a repeated proposal adds no second note.
std::optional<ClientEvent> left_elsewhere(Client& client, std::span<const std::uint8_t> group,
                                          const std::string& proposer) {
  const auto key = chat_of_group(client, group);
  if (!key || proposer != client.id) return std::nullopt;
  Chat& chat = client.chats.at(*key);
  if (chat.leaving) return std::nullopt;
  chat.leaving = true;
  chats::add_note(client, *key, "You left the group from another device");
  return event::ChatEvent{*key};
}

// Asks again after each pass that applied something, and ends when a pass applies nothing or a
// commit leaves the epoch unchanged. The 16 passes bound the work even if the hub keeps sending
// commits. Events gathered before a failure stay in `events`.
void catch_up(Client& client, std::span<const std::uint8_t> group,
              std::vector<ClientEvent>& events) {
  for (int pass = 0; pass < 16; ++pass) {
    // Hub and epoch are read anew in each pass, because the commits of the last one may have
    // changed both. At epoch 7 the path asks for `after=6`, so the first commit wanted is the one
    // made in epoch 7.
    const std::string hub = mls::group_extension(client.mls, group).hub;
    const std::uint64_t epoch = mls::group_epoch(client.mls, group);
    // "after" names the epoch before the first commit wanted; from epoch 0 that is none.
    std::string path = "groups/" + json::base64url(group) + "/commits?after=" +
                       (epoch == 0 ? std::string("-1") : std::to_string(epoch - 1));
    if (hub != client.server) {
      // The name comes from the group's extension, which a commit can change, so it is checked
      // before it goes into a request.
      check_server_name(hub, false);
      path += "&hub=" + api::percent_encode(hub);
    }
    json::JsonValue answer;
    try {
      answer = client.api.request("GET", path);
    } catch (const Error& e) {
      // A 410 answer says the commits are gone, so the gap is flagged on the client as well; the
      // error still reaches the caller.
      if (const api::ApiError* refusal = e.api_error(); refusal && refusal->status == 410)
        client.inbox_gap = true;
      throw;
    }
    const json::Array& items = json::get_array(answer, "items");
    if (items.size() > max_catch_up_items)
      throw Error::composed(
          fill("the hub sent {} commits in one catch-up answer, more than the {} taken at once",
               {std::to_string(items.size()), std::to_string(max_catch_up_items)}));
    bool applied_any = false;
    bool hub_moved = false;
    for (const auto& item : items) {
      const std::uint64_t item_epoch = json::get_uint(item, "epoch");
      // Compared with the live epoch, which moves with each applied commit. At epoch 7, items for
      // 7, 7 and 8 apply the first and the last, and the second 7 is skipped.
      if (item_epoch != mls::group_epoch(client.mls, group)) continue;
      const Bytes data = json::get_bytes(item, "data");
      const json::JsonValue* receipt = json::get(item, "receipt");
      if (!receipt) throw Error::literal("a commit without a receipt");
      json::JsonValue delivery = json::JsonValue::object();
      delivery.set("group", json::JsonValue::bytes(group));
      delivery.set("epoch", item_epoch);
      delivery.set("receipt", *receipt);
      // The receipt is checked before the commit is processed, and the time it yields is the one
      // the group rules are judged by.
      const std::uint64_t commit_time = sync::check_commit_receipt(client, delivery, data);
      const std::uint64_t before = mls::group_epoch(client.mls, group);
      process_commit(client, group, data, commit_time, events);
      if (mls::group_epoch(client.mls, group) == before) {
        // A commit this device can't apply (it broke the rules): the group stops here.
        return;
      }
      applied_any = true;
      // Later commits are ordered by the new hub, so the rest of this answer is dropped and the
      // next pass asks there.
      if (mls::group_extension(client.mls, group).hub != hub) {
        hub_moved = true;
        break;
      }
    }
    if (!applied_any && !hub_moved) return;
  }
}

}  // namespace corvane::client::groups
