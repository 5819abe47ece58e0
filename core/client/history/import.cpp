#include "core/client/history/history.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string_view>

#include "core/client/content/content.h"
#include "core/client/groups/account.h"
#include "core/client/groups/rules.h"
#include "core/client/history/media.h"
#include "core/client/media/media.h"
#include "core/client/store/store.h"
#include "core/client/sync/chats_file.h"
#include "core/identity/identity.h"

namespace corvane::client::history {

namespace {

using json::JsonValue;

// Kinds that change a chat's messages; an import applies them like a late delivery.
constexpr std::array<std::string_view, 5> message_kinds = {"text", "file", "edit", "react",
                                                           "delete"};

// What became of a message line. Why a line was skipped isn't kept: only the count is.
enum class Outcome { imported, skipped, known };

// Every device the account ever had, from its genesis to its newest entry: a message signed
// by a device that was removed later was still theirs when they sent it.
std::set<identity::DeviceKey> devices_ever(Client& client, const std::string& id) {
  groups::account_of(client, id);
  const auto chain = client.chains.find(id);
  if (chain == client.chains.end()) throw Error::composed(fill("no identity chain for {}", {id}));
  identity::validate_steps(chain->second);
  std::set<identity::DeviceKey> devices;
  for (const identity::ChainStep& step : identity::validate_chain(chain->second))
    for (const auto& [key, name] : step.state.devices) devices.insert(key);
  return devices;
}

// A message line may name a chat no chat line introduced (a backup restore gives such lines).
// The value alone has to tell the kind: a contact's identity ID names a direct chat; anything
// else can only be a group ID.
ChatKind kind_shown(const JsonValue& value) {
  const std::string* text = value.as_text();
  return text && identity::is_identity_id(*text) ? ChatKind::direct : ChatKind::group;
}

// Why a chat value can't name a chat of that kind; none when it can. A direct chat is named by
// the contact's identity ID, a group chat by its 32-byte group ID.
std::optional<std::string_view> chat_value_fault(const JsonValue& chat, ChatKind kind) {
  if (kind == ChatKind::direct) {
    const std::string* id = chat.as_text();
    if (!id || !identity::is_identity_id(*id))
      return "a direct chat named by something other than an identifier";
    return std::nullopt;
  }
  const std::optional<Bytes> group = json::as_bytes(chat);
  if (!group || group->size() != 32) return "a group chat without a group ID";
  return std::nullopt;
}

// The kind a chat line gives its chat, read as the chats file reads a chat's kind. A kind
// that isn't text ends the import with the getter's message.
ChatKind line_kind(const JsonValue& line) {
  json::get_text(line, "kind");
  return sync::read_chat_kind(json::get(line, "kind"));
}

// Reads a history text through and makes every check that would end an import, so that a text
// that fails one is refused before anything of it is taken in. Keeps the chat and message
// lines, in order, for `Importer`.
class Reader {
 public:
  explicit Reader(const Client& client) : client_(client) {}

  void line(std::string_view text) {
    JsonValue value;
    try {
      value = json::parse(text);
    } catch (const Error& e) {
      throw e.context("a history line isn't JSON");
    }
    const std::string t = json::get_text(value, "t");
    if (t == "history") return header(value);
    if (!header_seen_) throw Error::literal("history has to start with its header");
    if (t == "chat") {
      chat_line(value);
    } else if (t == "msg") {
      message_line(value);
    } else {
      return;  // lines of kinds this version doesn't know are passed over
    }
    read_.lines.push_back(std::move(value));
  }

  CheckedHistory done() { return std::move(read_); }

 private:
  void header(const JsonValue& value) {
    const std::uint64_t v = json::get_uint(value, "v");
    if (v != 1)
      throw Error::composed(fill("history format version {} isn't supported", {std::to_string(v)}));
    if (json::get_text(value, "id") != client_.id)
      throw Error::literal("that history belongs to another account");
    header_seen_ = true;
  }

  void chat_line(const JsonValue& value) {
    const JsonValue* chat = json::get(value, "chat");
    if (!chat) throw Error::literal("chat");
    if (const auto fault = chat_value_fault(*chat, line_kind(value)))
      throw Error::literal(std::string(*fault));
    introduced_.insert(json::to_text(*chat));
  }

  void message_line(const JsonValue& value) {
    const JsonValue* chat = json::get(value, "chat");
    if (!chat) throw Error::literal("chat");
    // A line whose chat can't be resolved is skipped before its record is looked at.
    if (!introduced_.contains(json::to_text(*chat)) && chat_value_fault(*chat, kind_shown(*chat)))
      return;
    if (!json::get(value, "msg")) throw Error::literal("msg");
  }

