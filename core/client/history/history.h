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
// History export and import turn the log into portable JSON lines and back: `export_` writes
// the header, one line per chat and one line per message in time order; `import` takes such
// text back into the same account, checking every message's signature against its sender's
// identity chain before the message reaches the log or a chat.
//
// Threads: called under the account's core mutex. `log_message`, `find_chat` and `export_`
// neither block nor lock; `import` and `import_from_device` block on server requests (chain
// fetches, downloads) while the mutex is held.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

// ---- Export and import ----------------------------------------------------------------------

// What an import did. A message line whose signed copy the chat's log already held counts in
// none of the three.
struct ImportCounts {
  std::uint64_t imported = 0;  // message lines taken in
  std::uint64_t skipped = 0;   // message lines that failed a check and were left out
  std::uint64_t chats = 0;     // chat lines that resolved to a chat
  bool operator==(const ImportCounts&) const = default;
};

// The whole log as JSON lines, each ending with a line feed: the header, every chat line, then
// every message line in order of its sending time. Lines that can't be read, or whose chat is
// gone, are left out; never fails. (`export` itself is a keyword.)
std::string export_(const Client& client);

// A history text read through and checked: every line that would end an import has been
// looked at, and nothing of the text is taken in yet.
struct CheckedHistory {
  std::vector<json::JsonValue> lines;  // its chat and message lines, parsed, in order
};

// Reads a history text the way `import` takes it, changing nothing. Fails, naming the first
// line that caused it, for a line that isn't JSON, a missing header or one of another account
// or format version, a chat line whose chat value can't name a chat of its kind, and a line
// without the chat or the record it needs.
CheckedHistory check(const Client& client, std::string_view text);
CheckedHistory check(const Client& client, std::span<const std::uint8_t> text);

// Takes an export of this account back in. A text that fails `check` changes nothing; in one
// that passes, every bad message line is skipped and counted. Sorts every chat's messages by
// time and saves the profile.
ImportCounts import(Client& client, std::string_view text);
ImportCounts import(Client& client, std::span<const std::uint8_t> text);
ImportCounts import(Client& client, const CheckedHistory& history);

// The key of the chat a chat value names, making the chat when there is none: a direct chat
// names a contact by identity ID, a group chat its group by 32-byte ID (a group some chat
// already has resolves to that chat); any other value is refused. A new group chat is marked
// left; an unnamed one takes `name`.
ChatKey import_chat_key(Client& client, const json::JsonValue& chat, ChatKind kind,
                        std::string_view name);

// Downloads the history files a linking device sent (media references, in order) and answers
// their joined text; the first download error is the result.
Bytes download_from_device(Client& client, const std::vector<json::JsonValue>& refs);

// Imports a checked history a linking device sent, and queues a notice when messages were
// taken in; the import's error is the result.
ImportCounts import_checked_from_device(Client& client, const CheckedHistory& history);

// Both of the above on the joined text of the files, checked first.
ImportCounts import_from_device(Client& client, const std::vector<json::JsonValue>& refs);

}  // namespace corvane::client::history
