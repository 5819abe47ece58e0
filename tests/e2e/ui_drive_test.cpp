// The real program with its real interface, end to end on a private desktop: a person signs
// up through the Welcome screen with clicks and typing, accepts a contact request from a
// second account (an in-process core driven through the dispatcher), chats with it both ways
// and makes a group with it, and a message reaches the window over the live stream with no
// inbox poll. A second story takes the server away and brings it back on the same port: the
// "No service." notice goes by itself and what failed to send meanwhile goes out once. Every
// screen is written as a PNG into the folder the test names in its output, for a person to
// look at.
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/app/core.h"
#include "core/app/dispatch.h"
#include "core/client/signin.h"
#include "core/platform/clock.h"
#include "tests/e2e/support/inbox.h"
#include "tests/e2e/support/ui_window.h"
#include "tests/support/desktop/desktop.h"
#include "tests/support/desktop/webdriver.h"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string corvane_program = CORVANE_PATH;
const std::string testserver_program = CORVANE_TESTSERVER_PATH;
const fs::path screens_folder = CORVANE_UI_SCREENS;

// ---- The server, its log and its connections --------------------------------------------------

// The address corvane-testserver prints as its first line, once it has.
std::string printed_url(Child& child) {
  std::string url;
  if (!wait_until([&] {
        const std::string log = child.log_text();
        const std::size_t end = log.find('\n');
        if (end == std::string::npos || !log.starts_with("http")) return false;
        url = log.substr(0, end);
        return true;
      })) {
    throw std::runtime_error("corvane-testserver printed no address: " + child.log_text());
  }
  return url;
}

// corvane-testserver as a process of the desktop, so its request log (one line per answered
// request) is there to read.
struct Server {
  explicit Server(DesktopSession& desktop)
      : child(desktop.start(
            "testserver", {testserver_program, "--listen", "127.0.0.1:0", "--name", "hs1.test"})) {
    url = printed_url(child);
    port = static_cast<std::uint16_t>(std::stoul(url.substr(url.rfind(':') + 1)));
  }
  // How many inbox pulls the server answered so far.
  std::size_t inbox_pulls() const {
    std::istringstream lines(child.log_text());
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("GET ") && line.find("/inbox -> ") != std::string::npos) ++n;
    }
    return n;
  }
  // The sockets of connections that the server holds open on its port right now. Every answer
  // ends its connection, so one that stays is a stream.
  std::set<std::string> open_connections() const {
    std::set<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream in(table);
      std::string line;
      std::getline(in, line);  // the heading
      while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode;
        const std::size_t colon = local.rfind(':');
        if (colon == std::string::npos || state != "01") continue;  // 01: established
        if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
      }
    }
    return inodes;
  }

  Child& child;
  std::string url;
  std::uint16_t port = 0;
};

// corvane-testserver keeping what it knows in a file, so that it can go away and come back on
// the same port knowing every account, as a homeserver does after an outage.
class LastingServer {
 public:
  explicit LastingServer(DesktopSession& desktop)
      : desktop_(desktop), db_(desktop.root() / "hs1.db") {
    start("127.0.0.1:0");
  }
  void stop() { child_->stop(); }
  void start_again() { start("127.0.0.1:" + std::to_string(port)); }

  std::string url;
  std::uint16_t port = 0;

 private:
  void start(const std::string& listen) {
    child_ = &desktop_.start("testserver", {testserver_program, "--listen", listen, "--name",
                                            "hs1.test", "--db", db_.string()});
    const std::string first = printed_url(*child_);
    if (!url.empty() && first != url)
      throw std::runtime_error("corvane-testserver came back at " + first + ", not " + url);
    url = first;
    port = static_cast<std::uint16_t>(std::stoul(url.substr(url.rfind(':') + 1)));
  }

  DesktopSession& desktop_;
  fs::path db_;
  Child* child_ = nullptr;
};

// ---- The second account --------------------------------------------------------------------

