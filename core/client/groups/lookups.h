// The lookups every group operation starts with: the chat argument as a group this device is
// in, a person to add as a contact, and a person as a member of a group.
//
// Their failure texts are what the user sees when an argument doesn't fit. They change
// nothing.
//
// Threads: called under the account's core mutex; `find_member` reads the MLS store.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/client/mod.h"

namespace corvane::client::groups {

struct GroupChat {
  ChatKey key;
  Bytes group;
};

// The chat the argument names (`chats::resolve_chat`), when it is a group this device is in:
// "no such chat", "that's a direct chat, not a group", "you left this group" (also while the
// leave is under way), "this device isn't in that group yet".
GroupChat group_of_chat(const Client& client, std::string_view chat);

// The identity ID of a contact named by identity ID or by handle (leading "@" allowed): "{}
// isn't a contact" for a known ID of someone who isn't one, "{} isn't a contact yet" for a
// handle whose record isn't one, else `contacts::find_contact`'s refusal.
std::string resolve_person(const Client& client, std::string_view who);

// The first member of the group, in identity-ID order, that `who` names (leading "@"
// dropped) by identity ID or by handle; handles compare lower-cased as they are stored.
// "@{} isn't in this group" when none.
std::string find_member(Client& client, std::span<const std::uint8_t> group, std::string_view who);

// Whether this account is one of the group's admins; an extension that can't be read gives
// nobody the rights of an admin.
bool is_admin(Client& client, std::span<const std::uint8_t> group);

}  // namespace corvane::client::groups
