// The stored forms of a profile's chats and known chains: "chats.json", "chains.json" and the
// legacy "history.json" that older profiles kept their conversations in.
//
// These functions only turn text into records and records into text; the profile store decides
// when each file is read or written and encrypts it on disk.
//
// Promises:
// - The readers never fail. Text that does not parse, a document of the wrong shape, a member of
//   the wrong type or an unreadable element gives empty values or defaults, and the element
//   concerned is dropped; a damaged profile file costs what is damaged, not the profile.
// - The writers give canonical JSON and put in an optional member only when it differs from its
//   default, so a file read and written again keeps its meaning and loses only what the reader
//   dropped. A stored `seen` is never above the chat's message count.
// - The chats writer's only failure is the defect "integer outside I-JSON range" for a number
//   above 2^53 − 1; it is raised before any text is produced.
//
// Threads: pure functions over values; the caller holds whatever lock guards the client.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/client/records.h"
#include "core/signed.h"

namespace corvane::client::sync {

// The text of "chats.json" (empty when the file is missing or unreadable) → the chat map.
ChatMap read_chats(std::string_view text);

// The chat map → the canonical text of "chats.json".
std::string write_chats(const ChatMap& chats);

// What a chat record's `kind` makes of a chat: "group" a group chat; any other value, or none
// (nullptr), a direct chat.
ChatKind read_chat_kind(const json::JsonValue* kind);

// One chat as the member text `"key":{...}` of "chats.json", appended to `out`; the member
// texts of every chat, in `member_pieces` order, are `write_chats`' text. For a saver that keeps
// the members of chats that did not change.
void write_chat_member(const ChatKey& key, const Chat& chat, std::string& out);

// The pieces of one chat record, for a store that keeps a long chat's messages apart from it.
// A chat record or a stored message read from its JSON value, as `read_chats` reads them.
Chat read_chat_record(const json::JsonValue& value);
std::optional<Message> read_message_record(const json::JsonValue& value);
// A stored message's text, appended to `out`.
void write_message_record(const Message& message, std::string& out);
// The chat record without its picture, holding `message_texts` (texts of
// `write_message_record`) as its messages; `seen` is the chat's own, capped at the chat's
// whole message count, not at the texts given.
void write_chat_record(const Chat& chat, std::span<const std::string> message_texts,
                       std::string& out);

// A document's pieces: "{", the member texts separated by ",", "}". The members must already be
// in the canonical order of their names.
std::vector<std::string_view> member_pieces(const std::vector<const std::string*>& members);

// Converts a legacy "history.json". `group_ids` maps each contact's identity ID to the group ID
// of its direct chat (the loader takes them from the legacy "state.json"); every contact there
// gets a chat even when the history has no lines for it. `text` is empty when the file is
// missing.
ChatMap read_history_file(std::string_view own_id, const std::map<std::string, Bytes>& group_ids,
                          std::string_view text);

// The text of "chains.json" → identity ID → the account's chain entries in chain order. The
// entries are only parsed here; the loader validates the chains.
std::map<std::string, std::vector<signed_::SignedRecord>> read_chains(std::string_view text);

// Identity ID → chain entries → the canonical text of "chains.json".
void write_chain_member(const std::string& id, const std::vector<signed_::SignedRecord>& chain,
                        std::string& out);
std::string write_chains(const std::map<std::string, std::vector<signed_::SignedRecord>>& chains);

}  // namespace corvane::client::sync
