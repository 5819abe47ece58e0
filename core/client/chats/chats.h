// Chats: finding a chat from what a user typed, local notes, history reads, the seen counter,
// the not-ready flag, and the notes written when the devices in a group change.
//
// Threads: called under the account's core mutex.
#pragma once
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/client/mod.h"

namespace corvane::client::chats {

struct HistoryPage {
  std::vector<Message> messages;
  std::uint64_t start = 0;
  std::uint64_t total = 0;
};

// A chat key, a group chat's unique name, or a contact's handle.
ChatKey resolve_chat(const Client& client, std::string_view text);
// Appends a local note at the corrected time; nothing when there is no such chat. Doesn't save.
void add_note(Client& client, std::string_view key, std::string text);
void push_message(Client& client, std::string_view key, Message message);
std::vector<Message> history(const Client& client, std::string_view key);
HistoryPage history_page(const Client& client, std::string_view key,
                         std::optional<std::uint64_t> end, std::uint64_t limit);
void mark_seen(Client& client, std::string_view key);
bool chat_unready(Client& client, std::string_view key);
// Notes about devices added to or removed from the group since `before`, for the identities
// the filter accepts. Answers the chat that got notes.
std::optional<ChatKey> device_change_notes(Client& client, std::span<const std::uint8_t> group,
                                           const std::vector<mls::MemberIdentity>& before,
                                           const std::function<bool(const std::string&)>& filter);
Error err_no_chat(const Client& client, std::string_view key);

}  // namespace corvane::client::chats
