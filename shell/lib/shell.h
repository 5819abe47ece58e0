// What the shell's commands and background work reach: the desktop, the account registry,
// the keychain and the tray's state.
//
// Threads: the members are shared by every thread; each guards itself (see their headers).
#pragma once

#include <atomic>
#include <memory>

#include <string>

#include "core/api/api.h"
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
  // Events reach only a page that already listens, and the page subscribes only once its
  // first `me` has answered. So the shell's own account alerts wait until the page has sent
  // a core command other than `me` (set by the bridge, read by the pump).
  std::atomic<bool> page_listens{false};
  // What gives up the `register` and the `server_info` the page sent last: `cancel_register`
  // sets the first, and each `server_info` sets the one before it, since its answer is no
  // longer wanted. Used on the interface thread only, where the page's commands arrive.
  std::shared_ptr<api::Cancel> sign_up{};
  std::shared_ptr<api::Cancel> server_look_up{};
};

// Titles window "main" "Corvane - @{handle}"; without that window nothing happens.
void set_window_title(Host& host, const std::string& handle);

}  // namespace corvane::shell::lib
