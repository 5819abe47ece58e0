// Chat and message records: what every conversation and every line in it holds.
//
// A `Chat` is one conversation of the account, direct or group, kept in the client's chat map
// under its `ChatKey`; its messages and local notes are `Message` records in the order they
// joined the chat. The records are plain data: the operations on chats live with messaging,
// the stored form with the chat-state file.
//
// Threads: plain values, guarded by the account's lock like the rest of the client.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "core/error.h"
#include "core/client/marked_list.h"
#include "core/client/marked_map.h"
#include "core/json/json.h"

namespace corvane::client {

// "d:" and the contact's identity ID for a direct chat; "g:" and the base64url group ID for a
// group chat. The chat map orders keys by their bytes (std::string's order).
using ChatKey = std::string;

enum class ChatKind : std::uint8_t { direct, group };

// Where an own message is on its way to the hub: the hub took it (and every received message
// and note), it is in the outbox waiting for the hub's answer, or it failed for good.
enum class SendState : std::uint8_t { sent, sending, not_sent };

struct Message {
  std::string id;    // base64url of the content's 16-byte ID; empty for local notes
  std::string from;  // sender's identity ID; empty for local notes
  bool out = false;
  std::string body;
  std::uint64_t ts = 0;
  bool system = false;
  bool edited = false;
  bool deleted = false;
  bool ask_receipt = false;
  bool unsupported = false;
  std::string reply;
  std::string add_who;
  std::string add_state;
  std::map<std::string, std::set<std::string>> reactions;
  std::set<std::string> read_by;
  std::vector<json::JsonValue> files;
  std::vector<json::JsonValue> previews;
  std::string delivery;
  Bytes blob;
  SendState send_state = SendState::sent;
  std::string send_error;  // why it wasn't sent, when `not_sent`

  bool operator==(const Message&) const = default;
};

struct GroupPicture {
  std::string mime;
  Bytes data;
  bool operator==(const GroupPicture&) const = default;
};

struct AppliedCommit {
  std::uint64_t epoch = 0;
  Bytes hash;  // 32 bytes
  bool operator==(const AppliedCommit&) const = default;
};

struct Successor {
  std::string key;  // the ChatKey of the group chat that re-created this group
  std::string by;   // the identity ID of who re-created it
  bool operator==(const Successor&) const = default;
};

struct Chat {
  ChatKind kind = ChatKind::direct;
  std::optional<Bytes> group;
  std::optional<std::string> peer;
  std::string name;
  std::string topic;
  std::optional<GroupPicture> picture;
  bool left = false;
  bool leaving = false;
  std::string frozen;
  std::uint64_t fail_since = 0;
  std::uint64_t undecided_since = 0;
  std::map<std::string, json::JsonValue> approvals;
  std::vector<AppliedCommit> applied;
  // The delivery of this device's own commit whose send had no clear answer (the hub may or
  // may not have it); it stays staged in the group until housekeeping sends it again.
  std::optional<json::JsonValue> unsent;
  std::optional<Successor> successor;
  bool ask_receipts = false;
  std::optional<bool> send_receipts;
  std::string receipted;
  std::uint64_t seen = 0;
  // Marks the messages reached for writing, so a save rewrites only the stored segments that
  // hold one.
  MarkedList<Message> messages;

  bool operator==(const Chat&) const = default;
};

// Marks the chats reached for writing, so a save re-writes only what may have changed.
using ChatMap = MarkedMap<ChatKey, Chat>;

// The history log: per chat, the signed lines in the order they arrived. Lines are only ever
// appended, so a save rewrites only the newest part of a long list.
using LogLines = MarkedList<std::string>;
using LogMap = MarkedMap<std::string, LogLines>;

// An application message on its way to the hub. It is encrypted and saved before it is first
// posted, so a restart posts these very bytes again instead of encrypting it anew under a
// generation of the group's keys that may already have gone out.
struct OutboxItem {
  ChatKey chat;              // the chat of its group when it was sent
  Bytes group;               // 32 bytes
  json::JsonValue delivery;  // the delivery as posted
  std::string record;        // the signed "app-message", canonical text
  std::string message;       // the id of the chat message that shows this send's state, if any
  std::uint64_t tries = 0;   // posts whose outcome stayed unknown
  bool operator==(const OutboxItem&) const = default;
};

// A local note: no id or sender, `system` set, the text as body, `ts` the given time.
Message note_message(std::string body, std::uint64_t ts);

}  // namespace corvane::client
