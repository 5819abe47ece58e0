/*
 * Files signed records into per-chat lists and turns headers, chats and messages into the JSON
 * lines that export and backup share. A record passes a filter on its content kind and a search
 * for a recent duplicate before it joins `client.log`. With the backup on, the stored text is then
 * parsed again and wrapped with its chat's value for `backup.pending`. Unreadable input ends the
 * logging quietly instead of throwing.
 */
#include "core/client/history/history.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace corvane::client::history {

namespace {

using json::JsonValue;

// Signals whose meaning ends with the moment: nobody reads them back from a history.
constexpr std::array<std::string_view, 5> unlogged_kinds = {"call", "typing", "receipt",
                                                            "verify-commit", "verify-reveal"};

// How far back a new line is looked for. A repeated delivery arrives soon after the first,
// and a bounded look keeps logging cheap however long a chat grows.
constexpr std::size_t recent_lines = 200;

std::optional<std::string> content_kind(const JsonValue& body) {
  const JsonValue* content = json::get(body, "c");
  if (!content || !content->as_object()) return std::nullopt;
  const JsonValue* kind = json::get(*content, "t");
  if (!kind || !kind->as_text()) return std::nullopt;
  return *kind->as_text();
}

// A body without a readable kind is kept; only a kind found in the list is dropped.
bool kept(const JsonValue& body) {
  const auto kind = content_kind(body);
  return !kind ||
         std::find(unlogged_kinds.begin(), unlogged_kinds.end(), *kind) == unlogged_kinds.end();
}

bool seen_recently(const std::vector<std::string>& lines, const std::string& line) {
  const auto newest = lines.rbegin();
  const auto oldest = newest + static_cast<std::ptrdiff_t>(std::min(lines.size(), recent_lines));
  return std::find(newest, oldest, line) != oldest;
}

// The backup's copy of a logged line, or none when the line names no chat that exists.
std::optional<std::string> backup_line(const Client& client, const ChatKey& key,
                                       const std::string& line) {
  try {
    const signed_::SignedRecord record = signed_::parse_text(line);
    const JsonValue body = json::parse(record.b);
    std::optional<Bytes> group;
    // A getter error here leaves `group` empty, so `find_chat` falls back to the chat's own group
    // instead of losing the line.
    try {
      group = json::get_bytes(body, "group");
    } catch (const Error&) {
    }
    auto chat = find_chat(client.chats, key, group);
    if (!chat) return std::nullopt;
    return line_text(MessageLine{std::move(*chat), record});
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

JsonValue line_value(const HistoryLine& line) {
  JsonValue value = JsonValue::object();
  if (const auto* header = std::get_if<Header>(&line)) {
    value.set("id", header->id);
    value.set("made", header->made);
    value.set("t", "history");
    value.set("v", 1);
  } else if (const auto* chat = std::get_if<ChatLine>(&line)) {
    value.set("chat", chat->chat);
    value.set("kind", chat->kind == ChatKind::group ? "group" : "direct");
    if (!chat->name.empty()) value.set("name", chat->name);
    value.set("t", "chat");
  } else {
    // `std::get` throws for a type not tested above, so a new alternative of `HistoryLine` needs
    // its own branch.
    const auto& message = std::get<MessageLine>(line);
    value.set("chat", message.chat);
    value.set("msg", signed_::to_value(message.msg));
    value.set("t", "msg");
  }
  return value;
}

std::string line_text(const HistoryLine& line) { return json::to_text(line_value(line)); }

std::optional<JsonValue> find_chat(const ChatMap& chats, const ChatKey& key,
                                   const std::optional<Bytes>& group) {
  const auto it = chats.find(key);
  if (it == chats.end()) return std::nullopt;
  const Chat& chat = it->second;
  if (chat.kind == ChatKind::group) {
    // The message's own group wins over the chat's current one, because import skips a message
    // whose line and body name different groups.
    if (group) return JsonValue::bytes(*group);
    if (chat.group) return JsonValue::bytes(*chat.group);
    return std::nullopt;
  }
  if (chat.peer) return JsonValue(*chat.peer);
  return std::nullopt;
}

void log_message(Client& client, const ChatKey& key, const signed_::SignedRecord& record) {
  JsonValue body;
  try {
    body = json::parse(record.b);
  } catch (const Error&) {
    return;
  }
  if (!kept(body)) return;

  std::string line = signed_::to_text(record);
  LogLines& lines = client.log[key];
  // Returning here also keeps a repeat from being queued for the backup twice.
  if (seen_recently(lines.view(), line)) return;
  lines.push_back(line);

  if (!client.backup.on) return;
  // Without a chat value the line stays in the log but isn't queued.
  if (auto pending = backup_line(client, key, line))
    client.backup.pending.push_back(std::move(*pending));
}

}  // namespace corvane::client::history
