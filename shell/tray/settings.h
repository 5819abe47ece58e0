// "shell.json": the two shell settings that survive a restart, `keep_running` and `dnd`.
//
// The file is a JSON object; the shell reads and writes only those two members and leaves every
// other member in place. A missing, unreadable, non-JSON or non-object file reads as the empty
// object. A save writes the whole file as compact JSON, members in ascending key order, and
// writes it durably: a temporary sibling, flushed to disk, renamed over the file, and the folder
// flushed, so a crash leaves either the old file or the new one, never a torn one.
//
// Threads: no lock; the shell saves only from the interface thread, so saves never overlap.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/app/core.h"

namespace corvane::shell::tray {

// The file's object, or the empty object.
app::Json load_settings(const std::filesystem::path& path);

// Sets member `key` to `value` and writes the file; the operating system's error text when
// the write fails (the file is then as it was).
std::optional<std::string> save_setting(const std::filesystem::path& path, std::string_view key,
                                        bool value);

}  // namespace corvane::shell::tray
