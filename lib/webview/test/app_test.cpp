// The application layer in a real web view: the probe program (test/probe) under a private
// display and session bus, driven through WebDriver.
#include "webview/app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fake_portal.h"
#include "tests/support/desktop/desktop.h"
#include "tests/support/desktop/tray_host.h"
#include "tests/support/desktop/webdriver.h"

namespace {

using nlohmann::json;

// The probe program on one private desktop for all the cases: WebKitGTK's web process is slow
// to start, and the cases don't disturb each other.
class Probe {
 public:
  Probe()
      // File dialogs go through the (fake) portal; the toolkit speaks X11 only here.
      : driver_(session_, {{"GTK_USE_PORTAL", "1"}, {"GDK_BACKEND", "x11"}}) {
    driver_.open(WEBVIEW_PROBE, {"--automation"});
    // The probe's page has loaded once its load event has fired.
    run_async(
        "if (document.readyState === 'complete') done(true);"
        "else addEventListener('load', () => done(true));");
  }

  corvane::test::DesktopSession& session() { return session_; }
  corvane::test::TrayHost& tray() { return tray_; }
  const std::filesystem::path& root() const { return session_.root(); }

  // Runs a script body in the page; it answers by calling done(value).
  json run_async(const std::string& body, const json& args = json::array()) {
    return driver_.execute_async("const done = arguments[arguments.length - 1];\n" + body, args);
  }

  // invoke(name, args) in the page: {"ok": value} or {"error": message}.
  json invoke(const std::string& name, const std::optional<json>& args) {
    return run_async(
        "const [name, args, given] = arguments;\n"
        "window.__corvane.invoke(name, given ? args : undefined).then(\n"
        "  (v) => done({ ok: v }),\n"
        "  (e) => done({ error: e instanceof Error ? e.message : 'not an Error: ' + e }));",
        json::array({name, args.value_or(json()), args.has_value()}));
  }

  // Asks the window titled `title` to close as a window manager's close button does.
  bool close_window_titled(const std::string& title) {
    const std::optional<corvane::test::XWindow> window = session_.wait_for_window(title);
    return window && session_.close_window(window->id);
  }

 private:
  corvane::test::DesktopSession session_{{.screen_width = 1024, .screen_height = 768}};
  // The probe's tray registers with a panel's tray, as on a desktop that has one.
  corvane::test::TrayHost tray_{session_.bus_address()};
  corvane::test::WebDriver driver_;
};

class Desktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      desktop_ = new Probe();
    } catch (const std::exception& e) {
      failure_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(desktop_) << "no desktop: " << failure_; }

  static Probe* desktop_;
  static std::string failure_;
};
Probe* Desktop::desktop_ = nullptr;
std::string Desktop::failure_;

TEST_F(Desktop, PageComesFromTheSchemeWithThePolicy) {
  auto where = desktop_->run_async("done([location.href, document.title]);");
  EXPECT_EQ(where, json::array({"app://local/index.html", "Probe"}));
  // The page keeps its settings in local storage and needs a secure context.
  auto context = desktop_->run_async(
      "localStorage.setItem('k', 'v');"
      "done([window.isSecureContext, localStorage.getItem('k'), typeof crypto.subtle]);");
  EXPECT_EQ(context, json::array({true, "v", "object"}));

  auto policy = desktop_->invoke("csp", json::object())["ok"];
  ASSERT_TRUE(policy.is_string());
  EXPECT_TRUE(
      policy.get<std::string>().starts_with("default-src 'none'; script-src 'self' 'sha256-"));

  struct Case {
    const char* path;
    int status;
  } cases[] = {
      {"/index.html", 200},        {"/good.js?v=2", 200}, {"/missing.js", 404},
      {"/a/..%2Findex.html", 404},  // the browser leaves an escaped slash to us
      {"/index.html/", 404},
  };
  for (const auto& c : cases) {
    auto answer = desktop_->run_async(
        "fetch(arguments[0]).then((r) => done({ status: r.status,"
        "  csp: r.headers.get('content-security-policy'), type: r.headers.get('content-type') }),"
        "  (e) => done({ error: String(e) }));",
        json::array({c.path}));
    EXPECT_EQ(answer.value("status", 0), c.status) << c.path << ": " << answer.dump();
    EXPECT_EQ(answer.value("csp", json()), policy) << c.path;
  }
  auto script =
      desktop_->run_async("fetch('/good.js').then((r) => done(r.headers.get('content-type')));");
  EXPECT_EQ(script, "text/javascript; charset=utf-8");
}

