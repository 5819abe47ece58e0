/*
 * Loads and stores accounts.json, which holds the profile folders and the index of the active one.
 * Reading goes from read_accounts_file to parse_accounts, which drops unusable entries one by one
 * and falls back to the default profile when none remain. Writing goes from save_accounts through
 * accounts_text to profile_entry, which shortens folders under the base to relative text that
 * parse_accounts joins to the base again.
 */
#include "shell/lib/accounts_file.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>

#include "shell/lib/files.h"

namespace corvane::shell::lib {

namespace fs = std::filesystem;

namespace {

void skip_line(std::string_view entry, std::string_view why) {
  std::cerr << "accounts.json: skipped the profile entry " << entry << " (" << why << ")\n";
}

// Compares whole path components, so "a/../b" is caught while "a..b" is not.
bool has_dot_dot(const fs::path& p) {
  return std::any_of(p.begin(), p.end(), [](const fs::path& c) { return c == ".."; });
}

}  // namespace

AccountsList parse_accounts(const fs::path& base, const fs::path& default_profile,
                            const std::optional<std::string>& text) {
  AccountsList out;
  app::Json doc;
  // With exceptions turned off, malformed text gives a discarded value, which fails the is_object
  // test below and so ends in the default profile.
  if (text) doc = app::Json::parse(*text, nullptr, false);
  if (text && doc.is_object()) {
    const auto profiles = doc.find("profiles");
    if (profiles != doc.end() && profiles->is_array()) {
      for (const app::Json& member : *profiles) {
        if (!member.is_string()) continue;
        const std::string entry = member.get<std::string>();
        // A NUL would cut the path short at the system call; ".." would let the file name
        // a folder it doesn't mean to, such as the base folder's parent.
        if (entry.find('\0') != std::string::npos) {
          // Prints only the part before the NUL.
          skip_line(path_text(entry.substr(0, entry.find('\0'))), "it holds a NUL");
          continue;
        }
        if (has_dot_dot(fs::path(entry))) {
          skip_line(path_text(entry), "it climbs out with \"..\"");
          continue;
        }
        // The empty entry is the base folder itself, read back as exactly that text: the
        // profile's key is found by the folder's text.
        const fs::path folder = entry.empty()          ? base
                                : entry.front() == '/' ? fs::path(entry)
                                                       : base / entry;
        // Two cores on one folder would overwrite each other's profile.
        if (std::find(out.profiles.begin(), out.profiles.end(), folder) != out.profiles.end()) {
          skip_line(path_text(entry), "it names a folder already in the list");
          continue;
        }
        out.profiles.push_back(folder);
      }
    }
  }
  // Past this return the list has entries, which means doc was an object, so the lookup of
  // "active" below is valid.
  if (out.profiles.empty()) {
    out.profiles.push_back(default_profile);
    return out;
  }
  const auto active = doc.find("active");
  // A negative, fractional or too large index is ignored: with two profiles only 0 and 1 are
  // taken.
  if (active != doc.end() && active->is_number_unsigned() &&
      active->get<std::uint64_t>() < out.profiles.size())
    out.active = static_cast<std::size_t>(active->get<std::uint64_t>());
  return out;
}

// A file that can't be opened leaves text without a value, which parse_accounts treats like a file
// with no usable entries.
AccountsList read_accounts_file(const fs::path& base, const fs::path& default_profile) {
  std::optional<std::string> text;
  std::ifstream in(base / "accounts.json", std::ios::binary);
  if (in) {
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.good() || in.eof()) text = buffer.str();
  }
  return parse_accounts(base, default_profile, text);
}

// For base "/b", the folder "/b/accounts/x" becomes "accounts/x", "/b" becomes the empty entry,
// and "/c/x" keeps its full path because its relative form would start with "..".
std::string profile_entry(const fs::path& base, const fs::path& folder) {
  if (folder == base) return "";
  const fs::path rel = folder.lexically_relative(base);
  if (rel == ".") return "";
  if (!rel.empty() && !has_dot_dot(rel) && folder.is_absolute() == base.is_absolute() &&
      rel.native().front() != '/')
    return path_text(rel);
  return path_text(folder);
}

std::string accounts_text(const fs::path& base, const std::vector<fs::path>& profiles,
                          std::size_t active) {
  app::Json list = app::Json::array();
  for (const fs::path& folder : profiles) list.push_back(profile_entry(base, folder));
  // Writes one compact line. The replace handler substitutes bytes that aren't valid UTF-8, where
  // the default handler would throw.
  return app::Json{{"active", active}, {"profiles", std::move(list)}}.dump(
      -1, ' ', false, app::Json::error_handler_t::replace);
}

// Holds the accounts lock through the write, so two saves can't cross and leave the older list on
// disk. Callers must hold neither the accounts nor the active lock. A failed write is only logged,
// so the calling command still carries on.
void save_accounts(AppState& state) {
  auto accounts = state.accounts.lock();
  std::vector<fs::path> folders;
  for (const AccountEntry& entry : *accounts) folders.push_back(entry.folder);
  const std::size_t active = *state.active.lock();
  const std::optional<std::string> failed =
      write_file_durably(state.base / "accounts.json", accounts_text(state.base, folders, active));
  if (failed) std::cerr << "couldn't save the account list: " << *failed << '\n';
}

}  // namespace corvane::shell::lib
