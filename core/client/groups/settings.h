// A group's settings after its creation: who its admins are, its name, its topic and its
// picture.
//
// Admins are the group's policy and change only by a commit, which only an admin may make.
// Name, topic and picture belong to each member's chat and travel as "group-meta" content,
// which any member may send: they change here first and are put back when the send fails.
// Every operation that changes something ends by saving the profile.
//
// Threads: called under the account's core mutex; blocks on the hub and on sending.
#pragma once

#include <optional>
#include <string_view>

#include "core/client/mod.h"

namespace corvane::client::groups {

// The longest name and topic a group may have, in characters after trimming.
inline constexpr std::size_t max_name_chars = 100;
inline constexpr std::size_t max_topic_chars = 500;

// Makes `who` an admin (`on`) or takes admin away; nothing happens (no commit, no note, no
// save) when the person already has the asked-for place.
void set_admin(Client& client, std::string_view chat, std::string_view who, bool on);

// Sets the name and/or the topic, trimmed; an empty text after trimming clears it. With
// neither given nothing changes, is sent, noted or saved.
void set_meta(Client& client, std::string_view chat, const std::optional<std::string>& name,
              const std::optional<std::string>& topic);

// Sets the group's picture, or removes it when none is given.
void set_picture(Client& client, std::string_view chat, const std::optional<GroupPicture>& picture);

}  // namespace corvane::client::groups
