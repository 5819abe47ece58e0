// "accounts.json" in the base folder: which profile folders are open, in which order, and
// which one the window shows.
//
//   {"active":0,"profiles":["profile","accounts/0123456789abcdef","/elsewhere/imported"]}
//
// A folder inside the base folder is written relative to it (the base folder itself as the
// empty text), any other as its absolute path.
//
// Threads: `read_accounts_file` runs once at start; `save_accounts` takes the registry's
// `accounts` and `active` mutexes itself (the caller holds neither).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shell/lib/state.h"

namespace corvane::shell::lib {

struct AccountsList {
  std::vector<std::filesystem::path> profiles;  // never empty
  std::size_t active = 0;                       // below profiles.size()
};

// Reads the file's text (missing: no value) by the reading rules: anything unusable gives the
// default profile alone. Entries the file can't mean (a ".." component, a NUL, an entry
// repeated) are skipped with one line on standard error each.
AccountsList parse_accounts(const std::filesystem::path& base,
                            const std::filesystem::path& default_profile,
                            const std::optional<std::string>& text);
AccountsList read_accounts_file(const std::filesystem::path& base,
                                const std::filesystem::path& default_profile);

// How a folder is written in the file.
std::string profile_entry(const std::filesystem::path& base, const std::filesystem::path& folder);

// The file's text for this list.
std::string accounts_text(const std::filesystem::path& base,
                          const std::vector<std::filesystem::path>& profiles, std::size_t active);

// Writes the registry's list durably; a failure is one line on standard error, "couldn't save
// the account list: {}", and the caller goes on.
void save_accounts(AppState& state);

}  // namespace corvane::shell::lib