  const Client& client_;
  std::set<std::string> introduced_;  // canonical chat values of the chat lines so far
  bool header_seen_ = false;
  CheckedHistory read_;
};

void apply_group_meta(Client& client, const ChatKey& key, const JsonValue& content) {
  Chat* chat = chat_mut(client.chats, key);
  if (!chat) return;
  if (const JsonValue* name = json::get(content, "name"); name && name->as_text())
    chat->name = *name->as_text();
  if (const JsonValue* topic = json::get(content, "topic"); topic && topic->as_text())
    chat->topic = *topic->as_text();
  groups::PictureChange picture;
  try {
    picture = groups::read_group_picture(content);
  } catch (const Error&) {
    return;  // a picture that breaks the rules leaves the old one
  }
  if (std::holds_alternative<groups::PictureRemoved>(picture)) chat->picture.reset();
  if (auto* set = std::get_if<GroupPicture>(&picture)) chat->picture = std::move(*set);
}

// Takes in the lines `Reader` kept; the checks that end an import have all passed.
class Importer {
 public:
  explicit Importer(Client& client) : client_(client) {}

  void line(const JsonValue& value) {
    if (json::get_text(value, "t") == "chat") return chat_line(value);
    const Outcome outcome = message_line(value);
    if (outcome == Outcome::imported) ++counts_.imported;
    if (outcome == Outcome::skipped) ++counts_.skipped;
  }

  ImportCounts counts() const { return counts_; }

 private:
  void chat_line(const JsonValue& value) {
    const JsonValue* chat = json::get(value, "chat");
    if (!chat) throw Error::literal("chat");
    const JsonValue* name = json::get(value, "name");
    const std::string* name_text = name ? name->as_text() : nullptr;
    const ChatKey key =
        import_chat_key(client_, *chat, line_kind(value), name_text ? *name_text : "");
    chat_table_[json::to_text(*chat)] = key;
    ++counts_.chats;
  }

  // A line that fails a check is skipped; an `Error` ends the import.
  Outcome message_line(const JsonValue& value) {
    const JsonValue* chat = json::get(value, "chat");
    if (!chat) throw Error::literal("chat");
    const std::optional<ChatKey> found = chat_key(*chat);
    if (!found) return Outcome::skipped;
    const ChatKey& key = *found;
    const JsonValue* msg = json::get(value, "msg");
    if (!msg) throw Error::literal("msg");

    signed_::SignedRecord record;
    identity::DeviceKey signer{};
    std::string sender;
    JsonValue body;
    try {
      record = signed_::parse(*msg);
      signer = signed_::verify_self(record, "app-message");
      body = json::parse(record.b);
      sender = json::get_text(body, "id");
    } catch (const Error&) {
      return Outcome::skipped;
    }
    // Signed by a device that was never the sender's: someone else wrote it.
    const std::set<identity::DeviceKey>* devices = device_set(sender);
    if (!devices || !devices->contains(signer)) return Outcome::skipped;
    // Filed under a group the message wasn't sent to.
    if (const auto group = json::as_bytes(*chat)) {
      std::optional<Bytes> named;
      try {
        named = json::get_bytes(body, "group");
      } catch (const Error&) {
      }
      if (named != group) return Outcome::skipped;
    }
    // A direct chat holds only what its two people said; a third account's message filed
    // under it would put words in the contact's chat that neither of them wrote.
    if (!in_direct_chat(key, sender)) return Outcome::skipped;

    std::string line = signed_::to_text(record);
    LogLines& lines = client_.log[key];
    const std::vector<std::string>& known = lines.view();
    if (std::find(known.begin(), known.end(), line) != known.end()) return Outcome::known;
    lines.push_back(std::move(line));

    // From here on the signed copy stays in the log whatever the content turns out to be.
    const JsonValue* content = json::get(body, "c");
    if (!content) return Outcome::skipped;
    std::string kind;
    try {
      kind = json::get_text(*content, "t");
    } catch (const Error&) {
      return Outcome::skipped;
    }
    if (std::find(message_kinds.begin(), message_kinds.end(), kind) != message_kinds.end()) {
      try {
        // What it would tell the interface is dropped: an import raises no message updates.
        content::apply_content(client_, key, sender, sender == client_.id, *content);
      } catch (const Error&) {
        return Outcome::skipped;
      }
    } else if (kind == "group-meta") {
      apply_group_meta(client_, key, *content);
    }
    return Outcome::imported;
  }

  std::optional<ChatKey> chat_key(const JsonValue& chat) {
    std::string text = json::to_text(chat);
    if (const auto it = chat_table_.find(text); it != chat_table_.end()) return it->second;
    ChatKey key;
    try {
      key = import_chat_key(client_, chat, kind_shown(chat), "");
    } catch (const Error&) {
      return std::nullopt;
    }
    chat_table_.emplace(std::move(text), key);
    return key;
  }

