#include "shell/lib/setup.h"

#include <glib.h>

#include <cstdlib>
#include <future>
#include <iostream>
#include <thread>
#include <utility>

#include "core/app/session.h"
#include "core/calls/engine/engine.h"
#include "core/error.h"
#include "shell/lib/accounts_file.h"
#include "shell/lib/files.h"
#include "shell/lib/gtk_host.h"
#include "shell/lib/open_account.h"
#include "shell/lib/pump.h"
#include "shell/lib/router.h"
#include "shell/lib/start_gate.h"
#include "shell/lib/tasks.h"
#include "shell/notify/notify.h"
#include "shell/tray/tray.h"

namespace corvane::shell::lib {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

constexpr std::string_view link_prefix = "corvane://notification";

// The program once the event loop has ended, kept to the process's end.
Program* lasting_program = nullptr;

}  // namespace

Program::~Program() = default;

Environment Environment::current() {
  return {env("CORVANE_PROFILE"), env("XDG_DATA_HOME"), env("HOME")};
}

Folders choose_folders(const Environment& e) {
  if (e.corvane_profile) return {*e.corvane_profile, *e.corvane_profile, false};
  fs::path data;
  // A relative XDG_DATA_HOME is invalid by the desktop's rules and ignored.
  if (e.xdg_data_home && !e.xdg_data_home->empty() && e.xdg_data_home->front() == '/')
    data = *e.xdg_data_home;
  else if (e.home && !e.home->empty())
    data = fs::path(*e.home) / ".local" / "share";
  else
    throw Error::literal("couldn't find the folder for this user's data (HOME isn't set)");
  const fs::path base = data / app_id;
  return {base, base / "profile", true};
}

ClaimedFolders claim_folders(const Folders& folders) {
  try {
    create_private_folders(folders.base);
  } catch (const fs::filesystem_error& e) {
    throw Error::system(e.code(),
                        "couldn't create " + path_text(folders.base) + ": " + e.code().message());
  }
  ClaimedFolders claimed;
  claimed.list = read_accounts_file(folders.base, folders.default_profile);
  for (std::size_t i = 0; i < claimed.list.profiles.size(); ++i) {
    const fs::path& folder = claimed.list.profiles[i];
    FolderLockHandle lock;
    // A folder the list names twice is held once; a second hold would be refused as if
    // another process had it.
    for (std::size_t j = 0; j < i && !lock; ++j)
      if (claimed.list.profiles[j].lexically_normal() == folder.lexically_normal())
        lock = claimed.locks[j];
    try {
      if (!lock) {
        create_private_folders(folder);
        lock = lock_folder(folder);
      }
    } catch (const fs::filesystem_error&) {
      // Opening the account says what is wrong with the folder.
    }
    claimed.locks.push_back(std::move(lock));
  }
  return claimed;
}

std::unique_ptr<Program> prepare(Host& host, const Folders& folders,
                                 std::unique_ptr<Keychain> keychain) {
  ClaimedFolders claimed = claim_folders(folders);
  return prepare(host, folders, std::move(keychain), std::move(claimed));
}

std::unique_ptr<Program> prepare(Host& host, const Folders& folders,
                                 std::unique_ptr<Keychain> keychain, ClaimedFolders claimed) {
  auto program = std::make_unique<Program>();
  program->keychain = std::move(keychain);
  program->tray = tray::setup(host, folders.base);

  const AccountsList& list = claimed.list;
  auto state = std::make_unique<AppState>(folders.base);
  for (std::size_t i = 0; i < list.profiles.size(); ++i) {
    AccountEntry entry = open_account(list.profiles[i], *program->keychain);
    entry.lock = std::move(claimed.locks[i]);
    state->accounts.lock()->push_back(std::move(entry));
  }
  *state->active.lock() = list.active;

  {
    CoreHandle active = (*state->accounts.lock())[list.active].core;
    auto core = active->lock();
    if (core->client) set_window_title(host, core->client->handle);
  }
  program->state = std::move(state);
  program->shell.reset(new Shell{host, *program->state, *program->keychain, program->tray.get()});
  return program;
}

void start_threads(Program& program) {
  Shell* shell = program.shell.get();
  // No stop condition: the pump lives as long as the process.
  std::thread([shell] { pump_loop(*shell); }).detach();
  notify::start(shell->host);
}

std::vector<std::string> second_start_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> kept;
  std::size_t dropped = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i == 0 || args[i].starts_with(link_prefix))
      kept.push_back(args[i]);
    else
      ++dropped;
  }
  if (dropped > 0)
    std::cerr << "a second start passed " << dropped
              << (dropped == 1 ? " argument that isn't a notification link"
                               : " arguments that aren't notification links")
              << "; ignored\n";
  return kept;
}

// The tray takes its picture from a file; the program carries it inside and writes it where
// this user's runtime files go.
std::string write_icon() {
  const fs::path file = fs::path(g_get_user_runtime_dir()) / "local.corvane.app-tray.svg";
  if (const auto failed = write_file_durably(file, tray::icon_svg())) {
    std::cerr << "couldn't write the tray icon's picture: " << *failed << '\n';
    return "";
  }
  return file.string();
}

std::string page_policy(const std::vector<std::string>& script_hashes, bool automation_allowed) {
  return webview::content_security_policy(script_hashes, automation_allowed);
}

bool automation_allowed(const std::optional<std::string>& value) { return value && *value == "1"; }