TEST_F(Desktop, OnlyThePagesOwnScriptsRun) {
  // good.js names its digest and imports dep.js; plain.js is served from the page's origin;
  // the page's inline scripts are listed in the table; a script written at run time isn't,
  // and a data: script comes from elsewhere.
  auto ran = desktop_->run_async("done(window.ran || []);");
  EXPECT_EQ(ran, json::array({"inline", "inline", "dep", "good", "plain"}));
}

// The page is the program's own: it may start sound before anyone has pressed anything in
// its window (no case here touches the page first).
TEST_F(Desktop, ThePageStartsSoundBeforeAnyoneTouchesIt) {
  const json state = desktop_->run_async(
      "const c = new AudioContext();"
      "const settled = () => { c.close(); done('running'); };"
      "if (c.state === 'running') settled();"
      "else c.onstatechange = () => { if (c.state === 'running') settled(); };");
  EXPECT_EQ(state, "running");
}

TEST_F(Desktop, InvokeResolvesAndRejects) {
  struct Case {
    const char* name;
    std::optional<json> args;
    json expected;  // {"ok": value} or {"error": text}; {"error": "*"} is any error text
  } cases[] = {
      {"echo",
       json{{"a", 1}, {"s", "x"}},
       {{"ok", {{"label", "main"}, {"args", {{"a", 1}, {"s", "x"}}}}}}},
      {"echo", std::nullopt, {{"ok", {{"label", "main"}, {"args", json::object()}}}}},
      {"fail", json::object(), {{"error", "it failed"}}},
      {"throw", json::object(), {{"error", "the handler threw"}}},
      {"later", json{{"n", 5}}, {{"ok", {{"n", 5}}}}},
      {"later_fail", json::object(), {{"error", "it failed later"}}},
      {"drop", json::object(), {{"error", "the command was dropped"}}},
      {"twice", json::object(), {{"ok", 1}}},
      {"not_json", json::object(), {{"error", "*"}}},
      {"nosuch", json::object(), {{"error", "unknown command: nosuch"}}},
  };
  for (const auto& c : cases) {
    auto answer = desktop_->invoke(c.name, c.args);
    if (c.expected == json{{"error", "*"}}) {
      EXPECT_TRUE(answer.contains("error") && answer["error"].is_string() &&
                  !answer["error"].get<std::string>().empty())
          << c.name << ": " << answer.dump();
      EXPECT_FALSE(answer["error"].get<std::string>().starts_with("not an Error")) << c.name;
    } else {
      EXPECT_EQ(answer, c.expected) << c.name;
    }
  }
  // Arguments that aren't JSON never leave the page.
  auto local = desktop_->run_async(
      "window.__corvane.invoke('echo', { n: 1n }).then(() => done('resolved'),"
      "  (e) => done(e instanceof Error ? 'Error' : 'other'));");
  EXPECT_EQ(local, "Error");
}

TEST_F(Desktop, EventsReachListenersUntilUnlistened) {
  // Both listeners hear every "tick" from the same dispatch, so B hearing the second tick
  // shows A would have heard it too.
  auto heard = desktop_->run_async(R"js(
    const bridge = window.__corvane;
    const a = [], b = [];
    let wake = null;
    const offA = bridge.listen('tick', (e) => a.push(e));
    bridge.listen('tick', (e) => { b.push(e); if (wake) wake(); });
    const heardB = (n) => new Promise((resolve) => {
      wake = () => { if (b.length >= n) resolve(); };
      wake();
    });
    const tricky = "quote ' \" backslash \\ line\u2028sep </script>";
    (async () => {
      await bridge.invoke('emit', { event: 'tick', payload: { n: 1, s: tricky } });
      await heardB(1);
      offA();
      await bridge.invoke('emit', { event: 'tick', label: 'main', payload: { n: 2 } });
      await heardB(2);
      done({ a, b, same: b[0].payload.s === tricky });
    })().catch((e) => done({ failed: String(e) }));
  )js");
  ASSERT_FALSE(heard.contains("failed")) << heard.dump();
  EXPECT_EQ(heard["a"].size(), 1u) << heard.dump();
  EXPECT_EQ(heard["b"].size(), 2u) << heard.dump();
  EXPECT_EQ(heard["b"][0]["event"], "tick");
  EXPECT_EQ(heard["b"][0]["payload"]["n"], 1);
  EXPECT_EQ(heard["b"][1]["payload"], json({{"n", 2}}));
  EXPECT_EQ(heard["same"], true);
}