struct Peer {
  Peer(const fs::path& folder, const std::string& server, const std::string& name) : core(folder) {
    core.client.emplace(client::register_account(folder, server, name, std::nullopt).client);
  }
  Json ok(std::string_view method, const Json& args = Json::object()) {
    const app::CommandResult r = app::dispatch(core, method, args);
    if (!r.ok())
      throw std::runtime_error(std::string(method) + " " + args.dump() + ": " + r.error());
    return r.value();
  }
  void sync() { sync_once(*core.client); }
  // The messages of a chat, oldest first.
  Json messages(const std::string& chat) {
    return ok("history_page", {{"chat", chat}, {"limit", 50}})["messages"];
  }
  app::AppCore core;
};

// The first message of a list whose body is `body`, or null.
Json message_with(const Json& messages, const std::string& body) {
  for (const Json& m : messages) {
    if (m.value("body", "") == body) return m;
  }
  return nullptr;
}

// ---- The story -------------------------------------------------------------------------------

class UiDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_clock_offset(0);
    fs::create_directories(screens_folder);
    std::cout << "screenshots: " << screens_folder.string() << std::endl;
  }

  static void screen(Window& w, const std::string& name) { save_screen(w, screens_folder, name); }

  // Kat signs up in the window on `url` and accepts the contact request Bob makes with her
  // invite code, until Bob's chat with her is ready; answers that chat's ID as Bob names it.
  static std::string kat_takes_bob(Window& w, const std::string& url, Peer& bob) {
    w.click("button", "Create an account On a homeserver of your choice");
    w.type(w.find("input", "chat.example"), url);
    w.type(w.find("input", "kat"), "Kat");
    EXPECT_TRUE(wait_until([&] { return w.has_text("You'll be @kat.hs1.test"); }));
    w.click("button", "Create account");
    w.click("button", "I've written them down");
    w.find("h2, h1", "Chats");
    w.click("button", "Make an invite code");
    w.find(".invite .code");
    const std::string code =
        w.execute("return document.querySelector('.invite .code').innerText.trim()")
            .get<std::string>();
    const std::string bob_chat = "d:" + bob.core.client->id;
    const std::string kat_chat = bob.ok("add", {{"code", code}}).get<std::string>();
    w.click(w.find("button.row[data-chat=\"" + bob_chat + "\"]"));
    w.click("button", "Accept");
    const bool ready = wait_until(
        [&] {
          bob.sync();
          for (const Json& c : bob.ok("chats")) {
            if (c.value("chat", "") == kat_chat) return c.value("chat_ready", false);
          }
          return false;
        },
        long_wait);
    if (!ready) throw std::runtime_error("Bob's chat with Kat never got ready");
    return kat_chat;
  }

  // Kat signed up in the window on a server that can go away and come back, with Bob (an
  // in-process core) as her contact.
  struct KatWithBob {
    DesktopSession desktop{DesktopOptions{.keyring = true}};
    LastingServer server{desktop};
    WebDriver driver{desktop,
                     {{"CORVANE_AUTOMATION", "1"},
                      {"CORVANE_PROFILE", (desktop.root() / "profile").string()}}};
    Window w{driver, corvane_program, {"--automation"}};
    Peer bob{desktop.root() / "bob", server.url, "bob"};
    std::string kat_chat = kat_takes_bob(w, server.url, bob);
  };
};