int run(int argc, char** argv, const webview::AssetTable& assets,
        const std::vector<std::string>& script_hashes) {
  ::setenv("GTK_USE_PORTAL", "1", 0);
  // WebKit paints the page's layers on the CPU and still composites them on the GPU. Painting
  // on the GPU cost the web process about 45 MB more with a chat open (measured on a software
  // renderer) and scrolled no more smoothly. The web process inherits the setting; a user who
  // set it otherwise keeps their choice.
  ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
  // JavaScriptCore's last tier, the FTL compiler, stays off. The page's work is short bursts
  // of interface code that the tiers below it run well; FTL's compilations cost the web
  // process about 6 MB with a chat open and made scrolling stutter while they ran (95th
  // percentile frames of 33 ms against 21), and without it the hour of use took no longer.
  ::setenv("JSC_useFTLJIT", "false", 0);
  Folders folders;
  try {
    folders = choose_folders(Environment::current());
  } catch (const Error& e) {
    std::cerr << "Corvane can't start: " << e.message() << '\n';
    return 1;
  }
  const bool automation = automation_allowed(env("CORVANE_AUTOMATION"));

  webview::AppConfig config;
  config.app_id = app_id;
  config.single_instance = folders.single_instance;
  config.assets = &assets;
  config.csp = page_policy(script_hashes, automation);
  config.automation_allowed = automation;
  webview::App app(std::move(config));
  GtkHost host(app, write_icon());
  // Set on the interface thread once the accounts have opened; read there only.
  std::unique_ptr<Program> program;
  StartGate gate;
  // The accounts open on this thread while the window's page loads (below), and hand the
  // program, or why it couldn't be built, over through `opened`.
  std::thread opening;
  std::promise<std::unique_ptr<Program>> opened;
  std::future<std::unique_ptr<Program>> opened_program = opened.get_future();
  // Takes the opened program into `program`; answers why there is none.
  const auto take_opened = [&]() -> std::optional<std::string> {
    try {
      program = opened_program.get();
      return std::nullopt;
    } catch (const Error& e) {
      return e.message();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };

  app.on_command([&](const std::string& label, std::string name, std::string args,
                     webview::Reply reply) {
    gate.arrive(
        [&program, label, name = std::move(name), args = std::move(args), reply] {
          invoke_handler(*program->shell, label, name, args, [reply](app::CommandResult r) {
            if (r.ok())
              reply.resolve(r.value().dump(-1, ' ', false, app::Json::error_handler_t::replace));
            else
              reply.reject(r.error());
          });
        },
        [reply](const std::string& why) { reply.reject(why); });
  });
  app.on_close_request([&](const std::string& label) {
    if (!tray::on_close_requested(program ? program->tray.get() : nullptr, label)) return false;
    host.hide_window("main");
    return true;
  });
  app.on_second_start([&](std::vector<std::string> args, std::string) {
    if (!notify::parse_deep_link(host, second_start_arguments(args))) host.show_main_window();
  });
  app.on_ready([&] {
    // The folders are held before the window opens: a second start on folders in use ends
    // with its reason and never shows a window.
    ClaimedFolders claimed;
    try {
      claimed = claim_folders(folders);
    } catch (const Error& e) {
      std::cerr << "Corvane can't start: " << e.message() << '\n';
      app.quit(1);
      return;
    }
    if (const auto failed =
            app.create_window({"main", "Corvane", "index.html", 1000, 680, 720, 460})) {
      std::cerr << "Corvane can't start: couldn't open its window: " << *failed << '\n';
      app.quit(1);
      return;
    }
    // Opening the accounts reads and decrypts every profile and asks the keychain for its
    // key; meanwhile this thread serves the page its files, so the two overlap.
    opening = std::thread([&, claimed = std::move(claimed)]() mutable {
      try {
        opened.set_value(prepare(host, folders, secret_service_keychain(), std::move(claimed)));
      } catch (...) {
        opened.set_exception(std::current_exception());
      }
      app.post([&] {
        // Posted work also runs while the loop closes, when there is no window left to serve.
        if (const std::optional<std::string> failure = take_opened()) {
          std::cerr << "Corvane can't start: " << *failure << '\n';
          gate.fail("Corvane couldn't start: " + *failure);
          app.quit(1);
          return;
        }
        if (!app.has_window("main")) return;
        start_threads(*program);
        gate.open();
      });
    });
  });
  int code = app.run(argc, argv);
  // The loop ended before the accounts' opening could hand them over (the window was closed
  // at once): they are taken here, so the end of the run below still reaches them.
  if (opening.joinable()) {
    opening.join();
    if (opened_program.valid()) {
      const std::optional<std::string> failure = take_opened();
      if (failure && code == 0) {
        std::cerr << "Corvane can't start: " << *failure << '\n';
        code = 1;
      }
    }
  }
  // A command or pass may be between a server's answer and its save: none starts from now
  // on, and those running get a few seconds to finish before the process ends under them.
  if (const std::size_t left = quit_and_wait(quit_patience); left > 0)
    std::cerr << "quitting with " << left << (left == 1 ? " task" : " tasks") << " still running\n";
  // A call in progress is hung up, and its engine given the time to close its connections
  // and its sound: the process must not end under it.
  if (program) {
    for (const AccountHandle& account : account_handles(*program->state)) {
      auto core = account.core->lock();
      if (!core.poisoned()) app::end_call(*core);
    }
    if (calls::engine::wait_for_engines(quit_patience) > 0)
      std::cerr << "quitting with a call still closing\n";
  }
  // The pump and notification threads still hold the shell; they end with the process, and
  // so does the program, never destroyed under them.
  lasting_program = program.release();
  // An update asked for a fresh start: it begins only now, with everything above done, so
  // no save or call is cut off by it.
  if (restart_requested()) app.relaunch();
  return code;
}

}  // namespace corvane::shell::lib
