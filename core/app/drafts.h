// Drafts: the text typed in a chat and not yet sent, kept per chat on this device only.
//
// They live in "drafts.json" of the profile folder, a profile file (encrypted like the others
// when the profile has a key) holding one JSON object from chat keys to draft texts, written
// compact with its members in ascending order. They are not part of the client: never sent,
// never in a backup or an export.
//
// Threads: called under the account's core mutex, which keeps one read-and-write whole.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/app/core.h"

namespace corvane::app {

// The longest draft kept, in Unicode scalar values.
inline constexpr std::size_t max_draft = 20'000;

// The stored drafts as parsed; a missing, unreadable or undecryptable file, text that isn't
// JSON and JSON that isn't an object all read as {}. Never fails.
Json read_drafts(const std::filesystem::path& folder);

// Stores `text`, cut to `max_draft`, as the draft of `chat`, or removes the chat's draft when
// the cut text is empty or white space only, and rewrites the file. Fails with the profile
// file writer's error, leaving the file as it was.
void set_draft(const std::filesystem::path& folder, const std::string& chat, std::string_view text);

}  // namespace corvane::app
