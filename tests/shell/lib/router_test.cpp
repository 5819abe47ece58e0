// The command router: its names with their argument checks, the conversation windows, the
// framework calls, and the asynchronous commands answering from their own threads.
#include "shell/lib/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "shell/lib/bridge.h"
#include "shell/lib/tasks.h"
#include "shell/tray/tray.h"
#include "tests/shell/support/fake_host.h"
#include "tests/shell/support/fake_keychain.h"
#include "tests/support/http_stub.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"

namespace corvane::shell::lib {
namespace {

using app::Json;

// Members are built in the order written and destroyed in reverse, so `shell`, which is made from
// `host`, `state`, `keychain` and the raw pointer of `tray`, has to stay declared after them.
class Router : public ::testing::Test {
 protected:
  test::TempDir dir;
  AppState state{dir.path()};
  test::FakeHost host;
  test::FakeKeychain keychain;
  // The settings path is set to a file in the test's temporary directory before Shell sees the
  // pointer, so no test works on the user's own settings. The fixture keeps ownership; Shell only
  // gets `tray.get()`.
  std::unique_ptr<tray::TrayState> tray = [this] {
    auto t = std::make_unique<tray::TrayState>();
    t->settings_path = dir / "shell.json";
    return t;
  }();
  Shell shell{host, state, keychain, tray.get()};

  void SetUp() override { host.add_window("main"); }

