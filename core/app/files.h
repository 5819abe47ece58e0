// Files leaving the core for the interface or the disk: attachment and picture bytes as the
// interface reads them, and the two ways `save_file` writes a message's file.
//
// Threads: pure functions of their arguments and the file system; `save_to_downloads` reads
// the environment. Called under the account's core mutex when they serve `save_file`.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane::app {

// Standard base64 with "=" padding, the form in which file and picture bytes cross to the
// interface (the reverse of `decode_file_data`).
std::string encode_file_data(std::span<const std::uint8_t> bytes);

// Writes the bytes to `path`, creating the file or replacing its contents (mode 0666 before
// the umask). Fails with "couldn't save to {path}: {the system's reason}".
void save_to_path(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Saves the bytes into "Downloads" of the home folder ($HOME, else $USERPROFILE), creating
// the folder when it is missing, under `name` or the first free "stem (n).ext" for n = 1 to
// 999, and answers the path it wrote. Fails with "no home folder", "too many files called
// {name} in Downloads" (having created nothing), "can't save a file called {name}" for a name
// that isn't one plain file name, or the system's error. A write that fails part-way leaves
// the partly written file.
std::string save_file(std::string_view name, std::span<const std::uint8_t> bytes);

}  // namespace corvane::app