TEST_F(UiDrive, SignUpAcceptAContactAndChatBothWaysOverTheLiveStream) {
  DesktopSession desktop({.keyring = true});
  Server server(desktop);
  WebDriver driver(desktop, {{"CORVANE_AUTOMATION", "1"},
                             {"CORVANE_PROFILE", (desktop.root() / "profile").string()}});
  Window w(driver, corvane_program, {"--automation"});

  // -- Sign-up, as a person does it.
  w.find("h1", "Corvane");
  screen(w, "01-welcome");
  w.click("button", "Create an account On a homeserver of your choice");
  w.type(w.find("input", "chat.example"), server.url);
  w.type(w.find("input", "kat"), "Kat");
  // The server in the field is asked its names: the handle is on its own handle domain, not
  // on the address it was reached at.
  EXPECT_TRUE(wait_until([&] { return w.has_text("You'll be @kat.hs1.test"); }));
  screen(w, "02-create");
  w.click("button", "Create account");
  w.find("h1", "Write down your recovery code");
  EXPECT_TRUE(w.has_text("You're @kat.hs1.test."));
  const Json words = w.execute(
      "return [...document.querySelectorAll('ol li')].map((li) => li.innerText.replace(/\\s+/g, ' "
      "').trim())");
  ASSERT_EQ(words.size(), 12u) << words;
  EXPECT_TRUE(words[0].get<std::string>().starts_with("1 ")) << words;
  EXPECT_TRUE(words[11].get<std::string>().starts_with("12 ")) << words;
  screen(w, "03-recovery-words");
  w.click("button", "I've written them down");
  w.find("h2, h1", "Chats");
  // The words are gone for good: no element shows one of them numbered any more.
  EXPECT_EQ(w.execute("const shown = new Set(arguments[0]);"
                      "return [...document.querySelectorAll('body *')].filter("
                      "(e) => e instanceof HTMLElement && shown.has(e.innerText.replace(/\\s+/g, ' "
                      "').trim())).length",
                      Json::array({words})),
            0);
  screen(w, "04-chat-list-empty");

  // -- Kat makes an invite code in the window and hands it to Bob, who asks with it.
  w.click("button", "Make an invite code");
  w.find(".invite .code");
  const std::string code =
      w.execute("return document.querySelector('.invite .code').innerText.trim()")
          .get<std::string>();
  ASSERT_FALSE(code.empty());
  screen(w, "05-invite-code");

  Peer bob(desktop.root() / "bob", server.url, "bob");
  const std::string bob_chat = "d:" + bob.core.client->id;  // as Kat's window names it
  const std::string kat_chat = bob.ok("add", {{"code", code}}).get<std::string>();

  const std::string row = "button.row[data-chat=\"" + bob_chat + "\"]";
  w.click(w.find(row));
  w.find("button", "Accept");
  screen(w, "06-contact-request");
  w.click("button", "Accept");

  // Bob learns of the answer and the chat's group; Kat's composer opens once the chat is set up.
  ASSERT_TRUE(wait_until(
      [&] {
        bob.sync();
        for (const Json& c : bob.ok("chats")) {
          if (c.value("chat", "") == kat_chat) return c.value("chat_ready", false);
        }
        return false;
      },
      long_wait))
      << bob.ok("chats").dump();
  const std::string composer = w.find("textarea[aria-label^=\"Message \"]");
  screen(w, "07-contact-accepted");

  // -- Kat writes with markup and an emoji; Bob reads it as written.
  // The driver types characters of the basic plane only, so Kat's emoji is one of those.
  const std::string kat_text = "**Hello** Bob \xE2\x9C\xA8";  // U+2728
  w.type(composer, kat_text);
  w.type(composer, keys::enter);
  Json kat_message;
  ASSERT_TRUE(wait_until(
      [&] {
        bob.sync();
        kat_message = message_with(bob.messages(kat_chat), kat_text);
        return !kat_message.is_null();
      },
      long_wait))
      << bob.messages(kat_chat).dump();
  EXPECT_FALSE(kat_message.value("outgoing", true));
  const std::string kat_id = kat_message.value("id", "");
  ASSERT_FALSE(kat_id.empty());
  w.find(".msg[data-id=\"" + kat_id + "\"] strong", "Hello");

  // -- Bob answers Kat's message while the window's stream is open: it arrives with no inbox
  // pull at all, so it came over the stream.
  std::set<std::string> streams;
  ASSERT_TRUE(wait_until(
      [&] {
        streams = server.open_connections();
        return !streams.empty();
      },
      long_wait))
      << "the window never held a stream open";
  const std::size_t pulls_before = server.inbox_pulls();
  const std::string bob_text = "_Hi_ Kat \xF0\x9F\x91\x8B";  // U+1F44B
  bob.ok("send", {{"chat", kat_chat}, {"text", bob_text}, {"reply", kat_id}});
  EXPECT_EQ(server.inbox_pulls(), pulls_before) << "sending pulled an inbox";
  const Json sent = message_with(bob.messages(kat_chat), bob_text);
  ASSERT_TRUE(sent.is_object()) << bob.messages(kat_chat).dump();
  const std::string bob_id = sent.value("id", "");
  const std::string bob_message = ".msg[data-id=\"" + bob_id + "\"]";
  w.find(bob_message + " em", "Hi");
  EXPECT_EQ(server.inbox_pulls(), pulls_before) << "the message came with an inbox pull";
  std::set<std::string> still;
  for (const std::string& s : server.open_connections()) {
    if (streams.contains(s)) still.insert(s);
  }
  EXPECT_FALSE(still.empty()) << "the stream that was open closed meanwhile";
  EXPECT_TRUE(w.shown(bob_message + " .quote"));  // shown as a reply to Kat's message
  screen(w, "08-reply-over-the-stream");

  // -- Kat reacts to Bob's message and replies to it, with the message's own controls.
  w.hover(w.find(bob_message));
  w.click(w.find(bob_message + " button[aria-label=\"React\"]"));
  const std::string cell = w.find(bob_message + " [role=\"menu\"] button");
  const std::string reaction =
      w.execute("return arguments[0].getAttribute('aria-label')", {{{element_key, cell}}})
          .get<std::string>();
  w.click(cell);
  w.hover(composer);  // away and back: the controls show while the pointer comes over the message
  w.hover(w.find(bob_message));
  w.click(w.find(bob_message + " button[aria-label=\"Reply\"]"));
  const std::string kat_reply = "Got it, **thanks**";
  w.type(composer, kat_reply);
  w.type(composer, keys::enter);
  Json replied;
  ASSERT_TRUE(wait_until(
      [&] {
        bob.sync();
        const Json messages = bob.messages(kat_chat);
        replied = message_with(messages, kat_reply);
        const Json mine = message_with(messages, bob_text);
        if (!mine.is_object()) return false;
        bool reacted = false;
        for (const Json& r : mine.value("reactions", Json::array())) {
          reacted = reacted || r.value("emoji", "") == reaction;
        }
        return replied.is_object() && reacted;
      },
      long_wait))
      << bob.messages(kat_chat).dump();
  EXPECT_EQ(replied.value("reply", ""), bob_id);

  // -- Bob reacts to Kat's first message; the chip shows in the window.
  bob.ok("react", {{"chat", kat_chat},
                   {"target", kat_id},
                   {"emoji", "\xE2\x9D\xA4\xEF\xB8\x8F"},
                   {"remove", false}});
  w.find(".msg[data-id=\"" + kat_id + "\"] button.chip");
  screen(w, "09-conversation");

  // -- Kat makes a group with Bob in the New group dialog; it opens, and its info sheet reads
  // the members from the core. Bob finds himself in it.
  w.click("button", "New group");
  w.type(w.find("input#new-group-name"), "Crag");
  w.click(w.find("label[data-contact=\"" + bob_chat + "\"] input"));
  w.find("p", "2 people, counting you. A group has up to 25. You can add contacts later; anyone "
              "can ask you to add theirs.");
  w.click("button", "Create group");
  w.find(".chat-view h2", "Crag");
  EXPECT_FALSE(w.shown("[role=\"dialog\"]"));
  w.click(w.find(".chat-view header button", "Group info"));
  w.find("[role=\"dialog\"] h3", "2 people");
  w.find("[role=\"dialog\"] [data-member=\"" + bob.core.client->id + "\"]");
  screen(w, "10-group-info");
  w.click("[role=\"dialog\"] button", "Close");
  ASSERT_TRUE(wait_until(
      [&] {
        bob.sync();
        for (const Json& c : bob.ok("chats")) {
          if (c.value("kind", "") == "group" && c.value("title", "") == "Crag") return true;
        }
        return false;
      },
      long_wait))
      << bob.ok("chats").dump();

  w.close();
  EXPECT_TRUE(desktop.finish().empty());
}