  // Invokes as the page in window `label` does and waits for the answer.
  app::CommandResult invoke(const std::string& name, const std::string& args,
                            const std::string& label = "main") {
    // The answer may come from a task's thread, so the mutex guards both the stored result and the
    // count.
    std::mutex m;
    std::optional<app::CommandResult> answer;
    int answers = 0;
    invoke_handler(shell, label, name, args, [&](app::CommandResult r) {
      std::lock_guard lock(m);
      ++answers;
      answer = std::move(r);
    });
    // The callback refers to this function's locals, so every task must have ended before it
    // returns. For the same reason a test must not hold a core that a waiting command needs when
    // it calls this: the wait would never end.
    wait_for_tasks();
    std::lock_guard lock(m);
    // The count catches a second answer, which `answer` alone would hide by being overwritten, as
    // well as a missing one.
    EXPECT_EQ(answers, 1) << name << " must answer exactly once";
    if (!answer) return app::CommandResult::error("(no answer)");
    return std::move(*answer);
  }
  // A success is turned into text carrying its value, so a comparison with the expected error
  // fails and shows what came back.
  std::string error_of(const std::string& name, const std::string& args,
                       const std::string& label = "main") {
    const app::CommandResult r = invoke(name, args, label);
    return r.ok() ? "(no error: " + r.value().dump() + ")" : r.error();
  }
  // A failure is recorded without ending the test, and the caller goes on with a null value.
  Json ok(const std::string& name, const std::string& args, const std::string& label = "main") {
    const app::CommandResult r = invoke(name, args, label);
    EXPECT_TRUE(r.ok()) << name << ": " << r.error();
    return r.ok() ? r.value() : Json();
  }
};

TEST_F(Router, ArgumentsAreCheckedBeforeAnyHandlerRuns) {
  struct Case {
    std::string name, args, error;
  };
  // Builds the text shared by all argument errors; an unknown command has a different one,
  // "command X not found", and so is written out in the table.
  const auto bad = [](const std::string& name, const std::string& why) {
    return "invalid args for command `" + name + "`: " + why;
  };
  // The rows pin down that nothing is converted: 1 is no boolean, "2" is no count, and neither is
  // 1.5. An array has no named arguments, so `[true]` reads as a missing `on`. The "App_version"
  // and "Dnd" rows show that command names are matched with their case.
  const std::vector<Case> cases = {
      {"set_dnd", "{}", bad("set_dnd", "missing `on`")},
      {"set_dnd", R"({"on":"yes"})", bad("set_dnd", "`on` must be a boolean")},
      {"set_dnd", "[true]", bad("set_dnd", "missing `on`")},
      {"set_keep_running", R"({"on":1})", bad("set_keep_running", "`on` must be a boolean")},
      {"tray_unread", R"({"count":-1})",
       bad("tray_unread", "`count` must be a non-negative integer")},
      {"tray_unread", R"({"count":1.5})",
       bad("tray_unread", "`count` must be a non-negative integer")},
      {"tray_unread", R"({"count":"2"})",
       bad("tray_unread", "`count` must be a non-negative integer")},
      {"notify_show", R"({"body":"b","chat":null,"account":null,"silent":false})",
       bad("notify_show", "missing `title`")},
      {"notify_show", R"({"title":"t","body":"b","chat":5,"account":null,"silent":false})",
       bad("notify_show", "`chat` must be text or null")},
      {"notify_show", R"({"title":"t","body":"b","chat":null,"account":[],"silent":false})",
       bad("notify_show", "`account` must be text or null")},
      {"notify_show", R"({"title":"t","body":"b","chat":null,"account":null})",
       bad("notify_show", "missing `silent`")},
      {"notify_permission", "{}", bad("notify_permission", "missing `request`")},
      {"open_chat", R"({"chat":"g:abc"})", bad("open_chat", "missing `title`")},
      {"open_chat", R"({"chat":7,"title":"x"})", bad("open_chat", "`chat` must be text")},
      {"call", R"({"cmd":"me"})", bad("call", "missing `args`")},
      {"call", R"({"cmd":5,"args":{}})", bad("call", "`cmd` must be text")},
      {"call", "{not json", bad("call", "the arguments aren't JSON")},
      {"open_url", "{}", bad("open_url", "missing `url`")},
      {"open_url", R"({"url":["https://example.org"]})", bad("open_url", "`url` must be text")},
      {"set_badge", R"({"count":"3"})", bad("set_badge", "`count` must be a number or null")},
      {"set_badge", R"({"count":true})", bad("set_badge", "`count` must be a number or null")},
      {"set_badge", "[3]", bad("set_badge", "missing `count`")},
      {"App_version", "{}", "command App_version not found"},
      {"nope", "{}", "command nope not found"},
      {"Dnd", "{}", "command Dnd not found"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of(c.name, c.args), c.error) << c.name << " " << c.args;
  // One `set_dnd` row passes "yes" for `on`; had it been taken as true, this would now answer
  // true. The two checks after it do the same for events and for the windows of the refused
  // `open_chat` rows.
  EXPECT_EQ(ok("dnd", "{}"), false) << "the refused set_dnd changed nothing";
  EXPECT_TRUE(host.emitted().empty());
  EXPECT_TRUE(host.created().empty());
}

TEST_F(Router, TheTraysCommands) {
  EXPECT_EQ(ok("dnd", "{}"), false);
  EXPECT_TRUE(ok("set_dnd", R"({"on":true})").is_null());
  // An empty argument string works like `{}` for a command that takes no arguments.
  EXPECT_EQ(ok("dnd", ""), true);
  // Only the change sends an event, not the two reads around it, and its payload is the bare
  // boolean.
  const std::vector<test::Emitted> dnd = host.emitted("corvane://dnd");
  ASSERT_EQ(dnd.size(), 1u);
  EXPECT_EQ(dnd[0].payload, true);
  EXPECT_EQ(ok("keep_running", "{}"), Json::parse(R"({"on":true,"tray":false})"));
  EXPECT_TRUE(ok("set_keep_running", R"({"on":false})").is_null());
  EXPECT_EQ(ok("keep_running", "{}")["on"], false);
  EXPECT_TRUE(ok("tray_unread", R"({"count":3})").is_null()) << "without a tray, nothing";

  // A second shell over the same host and state, differing only in its null tray pointer.
  Shell no_tray{host, state, keychain, nullptr};
  std::string answer;
  invoke_handler(no_tray, "main", "dnd", "{}",
                 [&](app::CommandResult r) { answer = r.ok() ? "ok" : r.error(); });
  // Read straight after the call, with no wait and no lock: this relies on `dnd` answering on the
  // calling thread before `invoke_handler` returns.
  EXPECT_EQ(answer, "invalid args for command `dnd`: the tray's state isn't ready for `dnd`");
}

TEST_F(Router, NotificationCommands) {
  EXPECT_EQ(ok("notify_permission", R"({"request":true})"), "granted");
  EXPECT_EQ(ok("notify_permission", R"({"request":false})"), "granted");
  EXPECT_TRUE(ok("notify_take", "{}").is_null());
  // No notification thread in this test: the command says so.
  EXPECT_EQ(error_of("notify_show",
                     R"({"title":"t","body":"b","chat":"g:x","account":null,"silent":true})"),
            "no notification thread");
  // With do-not-disturb on, the request is dropped before it could fail.
  ok("set_dnd", R"({"on":true})");
  // `chat` and `account` are left out here and the request is still accepted, while a missing
  // `title` or `silent` is refused. The null answer, where the same command failed a moment ago,
  // shows that do-not-disturb is looked at before the notification thread.
  EXPECT_TRUE(ok("notify_show", R"({"title":"t","body":"b","silent":false})").is_null());
}

TEST_F(Router, ConversationWindows) {
  // The label is "chat-" and the ID's bytes in hex: g is 67, the colon 3a, and a, b, c are 61, 62,
  // 63. A slash gives 2f and an underscore 5f, so IDs that differ only in punctuation keep
  // separate labels.
  EXPECT_EQ(chat_window_label("g:abc"), "chat-673a616263");
  EXPECT_NE(chat_window_label("g:abc"), chat_window_label("g/abc"));
  EXPECT_NE(chat_window_label("g_abc"), chat_window_label("g:abc"));

  EXPECT_TRUE(ok("open_chat", R"({"chat":"g:abc","title":"Friends"})").is_null());
  EXPECT_TRUE(ok("open_chat", R"({"chat":"g:abc","title":"Other title"})").is_null());
  const std::vector<WindowSettings> made = host.created();
  ASSERT_EQ(made.size(), 1u) << "the second call focuses the first window";
  EXPECT_EQ(made[0].label, "chat-673a616263");
  EXPECT_EQ(made[0].title, "Friends - Conversation");
  EXPECT_EQ(
      std::vector<int>({made[0].width, made[0].height, made[0].min_width, made[0].min_height}),
      std::vector<int>({420, 480, 300, 300}));
  EXPECT_EQ(host.focused(), std::vector<std::string>{"chat-673a616263"});

  // A chat whose ID differs only in one punctuation mark gets a window of its own.
  ok("open_chat", R"({"chat":"g/abc","title":"Others"})");
  EXPECT_EQ(host.created().size(), 2u);

  // The main window shows no single conversation, so it has no target; a conversation window finds
  // its chat by its own label.
  EXPECT_TRUE(ok("chat_target", "{}").is_null());
  EXPECT_EQ(ok("chat_target", "{}", "chat-673a616263"), "g:abc");
  EXPECT_EQ(ok("chat_target", "{}", chat_window_label("g/abc")), "g/abc");

  host.refuse_windows("no display");
  EXPECT_EQ(error_of("open_chat", R"({"chat":"d:x","title":"X"})"), "no display");
  // The chat is kept under its label even though the host refused to make the window.
  EXPECT_EQ(ok("chat_target", "{}", chat_window_label("d:x")), "d:x") << "the entry stays";

  // Throwing while the guard is alive makes its destructor run during unwinding, which marks the
  // lock as poisoned. This comes last because the windows' table stays unusable from here on.
  try {
    auto lock = state.chat_windows.lock();
    throw std::runtime_error("died");
  } catch (const std::runtime_error&) {
  }
  // The two commands treat the poisoned lock differently: `open_chat` reports it, while
  // `chat_target` answers null even for a label that had a chat before.
  EXPECT_EQ(error_of("open_chat", R"({"chat":"d:y","title":"Y"})"),
            "poisoned lock: another task failed inside");
  EXPECT_TRUE(ok("chat_target", "{}", "chat-673a616263").is_null());
}

TEST_F(Router, TheFrameworkCalls) {
  // The literal pins the text the page sees, and the next line ties it to the constant. A new
  // version number has to be entered here and in the diagnostics test below.
  EXPECT_EQ(ok("app_version", "{}"), "0.1.1-rc.6");
  EXPECT_EQ(ok("app_version", ""), version);

  // The badge: nothing on this desktop to show it on; a count or null is accepted and
  // neither the tray nor any window hears of it.
  for (const char* args : {R"({"count":4})", R"({"count":0})", R"({"count":null})", "{}"})
    EXPECT_TRUE(ok("set_badge", args).is_null()) << args;
  EXPECT_TRUE(host.emitted().empty());
  EXPECT_FALSE(host.tray().has_value());

  EXPECT_EQ(host.relaunches(), 0);
  EXPECT_TRUE(ok("relaunch", "{}").is_null());
  // The fresh start comes from a thread of its own once nothing else runs: wait for it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // `ok` has already waited for the tasks, but the relaunch isn't among them, hence the polling.
  // The limit only keeps a relaunch that never comes from hanging the test.
  while (host.relaunches() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(host.relaunches(), 1);
}

TEST_F(Router, OnlyHttpsLinksReachTheBrowser) {
  struct Case {
    const char* url;
    bool opens;
  };
  // The accepted rows allow any case in the scheme, a user part, a bracketed IPv6 host and an
  // empty port after the colon. Refused are other schemes, fewer than two slashes, an empty host
  // even when a user or port is given, an unclosed bracket, a port with a letter, and whitespace
  // anywhere. The backslash row matters because URL parsers disagree on whether it ends the host.
  const Case cases[] = {
      {"https://example.org", true},
      {"https://example.org/a/b?c=d#e", true},
      {"HTTPS://Example.org/", true},
      {"https://user@example.org:8443/x", true},
      {"https://[2001:db8::1]:443/", true},
      {"https://example.org:/", true},
      {"https://bücher.example/", true},
      {"http://example.org", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"mailto:kat@example.org", false},
      {"corvane://notification?chat=x", false},
      {"ssh://example.org", false},
      {"https:example.org", false},
      {"https:/example.org", false},
      {"https://", false},
      {"https:///path", false},
      {"https://?q", false},
      {"https://#top", false},
      {"https://user@/x", false},
      {"https://:443/", false},
      {"https://[]/", false},
      {"https://[::1/", false},
      {"https://example.org:80x/", false},
      {"https://example.org/a b", false},
      {"https://example.org/\nx", false},
      {"https://example.org\\@evil.example/", false},
      {" https://example.org", false},
      {"", false},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    // Building the arguments through Json escapes the newline and the backslash, so the command
    // receives exactly the string in the table.
    const std::string args = Json{{"url", c.url}}.dump();
    if (c.opens) {
      EXPECT_TRUE(ok("open_url", args).is_null()) << c.url;
      expected.push_back(c.url);
    } else {
      EXPECT_EQ(error_of("open_url", args), "only https links open in the browser") << c.url;
    }
    // The predicate is asked directly too, so it and the command can't drift apart.
    EXPECT_EQ(browser_link(c.url), c.opens) << c.url;
  }
  EXPECT_EQ(host.opened(), expected) << "each accepted link opens once, as given";
}

TEST_F(Router, CallGoesThroughTheBridgeOnAThreadOfItsOwn) {
  EXPECT_THAT(ok("call", R"({"cmd":"diagnostics","args":{}})").get<std::string>(),
              testing::StartsWith("Corvane 0.1.1-rc.6 on linux"));
  // A null `args` passes the check, which only refuses a missing one; the error comes from the
  // command itself, as the list of accounts is empty.
  EXPECT_EQ(error_of("call", R"({"cmd":"me","args":null})"), "no account");
}

// "cancel_register" answers at once, without the account's turn or its core, and gives up the
// registration sent before it even while that one still waits for the core: it then ends as
// cancelled, and nothing reaches the server.
TEST_F(Router, CancelRegisterGivesUpTheRegistrationSentBeforeIt) {
  corvane::test::HttpStub server;
  AccountEntry entry{dir / "new", std::make_shared<CoreCell>(dir / "new")};
  // The handle is copied before the entry is moved into the list, as the test needs the core
  // itself to hold it.
  CoreHandle core = entry.core;
  state.accounts.lock()->push_back(std::move(entry));

  std::mutex m;
  std::vector<std::pair<std::string, app::CommandResult>> answers;
  auto send = [&](const std::string& cmd, const Json& args) {
    // `cmd` is captured by value because the answer to `register` arrives after `send` has
    // returned and its argument is gone. The mutex and the list are captured by reference and
    // outlive the tasks thanks to the wait below.
    invoke_handler(shell, "main", "call", Json{{"cmd", cmd}, {"args", args}}.dump(),
                   [&, cmd](app::CommandResult r) {
                     std::lock_guard lock(m);
                     answers.emplace_back(cmd, std::move(r));
                   });
  };
  {
    CoreLock busy = core->lock();  // a long command holds the core
    send("register", {{"server", server.url()}, {"name", "ann"}, {"invite", ""}});
    send("cancel_register", Json::object());
    std::lock_guard lock(m);
    // Checked while the core is still held: `register` can't have finished, so the single answer
    // must be the cancellation's, given before `send` returned.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].first, "cancel_register");
    EXPECT_TRUE(answers[0].second.ok());
  }
  // Only now, with the core released, can the registration get its turn and find that it was given
  // up.
  wait_for_tasks();
  std::lock_guard lock(m);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].first, "register");
  EXPECT_EQ(answers[1].second.ok() ? "" : answers[1].second.error(),
            "fetching the server document: cancelled");
  EXPECT_TRUE(server.requests().empty());
  // The cancel mark is cleared with the registration it belonged to, so it can't carry over to a
  // later one.
  EXPECT_FALSE(core->lock()->sign_up_cancel);
}

// The number of threads this process has now.
std::size_t thread_count() {
  // Linux lists the count in a line such as "Threads:", a tab and "12". The label is 8 characters
  // long, and `stoul` skips the tab.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  return 0;
}

// A router whose active account is signed in (a client that never needs its server).
class RouterWithAccount : public Router {
 protected:
  void SetUp() override {
    Router::SetUp();
    AccountEntry entry{dir / "ann", std::make_shared<CoreCell>(dir / "ann")};
    // The temporary lock ends with this statement, so the core is free again, and already has its
    // client, when the entry joins the list.
    entry.core->lock()->client.emplace(corvane::test::offline_client(dir / "ann"));
    core = entry.core;
    state.accounts.lock()->push_back(std::move(entry));
  }
  // Sends a `call` as the page does, without waiting for its answer; answers land in `answers`.
  void send(const std::string& cmd, const Json& args) {
    // The callback uses the fixture's members, so a test that calls this must run `wait_for_tasks`
    // before it ends, and take `mutex` to read `answers`.
    invoke_handler(shell, "main", "call", Json{{"cmd", cmd}, {"args", args}}.dump(),
                   [this](app::CommandResult r) {
                     std::lock_guard lock(mutex);
                     answers.push_back(std::move(r));
                   });
  }
  CoreHandle core;
  std::mutex mutex;
  std::vector<app::CommandResult> answers;
};

TEST_F(RouterWithAccount, AnAccountsCommandsApplyInTheOrderThePageSentThem) {
  // Drafts saved while typing, then the empty draft of the send: the last one sent wins, and
  // a sent text never comes back as a draft.
  struct Case {
    const char* name;
    std::function<std::string(int)> text;  // of the i-th of `calls` set_draft calls
    Json drafts;                            // what is left once all have answered
  };
  // The last index is 199. In the first case that leaves "typed 199"; in the second, 199 is odd,
  // so the last text is empty and no draft remains.
  constexpr int calls = 200;
  const Case cases[] = {
      {"each text replaces the one before", [](int i) { return "typed " + std::to_string(i); },
       Json{{"d:bob", "typed " + std::to_string(calls - 1)}}},
      {"typed, then sent", [](int i) { return i % 2 == 0 ? std::string("hello") : ""; },
       Json::object()},
  };
  for (const Case& c : cases) {
    // The core is held until everything is sent, so every command is waiting at once.
    {
      // Without the hold, early commands could finish before later ones were sent, and a wrong
      // order would seldom show. It has to end before the wait, since the commands need the core.
      auto held = core->lock();
      for (int i = 0; i < calls; ++i) send("set_draft", {{"chat", "d:bob"}, {"text", c.text(i)}});
    }
    wait_for_tasks();
    EXPECT_EQ(ok("call", R"({"cmd":"drafts","args":{}})"), c.drafts) << c.name;
  }
  std::lock_guard lock(mutex);
  // Two cases of 200 calls make 400. The `drafts` calls go through `invoke`, whose callback keeps
  // its own answer, so they aren't counted here.
  ASSERT_EQ(answers.size(), 2u * calls);
  for (const app::CommandResult& r : answers) EXPECT_TRUE(r.ok()) << r.error();
}

TEST_F(RouterWithAccount, CommandsInFlightAreBoundedAndNoneIsDropped) {
  constexpr std::size_t calls = 150;
  const std::size_t before = thread_count();
  std::size_t during = 0;
  {
    // Every command waits for the core; none may get a thread of its own to wait on.
    auto held = core->lock();
    // Each round sends three commands, 450 in all, but `notify_take` discards its answer, so 300
    // are expected in `answers`.
    for (std::size_t i = 0; i < calls; ++i) {
      send("chats", Json::object());
      invoke_handler(shell, "main", "notify_take", "", [](app::CommandResult) {});
      send("diagnostics", Json::object());
    }
    // Counted while the core is still held, when the backlog is at its largest; after the block
    // the commands would already be draining.
    during = thread_count();
  }
  // The process may grow by the pool's threads at most, however many commands wait; a thread for
  // each waiting command would exceed that by far.
  EXPECT_LE(during, before + pool_size) << "threads before: " << before;
  wait_for_tasks();
  std::lock_guard lock(mutex);
  ASSERT_EQ(answers.size(), 2 * calls) << "every command answered";
  for (const app::CommandResult& r : answers) EXPECT_TRUE(r.ok()) << r.error();
}

}  // namespace
}  // namespace corvane::shell::lib