TEST_F(Desktop, WindowsAreKeptByLabel) {
  auto first = desktop_->invoke("window", json{{"label", "chat-6869"}});
  EXPECT_EQ(first, json({{"ok", {{"error", nullptr}, {"has", true}, {"focus", "ok"}}}}));
  auto again = desktop_->invoke("window", json{{"label", "chat-6869"}});
  EXPECT_EQ(again["ok"]["error"], "a window labelled \"chat-6869\" already exists");
}

TEST_F(Desktop, SecondStartHandsItsArgumentsToTheFirst) {
  auto folder = desktop_->root() / "elsewhere";
  std::filesystem::create_directories(folder);
  std::vector<std::string> argv = {WEBVIEW_PROBE, "corvane://notification?chat=a", "two words"};
  corvane::test::Child second(
      argv, {desktop_->session().environment(), desktop_->root() / "logs" / "second.log",
             std::nullopt, false, folder});
  EXPECT_EQ(second.wait_exit(), 0) << second.log_text();
  auto starts = desktop_->invoke("second_starts", json::object());
  ASSERT_TRUE(starts["ok"].is_array()) << starts.dump();
  ASSERT_EQ(starts["ok"].size(), 1u) << starts.dump();
  EXPECT_EQ(starts["ok"][0]["args"], json(argv));
  EXPECT_EQ(starts["ok"][0]["cwd"], folder.string());
}

}  // namespace

namespace {

TEST_F(Desktop, TrayStatesSetFromCodeAreNotClicks) {
  ASSERT_EQ(desktop_->invoke("tray", json::object()), json({{"ok", nullptr}}));
  // The icon is the panel's: it registered there, with its menu.
  EXPECT_TRUE(desktop_->tray().wait_for_menu());
  // set_checked three times, set_text on a known and then an unknown entry.
  EXPECT_EQ(desktop_->invoke("tray_poke", json::object()),
            json({{"ok", "the tray menu has no entry \"nope\""}}));
  EXPECT_EQ(desktop_->invoke("tray_clicks", json::object()), json({{"ok", json::array()}}));
}

}  // namespace

namespace {

TEST_F(Desktop, SaveDialogAnswersTheChoiceOrACancel) {
  desktop::FakePortal portal(desktop_->session().bus_address());
  auto chosen = (desktop_->root() / "saved" / "notes.txt").string();
  struct Case {
    json args;
    std::optional<std::string> choice;
    std::string asked_name, asked_folder;
  } cases[] = {
      {{{"name", "notes.txt"}, {"folder", "/tmp"}}, chosen, "notes.txt", "/tmp"},
      {{{"name", "other.bin"}}, std::nullopt, "other.bin", ""},
  };
  for (const auto& c : cases) {
    // The page asks; the dialog is up until the user acts.
    desktop_->run_async("window.saving = window.__corvane.invoke('save', arguments[0]); done();",
                        json::array({c.args}));
    ASSERT_TRUE(portal.wait_asked()) << c.args.dump();
    auto asked = portal.last_asked();
    EXPECT_EQ(asked->current_name, c.asked_name);
    EXPECT_EQ(asked->current_folder, c.asked_folder);
    portal.respond(c.choice);
    auto answer = desktop_->run_async(
        "window.saving.then((v) => done({ ok: v }), (e) => done({ error: e.message }));");
    EXPECT_EQ(answer, json({{"ok", {{"path", c.choice ? json(*c.choice) : json()}}}}))
        << c.args.dump();
  }
}

}  // namespace

namespace {

TEST_F(Desktop, ClosingAWindowAsksTheHandlerFirst) {
  for (const char* label : {"keep-1", "gone-1"})
    ASSERT_EQ(desktop_->invoke("window", json{{"label", label}})["ok"]["error"], nullptr) << label;
  ASSERT_TRUE(desktop_->close_window_titled("gone-1"));
  ASSERT_TRUE(desktop_->close_window_titled("keep-1"));
  // The close requests are handled in the order sent; once "keep-1" has been asked about,
  // "gone-1" has been destroyed.
  json closes;
  corvane::test::wait_until(
      [&] { return (closes = desktop_->invoke("closes", json::object())["ok"]).size() >= 2; });
  EXPECT_EQ(closes, json::array({"gone-1", "keep-1"}));
  EXPECT_EQ(desktop_->invoke("has", json{{"label", "keep-1"}}), json({{"ok", true}}));
  EXPECT_EQ(desktop_->invoke("has", json{{"label", "gone-1"}}), json({{"ok", false}}));
}

}  // namespace