TEST_F(UiDrive, AfterAnOutageTheNoticeGoesAndWhatWaitedIsSentOnceEvenAcrossARestart) {
  // -- Kat signs up and takes Bob's contact request, as in the story above.
  KatWithBob story;
  Window& w = story.w;
  Peer& bob = story.bob;
  const std::string& kat_chat = story.kat_chat;
  const std::string composer = w.find("textarea[aria-label^=\"Message \"]");

  // -- The server goes away: the pump's failing pass shows the notice, and what Kat writes
  // meanwhile waits in the core's outbox, shown in the chat as on its way.
  story.server.stop();
  w.find(".notice.offline");
  EXPECT_TRUE(w.has_text("No service.")) << w.text();
  const std::string text = "written while the server was away";
  w.type(composer, text);
  w.type(composer, keys::enter);
  w.find(".msg[data-send-state=\"sending\"] p.send-state");
  EXPECT_TRUE(w.has_text(text)) << w.text();
  screen(w, "10-no-service");

  // -- Kat quits and starts Corvane again while the server is still away: the message is still
  // there, still on its way; the page's own outbox of the first run is gone with it.
  w.close();
  Window again(story.driver, corvane_program, {"--automation"});
  again.click(again.find("button.row[data-chat=\"d:" + bob.core.client->id + "\"]"));
  again.find(".msg[data-send-state=\"sending\"] p.send-state");
  EXPECT_TRUE(again.has_text(text)) << again.text();
  EXPECT_FALSE(again.shown("ul[aria-label=\"Outbox\"]"));
  screen(again, "11-restarted-offline");

  // -- The server comes back on the same port: the notice goes without any new message
  // arriving, and the pass sends what waited, by itself, once.
  story.server.start_again();
  ASSERT_TRUE(wait_until([&] { return !again.shown(".notice.offline"); }, long_wait))
      << again.text();
  ASSERT_TRUE(wait_until([&] { return !again.shown(".msg[data-send-state]"); }, long_wait))
      << again.text();
  EXPECT_TRUE(again.has_text(text)) << again.text();
  bob.sync();
  std::size_t copies = 0;
  for (const Json& m : bob.messages(kat_chat)) copies += m.value("body", "") == text;
  EXPECT_EQ(copies, 1u) << bob.messages(kat_chat).dump();
  screen(again, "12-back-online");

  again.close();
  EXPECT_TRUE(story.desktop.finish().empty());
}