  // Built once per sender, fetching their chain; a sender whose chain can't be had stays
  // unknown for the rest of the import rather than costing a fetch per message.
  const std::set<identity::DeviceKey>* device_set(const std::string& sender) {
    auto it = device_sets_.find(sender);
    if (it == device_sets_.end()) {
      std::optional<std::set<identity::DeviceKey>> devices;
      try {
        devices = devices_ever(client_, sender);
      } catch (const Error&) {
      }
      it = device_sets_.emplace(sender, std::move(devices)).first;
    }
    return it->second ? &*it->second : nullptr;
  }

  bool in_direct_chat(const ChatKey& key, const std::string& sender) const {
    const auto chat = client_.chats.find(key);
    if (chat == client_.chats.end() || chat->second.kind != ChatKind::direct) return true;
    if (sender == client_.id) return true;
    const std::string contact =
        chat->second.peer ? *chat->second.peer : key.substr(std::min<std::size_t>(2, key.size()));
    return sender == contact;
  }

  Client& client_;
  std::map<std::string, ChatKey> chat_table_;  // canonical chat value → chat key
  std::map<std::string, std::optional<std::set<identity::DeviceKey>>> device_sets_;
  ImportCounts counts_;
};

}  // namespace

ChatKey import_chat_key(Client& client, const JsonValue& chat, ChatKind kind,
                        std::string_view name) {
  if (const auto fault = chat_value_fault(chat, kind)) throw Error::literal(std::string(*fault));
  if (kind == ChatKind::direct) {
    const std::string* id = chat.as_text();
    ChatKey key = "d:" + *id;
    if (!client.chats.contains(key)) {
      Chat made;
      made.kind = ChatKind::direct;
      made.peer = *id;
      client.chats.emplace(key, std::move(made));
    }
    return key;
  }

  const std::optional<Bytes> group = json::as_bytes(chat);
  for (const auto& [key, existing] : client.chats)
    if (existing.group == group) return key;
  ChatKey key = "g:" + json::base64url(*group);
  auto [it, made] = client.chats.try_emplace(key);
  if (made) {
    // A group this device was never in: its history can be read, nothing can be sent.
    it->second.kind = ChatKind::group;
    it->second.left = true;
  }
  if (it->second.name.empty()) it->second.name = std::string(name);
  return key;
}

CheckedHistory check(const Client& client, std::string_view text) {
  Reader reader(client);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    // Only a line feed ends a line; a carriage return before it is the parser's white space.
    if (end > start) reader.line(text.substr(start, end - start));
    start = end + 1;
  }
  return reader.done();
}

CheckedHistory check(const Client& client, std::span<const std::uint8_t> text) {
  return check(client, std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

ImportCounts import(Client& client, const CheckedHistory& history) {
  Importer importer(client);
  for (const JsonValue& line : history.lines) importer.line(line);

  // Only a chat the import put out of order is sorted, so only its history is written again.
  const auto by_time = [](const Message& a, const Message& b) { return a.ts < b.ts; };
  std::vector<ChatKey> unsorted;
  for (const auto& [key, chat] : client.chats.view())
    if (!std::is_sorted(chat.messages.begin(), chat.messages.end(), by_time))
      unsorted.push_back(key);
  for (const ChatKey& key : unsorted) {
    std::vector<Message>& messages = client.chats.at(key).messages.raw();
    std::stable_sort(messages.begin(), messages.end(), by_time);
  }
  store::save_profile(client);
  return importer.counts();
}

ImportCounts import(Client& client, std::string_view text) {
  return import(client, check(client, text));
}

ImportCounts import(Client& client, std::span<const std::uint8_t> text) {
  return import(client, check(client, text));
}

Bytes download_from_device(Client& client, const std::vector<JsonValue>& refs) {
  Bytes joined;
  for (const JsonValue& ref : refs) {
    const Bytes part = download_media(client, ref);
    joined.insert(joined.end(), part.begin(), part.end());
  }
  return joined;
}

ImportCounts import_from_device(Client& client, const std::vector<JsonValue>& refs) {
  return import_checked_from_device(client, check(client, download_from_device(client, refs)));
}

ImportCounts import_checked_from_device(Client& client, const CheckedHistory& history) {
  const ImportCounts counts = import(client, history);
  if (counts.imported > 0)
    client.alert("notice", fill("Imported {} messages from your other device.",
                                {std::to_string(counts.imported)}));
  return counts;
}

}  // namespace corvane::client::history
