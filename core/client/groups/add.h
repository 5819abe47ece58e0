// Adding people to a group chat, and the add requests of members who aren't admins.
//
// An admin adds a person at once: one membership commit with every device the person has
// key packages for, then the group-meta so the newcomer learns the name, topic and picture.
// Anyone else asks: an "add-request" goes into the group, an admin answers it with an
// "add-answer", and an approving answer carries a signed approval with which the requester's
// own housekeeping commits the add later. A request message moves
//   "open" -> "approved" -> "added"   or   "open" -> "declined".
//
// Threads: called under the account's core mutex; blocks on the server and the hub.
#pragma once

#include <string>
#include <string_view>

#include "core/client/mod.h"

namespace corvane::client::groups {

// "added" when this account is an admin and committed the add, "requested" when it sent an
// add request instead. Fails before anything is sent when the person is already in the
// group; an admin's add of someone without key packages fails and sends nothing. Saves the
// profile.
std::string add_member(Client& client, std::string_view chat, std::string_view who);

// An admin answers an open request message of the chat (`request` is its ID), approving it
// with a signed approval or declining it. The request's state changes only once the answer
// is sent. Saves the profile.
void answer_request(Client& client, std::string_view chat, std::string_view request, bool approve);

// Sets the add state of a request message; nothing when the chat or the message is missing
// or the ID is empty.
void set_add_state(ChatMap& chats, std::string_view chat, std::string_view message,
                   std::string_view state);

}  // namespace corvane::client::groups