// A profile whose files are encrypted while the keychain gives no key: the window says why
// and what to do, offers no fresh sign-up, and the files stay as they were.
TEST_F(UiDrive, AProfileThatDoesNotOpenIsShownWithWhatToDo) {
  DesktopSession desktop;  // nothing owns org.freedesktop.secrets
  const fs::path profile = desktop.root() / "profile";
  fs::create_directories(profile);
  const std::string sealed = "CVP1" + std::string(44, '\x5a');
  std::ofstream(profile / "state.json", std::ios::binary) << sealed;
  WebDriver driver(desktop, {{"CORVANE_AUTOMATION", "1"}, {"CORVANE_PROFILE", profile.string()}});
  Window w(driver, corvane_program, {"--automation"});

  w.find("h1", "Corvane couldn't open your account");
  EXPECT_TRUE(w.has_text("this profile is encrypted, and its key isn't available")) << w.text();
  EXPECT_TRUE(w.has_text(profile.string())) << w.text();
  EXPECT_TRUE(w.has_text("Unlock your keychain")) << w.text();
  EXPECT_TRUE(w.shown("button", "Try again"));
  EXPECT_FALSE(w.shown("button", "Create an account On a homeserver of your choice"));
  screen(w, "open-failed");

  w.close();
  std::ifstream in(profile / "state.json", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), sealed);
  EXPECT_TRUE(desktop.finish().empty());
}

