// The argument rules every method shares, and the few conversions between the interface's
// JSON and the core's.
//
// `args` is whatever the interface sent; anything that isn't an object behaves like an object
// without members. Absent, null and wrongly typed values count as missing.
//
// Threads: pure functions, except `signed_in`, which only reads the core.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/core.h"
#include "core/json/json.h"

namespace corvane::app {

// The text of `key`, else "missing argument \"key\"".
std::string text_arg(const Json& args, std::string_view key);
// The same, with Unicode white space trimmed from both ends.
std::string trimmed_text_arg(const Json& args, std::string_view key);
// The text of `key` when it is one, else nothing.
std::optional<std::string> opt_text_arg(const Json& args, std::string_view key);
// The text of `key` or the empty text.
std::string text_or_empty(const Json& args, std::string_view key);
// A required truth value, else "missing argument \"key\"".
bool bool_arg(const Json& args, std::string_view key);
// An optional truth value: its value when it is one, else `fallback`.
bool opt_bool_arg(const Json& args, std::string_view key, bool fallback = false);
// An optional count: a non-negative integer (negative and fractional numbers count as absent).
std::optional<std::uint64_t> count_arg(const Json& args, std::string_view key);
// A required array, else "missing argument \"key\"".
const Json& list_arg(const Json& args, std::string_view key);
// The string elements of `key`'s array, in order; anything else is skipped, a missing or
// non-array value is an empty list.
std::vector<std::string> text_list_arg(const Json& args, std::string_view key);
// The member `key` when args is an object holding it (any value, null included).
const Json* member(const Json& args, std::string_view key);

// The signed-in client, else "not signed in".
client::Client& signed_in(AppCore& core);

// Standard base64 with padding; anything else fails with "bad file data".
Bytes decode_file_data(std::string_view text);
// The handle to show for the contact of a direct chat key ("d:" and an identity ID); any
// other key fails with "that's not a chat with one contact".
std::string direct_contact(const client::Client& client, std::string_view chat);
// The identity ID of a direct chat key, refused like `direct_contact`.
std::string direct_contact_id(std::string_view chat);
// USERPROFILE, the home folder when HOME isn't set.
std::optional<std::string> home_env();

// Interface JSON to the core's value, through text and the strict reader (which refuses, for
// example, integers beyond ±(2^53 − 1)).
json::JsonValue ui_to_core_json(const Json& value);
// A core value to interface JSON through text; `fallback` when the interface reader refuses it.
Json core_to_ui_json(const json::JsonValue& value, Json fallback);

}  // namespace corvane::app
