// Turning a profile folder into an open account: its key from the keychain, then its core.
//
// Threads: any thread but the interface thread (the keychain blocks on the session bus); the
// new core is not yet shared with anyone.
#pragma once

#include <filesystem>

#include "shell/lib/keychain.h"
#include "shell/lib/state.h"

namespace corvane::shell::lib {

// Told to the page when a profile is kept without encryption because the keychain couldn't
// hold its key: a line on standard error alone would go unseen.
inline constexpr const char* unencrypted_alert =
    "Corvane couldn't reach your keychain, so this profile is stored unencrypted on this "
    "computer.";

// Never fails: every problem is a line on standard error and leaves the account without a
// key or signed out; a profile that is there and doesn't open is kept as the core's
// `open_failure`, for the page to show. A plain profile that meets a new key (one made now,
// for a folder the keychain had none for) is encrypted under it as it opens. The folder is
// created (mode 0700) when it is missing. Throws only when the system's random source fails.
AccountEntry open_account(const std::filesystem::path& folder, Keychain& keychain);

}  // namespace corvane::shell::lib
