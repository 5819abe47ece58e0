#include "core/client/history/history.h"

#include <algorithm>
#include <set>

#include "core/platform/clock.h"

namespace corvane::client::history {

namespace {

using json::JsonValue;

struct Timed {
  std::uint64_t ts = 0;
  std::string text;
};

// The body's sending time; messages without one sort before every timed message.
std::uint64_t sort_key(const JsonValue& body) {
  const JsonValue* ts = json::get(body, "ts");
  if (!ts || !ts->as_int() || *ts->as_int() < 0) return 0;
  return static_cast<std::uint64_t>(*ts->as_int());
}

std::optional<Bytes> body_group(const JsonValue& body) {
  try {
    return json::get_bytes(body, "group");
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

std::string export_(const Client& client) {
  std::string out = line_text(Header{client.id, platform::now()});
  out += '\n';

  std::set<std::string> introduced;  // canonical texts of the chat values named so far
  std::string chat_lines;
  std::vector<Timed> messages;
  // The log is a map, so its keys come in byte order.
  for (const auto& [key, lines] : client.log) {
    const auto chat = client.chats.find(key);
    if (chat == client.chats.end()) continue;
    for (const std::string& line : lines) {
      signed_::SignedRecord record;
      JsonValue body;
      try {
        record = signed_::parse(json::parse(line));
        body = json::parse(record.b);
      } catch (const Error&) {
        continue;
      }
      // A chat that moved between groups names each group its messages went to.
      std::optional<JsonValue> value = find_chat(client.chats, key, body_group(body));
      if (!value) continue;
      if (introduced.insert(json::to_text(*value)).second) {
        chat_lines += line_text(ChatLine{*value, chat->second.kind, chat->second.name});
        chat_lines += '\n';
      }
      messages.push_back(
          {sort_key(body), line_text(MessageLine{std::move(*value), std::move(record)})});
    }
  }
  std::stable_sort(messages.begin(), messages.end(),
                   [](const Timed& a, const Timed& b) { return a.ts < b.ts; });

  out += chat_lines;
  for (const Timed& m : messages) {
    out += m.text;
    out += '\n';
  }
  return out;
}

}  // namespace corvane::client::history
