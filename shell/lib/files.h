// Small file-system helpers of the shell: a path as text, private folders and whole-file
// writes that survive a crash.
//
// Threads: no shared state; callers serialise writes to the same file themselves.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::shell::lib {

// The path's bytes as UTF-8 text, every byte that starts no valid sequence replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Creates the folder and every missing parent with mode 0700 (only the owner may look in:
// they hold the profiles). An existing folder is left as it is. Throws
// std::filesystem::filesystem_error.
void create_private_folders(const std::filesystem::path& folder);

// Replaces `file` with `contents` so that a crash leaves either the old or the new file: a
// temporary sibling is written and flushed to disk, renamed over the file, and the folder
// flushed. The error text on failure (the temporary is removed again).
std::optional<std::string> write_file_durably(const std::filesystem::path& file,
                                              std::string_view contents);

}  // namespace corvane::shell::lib
