// The history log: per chat, the signed copy of every application message this account sent
// or received, exactly as it was signed, and the line format that history export and import
// and the backup share.
//
// Promises:
// - `log_message` never fails and never removes or reorders a line: a record that can't be
//   read is left out, a record seen among the chat's latest 200 lines isn't added again, and
//   signals that mean nothing later (typing, receipts, call signals, verification steps) are
//   never kept.
// - While the backup is on, every line it adds is also queued, as a message line, in
//   `backup.pending` for the next backup upload.
// - Every line text is canonical JSON, so equal lines are equal texts.
//
// Threads: called under the account's core mutex; nothing here blocks or locks.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/client/mod.h"

namespace corvane::client::history {

// The first line of an export: who made it, and when (Unix seconds).
struct Header {
  std::string id;
  std::uint64_t made = 0;
  bool operator==(const Header&) const = default;
};

// Introduces a chat; `chat` is the chat value (see `find_chat`), `name` is left out when empty.
struct ChatLine {
  json::JsonValue chat;
  ChatKind kind = ChatKind::direct;
  std::string name;
  bool operator==(const ChatLine&) const = default;
};

// One message of a chat: the signed "app-message" record as it was signed.
struct MessageLine {
  json::JsonValue chat;
  signed_::SignedRecord msg;
  bool operator==(const MessageLine&) const = default;
};

// Lines are told apart by "t": "history", "chat" or "msg".
using HistoryLine = std::variant<Header, ChatLine, MessageLine>;

json::JsonValue line_value(const HistoryLine& line);
// The canonical JSON text of the line, without the line feed that ends it in an export.
std::string line_text(const HistoryLine& line);

// How a line names a chat: a group chat by its group ID as bytes (`group` when given, else
// the chat's own group), a direct chat by the contact's identity ID as text. None when there
// is no such chat or it has neither.
std::optional<json::JsonValue> find_chat(const ChatMap& chats, const ChatKey& key,
                                         const std::optional<Bytes>& group);

// Adds the record to the chat's list in `client.log` unless its content is of a kind that is
// never kept, its body isn't JSON, or the same line is among the chat's latest 200; queues
// the message line for the backup while the backup is on. Never fails.
void log_message(Client& client, const ChatKey& key, const signed_::SignedRecord& record);

}  // namespace corvane::client::history
