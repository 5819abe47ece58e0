// Start-up: where the profiles live, the set-up step that opens every account and starts the
// background threads, and the program's main routine.
//
// Environment read at start:
//   GTK_USE_PORTAL      set to "1" when absent, so file dialogs go through the desktop portal
//   WEBKIT_SKIA_ENABLE_CPU_RENDERING, JSC_useFTLJIT
//                       set to "1" and "false" when absent, for the web process (setup.cpp
//                       says why)
//   CORVANE_PROFILE     when present (even empty): the base folder and the default profile,
//                       and no single-instance service (another instance may run beside it)
//   XDG_DATA_HOME, HOME where the base folder lives otherwise
//   CORVANE_AUTOMATION  "1" lets a WebDriver session drive the windows (a test setting; any
//                       other value, or none, refuses automation)
//
// Threads: when the event loop is ready, the folders are claimed and the window opened on the
// interface thread; `prepare` then runs on a thread of its own while the page loads, and hands
// the program back to the interface thread, which starts the pump and then the notification
// thread. The page's commands wait for it (start_gate.h).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/lib/accounts_file.h"
#include "shell/lib/folder_lock.h"
#include "shell/lib/host.h"
#include "shell/lib/keychain.h"
#include "shell/lib/shell.h"
#include "shell/lib/state.h"
#include "webview/app.h"

namespace corvane::shell::lib {

inline constexpr const char* app_id = "local.corvane.app";

// How long the end of the program waits for the commands and passes still running.
inline constexpr std::chrono::seconds quit_patience{10};

struct Environment {
  std::optional<std::string> corvane_profile, xdg_data_home, home;
  static Environment current();
};

struct Folders {
  std::filesystem::path base, default_profile;
  bool single_instance = true;
};

// Throws corvane::Error when no data folder can be found.
Folders choose_folders(const Environment& env);

// Everything set-up builds and the rest of the run uses.
struct Program {
  std::unique_ptr<Keychain> keychain;
  std::unique_ptr<AppState> state;
  std::unique_ptr<tray::TrayState> tray;
  std::unique_ptr<Shell> shell;
  ~Program();
};

// The profile folders this process runs on, each held (folder_lock.h) before any is opened.
struct ClaimedFolders {
  AccountsList list;
  std::vector<FolderLockHandle> locks;  // one per folder of the list, in its order
};

// The base folder (mode 0700), the account list and a hold on each of its folders, all made
// before the window opens, so that a second start on folders in use ends without one.
// Throws corvane::Error when the base folder can't be made or a folder is in use ("another
// Corvane is already using {folder}").
ClaimedFolders claim_folders(const Folders& folders);

// Steps 3 to 8 of set-up on claimed folders: the tray, every account opened, the window
// title. The second form claims the folders first.
std::unique_ptr<Program> prepare(Host& host, const Folders& folders,
                                 std::unique_ptr<Keychain> keychain, ClaimedFolders claimed);
std::unique_ptr<Program> prepare(Host& host, const Folders& folders,
                                 std::unique_ptr<Keychain> keychain);
// Steps 9 and 10: the pump thread (detached) and the notification thread.
void start_threads(Program& program);

// The arguments of a second start that may be acted on: the program's name and notification
// links. Anything else is dropped with one line on standard error.
std::vector<std::string> second_start_arguments(const std::vector<std::string>& args);

// The page's content security policy. Plain connections to this machine's loopback addresses
// are for the test servers of automated runs only: without automation the page reaches
// servers over https and wss alone.
std::string page_policy(const std::vector<std::string>& script_hashes, bool automation_allowed);

// Whether CORVANE_AUTOMATION's value (none: unset) allows a WebDriver session: exactly "1".
bool automation_allowed(const std::optional<std::string>& value);

// The program: returns when the event loop ends.
int run(int argc, char** argv, const webview::AssetTable& assets,
        const std::vector<std::string>& script_hashes);

}  // namespace corvane::shell::lib