// A long chat in the real window: scrolled back to its first message a page at a time, the
// page holds a few pages of it around what is on screen, never the whole chat, and what it
// shows stays in order. And Escape closes the presence menu and the More menu.
TEST_F(UiDrive, ALongChatScrolledBackKeepsThePageSmallAndEscapeClosesTheMenus) {
  KatWithBob story;
  Window& w = story.w;
  Peer& bob = story.bob;
  const std::string& kat_chat = story.kat_chat;
  w.find("textarea[aria-label^=\"Message \"]");

  constexpr int count = 720;
  for (int i = 0; i < count; ++i) {
    bob.ok("send", {{"chat", kat_chat}, {"text", "older " + std::to_string(i)}});
  }
  const std::string newest = "older " + std::to_string(count - 1);
  // The window takes the messages in as fast as the machine lets it: the wait goes on while
  // newer ones keep arriving, and fails once none has for the long wait.
  const auto newest_shown = [&] {
    return w.execute(R"(
      let top = -1;
      for (const m of document.body.innerText.matchAll(/older (\d+)/g)) top = Math.max(top, +m[1]);
      return top;)").get<int>();
  };
  for (int reached = -1; reached < count - 1;) {
    const int before = reached;
    ASSERT_TRUE(wait_until(
        [&] {
          reached = newest_shown();
          return reached > before;
        },
        long_wait))
        << "nothing newer than \"older " << before << "\" arrived: " << w.text();
  }
  ASSERT_TRUE(w.has_text(newest)) << w.text();

  // The numbers of the messages the list holds, in its order, after scrolling it to the top.
  const auto scrolled_back = [&] {
    return w.execute(R"(
      const log = document.querySelector('[role=log]');
      if (!log) return [];
      log.scrollTop = 0;
      return [...log.querySelectorAll('.msg .text')]
        .map((t) => /^older (\d+)$/.exec(t.textContent.trim()))
        .filter((m) => m).map((m) => Number(m[1]));)");
  };
  std::size_t most = 0;
  bool in_order = true;
  Json held;
  ASSERT_TRUE(wait_until(
      [&] {
        held = scrolled_back();
        most = std::max(most, held.size());
        for (std::size_t i = 1; i < held.size(); ++i) {
          in_order = in_order && held[i].get<int>() == held[i - 1].get<int>() + 1;
        }
        return !held.empty() && held[0].get<int>() == 0;
      },
      long_wait))
      << held.dump();
  screen(w, "20-long-chat-first-message");
  EXPECT_TRUE(in_order);
  // Three pages of a hundred around the screen, whatever was scrolled through.
  EXPECT_LE(most, 300u) << "the page kept " << most << " of " << count << " messages";

  // -- Escape closes each menu.
  for (const auto& [button, menu] :
       std::vector<std::pair<std::string, std::string>>{
           {"button[aria-label=\"Your presence and status\"]",
            "[role=radiogroup][aria-label=\"Your presence\"]"},
           {"button[aria-label=\"More\"]", "[role=menu]"}}) {
    w.click(w.find(button));
    const std::string opened = w.find(menu + " button, " + menu + " [role=radio]");
    w.type(opened, keys::escape);
    EXPECT_TRUE(wait_until([&] { return !w.shown(menu); }, long_wait)) << menu << " stayed open";
  }

  w.close();
  EXPECT_TRUE(story.desktop.finish().empty());
}

}  // namespace
}  // namespace corvane::test
