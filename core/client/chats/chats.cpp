/*
 * Looks up chats and works on their message lists: resolving what a user typed to a key, appending
 * notes, reading pages of history, tracking what was seen, and reporting device changes. Lookups
 * by key treat an unknown chat as nothing to do or an empty answer, not as an error;
 * `resolve_chat` instead ends in the contact lookup when nothing else matches. Notes go through
 * `add_note` to `push_message`, which only change memory, so a caller that wants them kept must
 * save. `mark_seen` is the one function here that saves by itself.
 */
#include "core/client/chats/chats.h"

#include <map>
#include <set>

#include "core/client/contacts/contacts.h"
#include "core/client/groups/commit.h"
#include "core/client/store/store.h"
#include "core/platform/clock.h"

namespace corvane::client::chats {

// Tries an exact key, then a group name, then a contact. The key built from a contact isn't
// checked against `client.chats`, so callers must be ready for a chat that doesn't exist yet.
ChatKey resolve_chat(const Client& client, std::string_view text) {
  if (client.chats.contains(std::string(text))) return std::string(text);
  const ChatKey* named = nullptr;
  int matches = 0;
  for (const auto& [key, chat] : client.chats)
    if (chat.kind == ChatKind::group && !chat.name.empty() && chat.name == text) {
      named = &key;
      ++matches;
    }
  // Two groups sharing the name give 2 matches, and neither is picked: the text goes on to the
  // contact lookup instead of choosing a chat by map order.
  if (matches == 1) return *named;
  return "d:" + contacts::find_contact(client, text).id;
}

void add_note(Client& client, std::string_view key, std::string text) {
  push_message(client, key, note_message(std::move(text), platform::now()));
}

void push_message(Client& client, std::string_view key, Message message) {
  if (Chat* chat = chat_mut(client.chats, key)) chat->messages.push_back(std::move(message));
}

std::vector<Message> history(const Client& client, std::string_view key) {
  auto it = client.chats.find(std::string(key));
  return it == client.chats.end() ? std::vector<Message>{} : it->second.messages.view();
}

// `end` is exclusive, so a page's `start` can be passed as the next `end` to read backwards. With
// 100 messages and a limit of 30, no `end` gives 70 to 100, and `end` 70 gives 40 to 70.
HistoryPage history_page(const Client& client, std::string_view key,
                         std::optional<std::uint64_t> end, std::uint64_t limit) {
  auto it = client.chats.find(std::string(key));
  if (it == client.chats.end()) return {};
  const auto& messages = it->second.messages;
  const std::uint64_t count = messages.size();
  // An `end` past the last message falls back to the count, which keeps the iterators below within
  // the list.
  const std::uint64_t stop = end && *end <= count ? *end : count;
  // Tested before subtracting because the numbers are unsigned: `stop` 10 with limit 30 must give
  // 0, not wrap around.
  const std::uint64_t start = stop < limit ? 0 : stop - limit;
  return {std::vector<Message>(messages.begin() + static_cast<std::ptrdiff_t>(start),
                               messages.begin() + static_cast<std::ptrdiff_t>(stop)),
          start, count};
}

void mark_seen(Client& client, std::string_view key) {
  Chat* chat = chat_mut(client.chats, key);
  // Returning when nothing moved spares a write of the whole profile each time an already read
  // chat is opened.
  if (!chat || chat->seen == chat->messages.size()) return;
  chat->seen = chat->messages.size();
  store::save_profile(client);
}

// True when the chat should be usable but its group isn't there. An unknown chat, or a direct chat
// whose peer isn't an accepted contact, answers false: it has no group to wait for.
bool chat_unready(Client& client, std::string_view key) {
  const Chat* chat = chat_mut(client.chats, key);
  if (!chat) return false;
  if (chat->kind == ChatKind::direct) {
    if (!chat->peer) return false;
    auto peer = client.peers.find(*chat->peer);
    if (peer == client.peers.end() || peer->second.state != PeerState::contact) return false;
  }
  if (!chat->group) return true;
  try {
    // Called only to see whether it throws; the extension itself isn't used.
    mls::group_extension(client.mls, *chat->group);
  } catch (const Error&) {
    return true;
  }
  return false;
}

// `before` must be read before the group changes and this called after, since the current members
// are fetched here. Nothing is saved.
std::optional<ChatKey> device_change_notes(Client& client, std::span<const std::uint8_t> group,
                                           const std::vector<mls::MemberIdentity>& before,
                                           const std::function<bool(const std::string&)>& filter) {
  const auto now = mls::group_members(client.mls, group);
  const auto key = groups::chat_of_group(client, group);
  if (!key) return std::nullopt;
  // For each identity, the first set holds its device keys before the change and the second those
  // now. An identity found on one side only gets an empty set on the other, so all its devices
  // count as added or removed.
  std::map<std::string, std::pair<std::set<Bytes>, std::set<Bytes>>> devices;
  for (const auto& m : before)
    if (filter(m.identity_id)) devices[m.identity_id].first.insert(m.device_key);
  for (const auto& m : now)
    if (filter(m.identity_id)) devices[m.identity_id].second.insert(m.device_key);
  std::vector<std::string> notes;
  for (const auto& [id, sets] : devices) {
    std::size_t removed = 0, added = 0;
    // Each key is looked up in the other set, so a swap isn't netted out: {A, B} becoming {B, C}
    // gives one removed and one added, and both are noted.
    for (const auto& k : sets.first) removed += !sets.second.contains(k);
    for (const auto& k : sets.second) added += !sets.first.contains(k);
    const std::string n_removed = std::to_string(removed), n_added = std::to_string(added);
    if (id == client.id) {
      if (removed == 1) notes.push_back("A device was removed from your account");
      if (removed > 1)
        notes.push_back(fill("{} devices were removed from your account", {n_removed}));
      if (added == 1) notes.push_back("A new device was added to your account");
      if (added > 1) notes.push_back(fill("{} new devices were added to your account", {n_added}));
    } else {
      const std::string who = "@" + handle_of(client, id);
      if (removed == 1) notes.push_back(fill("A device of {}'s was removed", {who}));
      if (removed > 1) notes.push_back(fill("{} of {}'s devices were removed", {n_removed, who}));
      if (added == 1) notes.push_back(fill("{} has a new device", {who}));
      if (added > 1) notes.push_back(fill("{} has {} new devices", {who, n_added}));
    }
  }
  if (notes.empty()) return std::nullopt;
  for (auto& note : notes) add_note(client, *key, std::move(note));
  return key;
}

// Builds the error for the caller to throw; it doesn't throw by itself.
Error err_no_chat(const Client& client, std::string_view key) {
  return Error::composed(fill("no chat with {} yet", {chat_title(client, key)}));
}

}  // namespace corvane::client::chats
