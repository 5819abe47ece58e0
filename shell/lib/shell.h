// What the shell's commands and background work reach: the desktop, the account registry,
// the keychain and the tray's state.
//
// Threads: the members are shared by every thread; each guards itself (see their headers).
#pragma once

#include <string>

#include "shell/lib/host.h"
#include "shell/lib/keychain.h"
#include "shell/lib/state.h"

namespace corvane::shell::tray {
struct TrayState;
}

namespace corvane::shell::lib {

struct Shell {
  Host& host;
  AppState& state;
  Keychain& keychain;
  tray::TrayState* tray = nullptr;  // none until the tray's set-up has run
};

// Titles window "main" "Corvane - @{handle}"; without that window nothing happens.
void set_window_title(Host& host, const std::string& handle);

}  // namespace corvane::shell::lib
