// Application content: what members of a chat send each other, in both directions.
//
// Every application message carries one content object, a JSON object whose "t" names its
// kind and whose "ts" is the sender's corrected clock. The builders below write each kind
// this program sends, with exactly the members that apply (optional members only when they
// say something). The senders are the user's commands to write in a chat: each builds one
// content, hands it to the group, and only once the hub took it changes the local chat the
// way a receiver would and saves the profile; a failed send leaves the chat as it was.
// `apply_content` is the receiving side: it turns a content that arrived in a chat into
// changes of the client and at most one event, and never saves (its callers do).
//
// Message IDs are 16 random bytes on the wire and their unpadded base64url text (22
// characters) inside the client; every content that makes a message carries its own ID, so a
// repeated delivery is recognised and ignored.
//
// Threads: everything here runs under the account's core mutex; senders block on the server
// while they hold it, and so does `apply_content` when it answers a verification round.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/client/groups/rules.h"
#include "core/client/mod.h"

namespace corvane::client::content {

// The most bytes of UTF-8 a reaction may have.
inline constexpr std::size_t max_emoji_bytes = 32;
// Longest group name and topic, in Unicode scalar values.
inline constexpr std::size_t max_group_name = 100;
inline constexpr std::size_t max_group_topic = 500;

// ---- Builders ------------------------------------------------------------------------------

// 16 fresh bytes from the operating system's random source.
Bytes new_content_id();

struct TextContent {
  Bytes id;
  std::uint64_t ts = 0;
  std::string body;
  std::optional<Bytes> reply;             // the ID of the message answered
  std::vector<json::JsonValue> files;     // media references, written when not empty
  std::vector<json::JsonValue> previews;  // link previews, written when not empty
  bool receipt = false;                   // asks for read receipts; written only when true
};
json::JsonValue text_content(const TextContent& text);
// One file without a caption.
json::JsonValue file_content(std::span<const std::uint8_t> id, std::uint64_t ts,
                             json::JsonValue ref);
json::JsonValue edit_content(std::span<const std::uint8_t> id, std::uint64_t ts,
                             std::span<const std::uint8_t> target, std::string_view body);
// `remove` is written only when removing.
json::JsonValue react_content(std::span<const std::uint8_t> id, std::uint64_t ts,
                              std::span<const std::uint8_t> target, std::string_view emoji,
                              bool remove);
json::JsonValue delete_content(std::span<const std::uint8_t> id, std::uint64_t ts,
                               std::span<const std::uint8_t> target);
json::JsonValue typing_content(std::uint64_t ts, bool on);
json::JsonValue receipt_content(std::uint64_t ts, std::span<const std::uint8_t> upto);
// Absent name or topic: unchanged; empty: removed. The picture is left out when unchanged
// and written as null when removed.
json::JsonValue group_meta_content(std::uint64_t ts, const std::optional<std::string>& name,
                                   const std::optional<std::string>& topic,
                                   const groups::PictureChange& avatar);
json::JsonValue add_request_content(std::span<const std::uint8_t> id, std::uint64_t ts,
                                    std::string_view who);
// No approval: the request is declined.
json::JsonValue add_answer_content(std::uint64_t ts, std::span<const std::uint8_t> target,
                                   std::optional<json::JsonValue> approval);
json::JsonValue verify_commit_content(std::uint64_t ts, std::span<const std::uint8_t> round,
                                      std::span<const std::uint8_t> c);
json::JsonValue verify_reveal_content(std::uint64_t ts, std::span<const std::uint8_t> round,
                                      std::span<const std::uint8_t> r);

// ---- Shared with the receiving side ---------------------------------------------------------

// Adds `who` to the emoji's reactors (once), or takes them out, dropping the emoji when nobody
// is left; removing a reaction nobody made changes nothing. Never fails.
void set_reaction(Message& message, const std::string& who, const std::string& emoji, bool remove);

// The elements of a received text's "files" and "previews" lists, kept as the JSON values
// they came as, in order.
std::vector<json::JsonValue> parse_files(const json::Array& files);
std::vector<json::JsonValue> parse_previews(const json::Array& previews);

// ---- Sending --------------------------------------------------------------------------------
//
// Every chat argument is a chat key, a unique group name or a contact's handle. None of these
// queues an event. A save that fails after a successful send fails the operation, with the
// in-memory change kept.

// The resolved chat and its group; "no chat with {} yet" when the chat doesn't exist or has
// no group yet.
std::pair<ChatKey, Bytes> chat_group(const Client& client, std::string_view chat);

// The chat's message `id` when this account sent it and it can still be changed: "no such
// message", "only the person who sent a message can change it" (also for local notes), "that
// message was deleted" or, for one the hub never took, "that message wasn't sent" otherwise.
const Message& find_own_message(const Client& client, std::string_view key, std::string_view id);

// A link preview as the interface hands it over; the picture is uploaded when it is sent.
struct PreviewToSend {
  std::string url, title, desc;
  std::optional<std::pair<std::string, Bytes>> image;  // MIME type and bytes
};

// Sends the text untrimmed ("an empty message" when it is only white space), answering the
// message `reply` (a stored ID; empty for none), and asks for read receipts when the chat
// says so. A preview goes along only when the text holds its link; its picture only when it
// has at most 1,000,000 bytes.
void send_text(Client& client, std::string_view chat, const std::string& text,
               std::string_view reply = {}, const std::optional<PreviewToSend>& preview = {});
// "an empty message; delete it instead" for a text that is only white space.
void edit(Client& client, std::string_view chat, std::string_view target, const std::string& text);
// Anyone's message that isn't deleted; "a reaction is one emoji" for an emoji of no bytes or
// more than `max_emoji_bytes`.
void react(Client& client, std::string_view chat, std::string_view target, const std::string& emoji,
           bool remove);
// Keeps the message in place, empty and without reactions; one the hub never took ("not
// sent") is taken out of the chat here, and nothing is sent.
void delete_message(Client& client, std::string_view chat, std::string_view target);
// Ephemeral; nothing is stored.
void typing(Client& client, std::string_view chat, bool on);
// One receipt for the newest message of someone else that asked for one and isn't covered
// yet; nothing when the chat doesn't send receipts or nothing new asked for one.
void mark_read(Client& client, std::string_view chat);
// "no such chat" when the chat doesn't exist. Turning receipts on sends the due receipt at
// once; its failure is the operation's, while the setting stays saved.
void set_receipts(Client& client, std::string_view chat, bool on);
// Applies to texts sent afterwards.
void set_ask_receipts(Client& client, std::string_view chat, bool on);

// ---- Receiving ------------------------------------------------------------------------------

// Applies a content that `sender` (this account itself when `own`: another of its devices, or
// an imported message) sent in the chat `key`. Answers the event for the interface, or none
// when the content changed nothing worth telling (a repeated delivery, a change by someone not
// allowed to make it, own typing). Fails with the reader's message for a required member that
// is missing or malformed, or with the error of a step it calls; all checks of a kind run
// before its first change, except that a failed answer to a verification round keeps what
// the round recorded before the answer. `device` is the sending device's key when the content
// came through the group (a verification round pairs with one device of the contact).
std::optional<ClientEvent> apply_content(Client& client, const ChatKey& key,
                                         const std::string& sender, bool own,
                                         const json::JsonValue& content,
                                         const Bytes* device = nullptr);

}  // namespace corvane::client::content
