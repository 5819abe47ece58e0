// The notification thread against a notification service of the test's own on a private bus:
// it records every "Notify" with all its arguments, answers ids 1, 2, ... (a replacement keeps
// the id it replaces) and sends the click and close signals when the test says so.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "shell/notify/notify.h"
#include "tests/shell/support/fake_host.h"
#include "tests/support/desktop/bus_client.h"
#include "tests/support/desktop/desktop.h"

namespace corvane::shell::notify {
namespace {

using corvane::test::BusClient;
using corvane::test::FakeHost;
using corvane::test::wait_until;

constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kIface = "org.freedesktop.Notifications";

// The notification thread may outlive a test when the program runs all tests in one process,
// so the host it was given lives as long as the process.
FakeHost& host() {
  static FakeHost* h = [] {
    auto* made = new FakeHost;
    made->add_window("main");  // a click shows it; `reset` keeps it
    return made;
  }();
  return *h;
}

struct NotifyCall {
  std::string app;
  std::uint32_t replaces = 99;
  std::string icon, summary, body;
  std::vector<std::string> actions;
  std::map<std::string, std::string> hints;  // "s:text" or "b:true"/"b:false"
  std::int32_t expiry = 0;
};

std::string read_string(DBusMessageIter* it) {
  const char* s = "";
  if (dbus_message_iter_get_arg_type(it) == DBUS_TYPE_STRING) dbus_message_iter_get_basic(it, &s);
  dbus_message_iter_next(it);
  return s;
}

NotifyCall read_notify(DBusMessage* msg) {
  NotifyCall c;
  DBusMessageIter it, sub;
  dbus_message_iter_init(msg, &it);
  c.app = read_string(&it);
  dbus_message_iter_get_basic(&it, &c.replaces);
  dbus_message_iter_next(&it);
  c.icon = read_string(&it);
  c.summary = read_string(&it);
  c.body = read_string(&it);
  dbus_message_iter_recurse(&it, &sub);
  while (dbus_message_iter_get_arg_type(&sub) == DBUS_TYPE_STRING)
    c.actions.push_back(read_string(&sub));
  dbus_message_iter_next(&it);
  dbus_message_iter_recurse(&it, &sub);
  while (dbus_message_iter_get_arg_type(&sub) == DBUS_TYPE_DICT_ENTRY) {
    DBusMessageIter entry, variant;
    dbus_message_iter_recurse(&sub, &entry);
    std::string key = read_string(&entry);
    dbus_message_iter_recurse(&entry, &variant);
    int type = dbus_message_iter_get_arg_type(&variant);
    if (type == DBUS_TYPE_STRING) {
      c.hints[key] = "s:" + read_string(&variant);
    } else if (type == DBUS_TYPE_BOOLEAN) {
      dbus_bool_t b = false;
      dbus_message_iter_get_basic(&variant, &b);
      c.hints[key] = b ? "b:true" : "b:false";
    } else {
      c.hints[key] = "other";
    }
    dbus_message_iter_next(&sub);
  }
  dbus_message_iter_next(&it);
  if (dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_INT32) {
    dbus_message_iter_get_basic(&it, &c.expiry);
  }
  return c;
}

class FakeService {
 public:
  FakeService(const std::string& address, std::vector<std::string> caps)
      : client_(address), caps_(std::move(caps)) {
    dbus_connection_add_filter(client_.get(), &FakeService::filter, this, nullptr);
    if (!client_.own("org.freedesktop.Notifications")) throw std::runtime_error("name taken");
    thread_ = std::thread([this] {
      while (!stop_ && dbus_connection_read_write_dispatch(client_.get(), 50)) {
      }
    });
  }
  ~FakeService() {
    stop_ = true;
    thread_.join();
  }

  std::vector<NotifyCall> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool wait_calls(std::size_t n) {
    return wait_until([&] { return calls().size() >= n; });
  }
  void signal(const char* member, std::uint32_t id, const char* key) {
    send_signal(client_, member, id, key);
  }
  void closed(std::uint32_t id) { send_closed(client_, id); }
  // The next replacement finds its notification just closed by the user: the service reports
  // the close, then shows the replacement under the same id.
  void close_before_next_replace() { close_before_replace_ = true; }

  static void send_signal(BusClient& from, const char* member, std::uint32_t id, const char* key) {
    DBusMessage* msg = dbus_message_new_signal(kPath, kIface, member);
    dbus_message_append_args(msg, DBUS_TYPE_UINT32, &id, DBUS_TYPE_STRING, &key, DBUS_TYPE_INVALID);
    from.send(msg);
  }
  static void send_closed(BusClient& from, std::uint32_t id) {
    DBusMessage* msg = dbus_message_new_signal(kPath, kIface, "NotificationClosed");
    std::uint32_t reason = 2;
    dbus_message_append_args(msg, DBUS_TYPE_UINT32, &id, DBUS_TYPE_UINT32, &reason,
                             DBUS_TYPE_INVALID);
    from.send(msg);
  }

 private:
  static DBusHandlerResult filter(DBusConnection* conn, DBusMessage* msg, void* data) {
    auto* self = static_cast<FakeService*>(data);
    if (dbus_message_is_method_call(msg, kIface, "GetCapabilities")) {
      DBusMessage* reply = dbus_message_new_method_return(msg);
      DBusMessageIter it, list;
      dbus_message_iter_init_append(reply, &it);
      dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &list);
      for (const auto& c : self->caps_) {
        const char* p = c.c_str();
        dbus_message_iter_append_basic(&list, DBUS_TYPE_STRING, &p);
      }
      dbus_message_iter_close_container(&it, &list);
      dbus_connection_send(conn, reply, nullptr);
      dbus_message_unref(reply);
      return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (dbus_message_is_method_call(msg, kIface, "Notify")) {
      NotifyCall call = read_notify(msg);
      DBusMessage* reply;
      if (call.summary == "refuse") {
        reply = dbus_message_new_error(msg, "org.freedesktop.Notifications.Error.Refused",
                                       "refused by the test");
      } else {
        if (call.replaces != 0 && self->close_before_replace_.exchange(false)) {
          send_closed(self->client_, call.replaces);
        }
        reply = dbus_message_new_method_return(msg);
        std::uint32_t id = call.replaces != 0 ? call.replaces : ++self->next_id_;
        dbus_message_append_args(reply, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID);
      }
      dbus_connection_send(conn, reply, nullptr);
      dbus_connection_flush(conn);
      dbus_message_unref(reply);
      // Recorded after the answer has gone out, so a test that saw the call may send signals
      // about it: they come behind the answer.
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(std::move(call));
      return DBUS_HANDLER_RESULT_HANDLED;
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }

  BusClient client_;
  std::vector<std::string> caps_;
  std::atomic<bool> stop_{false}, close_before_replace_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<NotifyCall> calls_;
  std::uint32_t next_id_ = 0;
};

struct Desktop {
  corvane::test::DesktopSession session{{.x_server = false}};
  std::unique_ptr<FakeService> service_;
  FakeService& service;
  explicit Desktop(std::vector<std::string> caps = {"actions", "body", "body-markup"})
      : service_(std::make_unique<FakeService>(session.bus_address(), std::move(caps))),
        service(*service_) {
    session.make_current();
    host().reset();
    (void)take();
    start(host());
  }
  int clicks() {
    int n = 0;
    for (const auto& e : host().emitted()) n += e.event == "corvane://notify-click";
    return n;
  }
  bool wait_clicks(int n) {
    return host().wait([&] { return clicks() >= n; });
  }
};

TEST(NotifyService, SendsTheExactArguments) {
  Desktop d;
  ASSERT_EQ(send("Title", "Body", {"g:abc", "bob"}, false), std::nullopt);
  ASSERT_EQ(send("Quiet", "Body", {}, true), std::nullopt);
  ASSERT_TRUE(d.service.wait_calls(2));
  auto calls = d.service.calls();
  for (const auto& c : calls) {
    EXPECT_EQ(c.app, "Corvane");
    EXPECT_EQ(c.replaces, 0u);
    EXPECT_EQ(c.icon, "corvane-chat");
    EXPECT_EQ(c.body, "Body");
    EXPECT_EQ(c.actions, (std::vector<std::string>{"default", "Open"}));
    EXPECT_EQ(c.expiry, -1);
    EXPECT_EQ(c.hints.at("desktop-entry"), "s:corvane-chat");
    EXPECT_EQ(c.hints.at("category"), "s:im.received");
  }
  // Shown in the order sent.
  EXPECT_EQ(calls[0].summary, "Title");
  EXPECT_EQ(calls[1].summary, "Quiet");
  EXPECT_EQ(calls[0].hints.count("suppress-sound"), 0u);
  EXPECT_EQ(calls[0].hints.size(), 2u);
  EXPECT_EQ(calls[1].hints.at("suppress-sound"), "b:true");
  EXPECT_EQ(calls[1].hints.size(), 3u);
}

TEST(NotifyService, EscapesBodiesOnlyForAMarkupService) {
  for (bool markup : {true, false}) {
    std::vector<std::string> caps = {"actions", "body"};
    if (markup) caps.push_back("body-markup");
    Desktop d(caps);
    ASSERT_EQ(send("a <b> & c", "x & <y> > z", {}, false), std::nullopt);
    ASSERT_TRUE(d.service.wait_calls(1)) << markup;
    auto c = d.service.calls()[0];
    EXPECT_EQ(c.summary, "a <b> & c") << markup;
    EXPECT_EQ(c.body, markup ? "x &amp; &lt;y&gt; &gt; z" : "x & <y> > z") << markup;
  }
}

TEST(NotifyService, AClickOnAKnownNotificationIsTakenOnce) {
  Desktop d;
  ASSERT_EQ(send("T", "B", {"g:abc", "bob"}, false), std::nullopt);
  ASSERT_TRUE(d.service.wait_calls(1));
  d.service.signal("ActionInvoked", 1, "default");
  ASSERT_TRUE(d.wait_clicks(1));
  EXPECT_EQ(host().shown_main(), 1);
  auto e = host().emitted()[0];
  EXPECT_EQ(e.label, "main");
  EXPECT_EQ(e.payload, nullptr);
  EXPECT_EQ(take(), (app::Json{{"chat", "g:abc"}, {"account", "bob"}}));
  EXPECT_EQ(take(), nullptr);
  // The entry stays until the service closes the notification.
  d.service.signal("ActionInvoked", 1, "default");
  ASSERT_TRUE(d.wait_clicks(2));
  EXPECT_EQ(take(), (app::Json{{"chat", "g:abc"}, {"account", "bob"}}));
}

// Signals that must not click are followed by one that must, from the same service; the
// service's messages arrive in order, so when the last click is seen the others were handled.
TEST(NotifyService, SignalsThatMustNotClick) {
  Desktop d;
  BusClient forger(d.session.bus_address());
  for (const char* chat : {"one", "two", "three", "marker"}) {
    ASSERT_EQ(send("T", "B", {chat, std::nullopt}, false), std::nullopt);
  }
  ASSERT_TRUE(d.service.wait_calls(4));

  d.service.signal("ActionInvoked", 1, "Open");  // not the default action
  d.service.closed(2);
  d.service.signal("ActionInvoked", 2, "default");   // closed before the click
  d.service.signal("ActionInvoked", 77, "default");  // never shown
  // Another client of the bus, knowing a live id, claims to be the service.
  FakeService::send_signal(forger, "ActionInvoked", 3, "default");
  FakeService::send_closed(forger, 4);
  forger.sync();  // the bus has passed the forged signals on before the marker below

  d.service.signal("ActionInvoked", 4, "default");  // the forged close didn't remove it
  ASSERT_TRUE(d.wait_clicks(1));
  EXPECT_EQ(take(), (app::Json{{"chat", "marker"}, {"account", nullptr}}));
  EXPECT_EQ(d.clicks(), 1);
  EXPECT_EQ(host().shown_main(), 1);

  // The genuine service can still click the notification the forger named.
  d.service.signal("ActionInvoked", 3, "default");
  ASSERT_TRUE(d.wait_clicks(2));
  EXPECT_EQ(take(), (app::Json{{"chat", "three"}, {"account", nullptr}}));
}

// News without a chat (a contact request, another account's) isn't folded: each is its own.
TEST(NotifyService, TwoEqualRequestsWithoutAChatAreTwoNotifications) {
  Desktop d;
  ASSERT_EQ(send("Same", "Same", {std::nullopt, "c"}, false), std::nullopt);
  ASSERT_EQ(send("Same", "Same", {std::nullopt, "c"}, false), std::nullopt);
  ASSERT_TRUE(d.service.wait_calls(2));
  EXPECT_EQ(d.service.calls()[1].replaces, 0u);
  d.service.closed(1);
  d.service.signal("ActionInvoked", 1, "default");
  d.service.signal("ActionInvoked", 2, "default");
  ASSERT_TRUE(d.wait_clicks(1));
  EXPECT_EQ(take(), (app::Json{{"chat", nullptr}, {"account", "c"}}));
  EXPECT_EQ(d.clicks(), 1);
}

// Each step sends one message and expects the "Notify" it gives.
struct ReplaceStep {
  const char* what;
  NotifyTarget target;
  std::uint32_t replaces;
  const char* body;
  // After the call: the service closes this id, or the user clicks it, before the next step.
  std::uint32_t close = 0, click = 0;
};

TEST(NotifyService, AChatHasOneNotificationThatCountsItsMessages) {
  const NotifyTarget c{"c", std::nullopt}, other{"d", std::nullopt}, on_b{"c", "b"};
  const ReplaceStep steps[] = {
      {"first message of c", c, 0, "text 0"},
      {"second replaces it", c, 2, "2 new messages"},
      {"another chat has its own", other, 0, "text 2"},
      {"third replaces c's again", c, 2, "3 new messages"},
      {"the same chat key on another account is another chat", on_b, 0, "text 4", /*close=*/2},
      {"after the close c starts afresh", c, 0, "text 5"},
      {"and counts from there", c, 5, "2 new messages", 0, /*click=*/5},
      {"after the click c starts afresh", c, 0, "text 7"},
      {"d's was neither closed nor clicked", other, 3, "2 new messages"},
  };
  Desktop d;
  // Id 1, clicked after a close: once its click is seen, the close before it was handled.
  ASSERT_EQ(send("Marker", "m", {std::nullopt, "m"}, false), std::nullopt);
  ASSERT_TRUE(d.service.wait_calls(1));
  std::size_t calls = 1;
  int clicks = 0;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const ReplaceStep& step = steps[i];
    ASSERT_EQ(send("Ada", "text " + std::to_string(i), step.target, false), std::nullopt);
    ASSERT_TRUE(d.service.wait_calls(++calls)) << step.what;
    auto call = d.service.calls().back();
    EXPECT_EQ(call.replaces, step.replaces) << step.what;
    EXPECT_EQ(call.body, step.body) << step.what;
    EXPECT_EQ(call.summary, "Ada") << step.what;
    EXPECT_EQ(call.actions, (std::vector<std::string>{"default", "Open"})) << step.what;
    if (step.close != 0) {
      d.service.closed(step.close);
      d.service.signal("ActionInvoked", 1, "default");
      ASSERT_TRUE(d.wait_clicks(++clicks)) << step.what;
      EXPECT_EQ(take(), (app::Json{{"chat", nullptr}, {"account", "m"}})) << step.what;
    }
    if (step.click != 0) {
      d.service.signal("ActionInvoked", step.click, "default");
      ASSERT_TRUE(d.wait_clicks(++clicks)) << step.what;
      EXPECT_EQ(take(), (app::Json{{"chat", "c"}, {"account", nullptr}})) << step.what;
    }
  }
}

// The user closes the notification just as its replacement reaches the service, which shows
// the replacement under the same id: that close is about what was replaced, not about it.
TEST(NotifyService, ACloseFromBeforeAReplacementLeavesTheReplacement) {
  Desktop d;
  const NotifyTarget c{"c", std::nullopt};
  ASSERT_EQ(send("Ada", "one", c, false), std::nullopt);
  ASSERT_TRUE(d.service.wait_calls(1));
  d.service.close_before_next_replace();
  ASSERT_EQ(send("Ada", "two", c, false), std::nullopt);
  ASSERT_TRUE(d.service.wait_calls(2));
  EXPECT_EQ(d.service.calls()[1].replaces, 1u);
  // The click comes behind the close: the replacement is still known and still c's.
  d.service.signal("ActionInvoked", 1, "default");
  ASSERT_TRUE(d.wait_clicks(1));
  EXPECT_EQ(take(), (app::Json{{"chat", "c"}, {"account", nullptr}}));
}

// A chat's notification belongs to the instance of the service that showed it; after that one
// has gone, the next message is a new notification of the new instance, whose id 1 may well be
// another program's.
TEST(NotifyService, AChatsNotificationIsNotReplacedInANewServiceInstance) {
  Desktop d;
  const NotifyTarget c{"c", std::nullopt};
  ASSERT_EQ(send("Ada", "one", c, false), std::nullopt);
  ASSERT_TRUE(d.service.wait_calls(1));
  d.service_.reset();
  FakeService next(d.session.bus_address(), {"actions", "body"});
  ASSERT_EQ(send("Ada", "two", c, false), std::nullopt);
  ASSERT_TRUE(next.wait_calls(1));
  EXPECT_EQ(next.calls()[0].replaces, 0u);
  EXPECT_EQ(next.calls()[0].body, "two");
  ASSERT_EQ(send("Ada", "three", c, false), std::nullopt);
  ASSERT_TRUE(next.wait_calls(2));
  EXPECT_EQ(next.calls()[1].replaces, 1u);
  EXPECT_EQ(next.calls()[1].body, "2 new messages");
}

TEST(NotifyService, ANewServiceInstanceForgetsTheOldIds) {
  Desktop d;
  ASSERT_EQ(send("T", "B", {"old-1", std::nullopt}, false), std::nullopt);
  ASSERT_EQ(send("T", "B", {"old-2", std::nullopt}, false), std::nullopt);
  ASSERT_TRUE(d.service.wait_calls(2));
  d.service_.reset();  // the daemon ends; a new one takes the name and counts from 1 again
  FakeService next(d.session.bus_address(), {"actions", "body"});
  ASSERT_EQ(send("T", "B", {"new-1", std::nullopt}, false), std::nullopt);
  ASSERT_TRUE(next.wait_calls(1));
  next.signal("ActionInvoked", 2, "default");  // its id 2 is somebody else's notification
  next.signal("ActionInvoked", 1, "default");
  ASSERT_TRUE(d.wait_clicks(1));
  EXPECT_EQ(take(), (app::Json{{"chat", "new-1"}, {"account", nullptr}}));
  EXPECT_EQ(d.clicks(), 1);
}

TEST(NotifyService, AFailedNotificationIsReportedAndTheLoopGoesOn) {
  Desktop d;
  testing::internal::CaptureStderr();
  ASSERT_EQ(send("refuse", "B", {}, false), std::nullopt);
  ASSERT_EQ(send("bad \xff title", "B", {}, false), std::nullopt);
  ASSERT_EQ(send("after", "B", {}, false), std::nullopt);
  bool shown = d.service.wait_calls(2);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(shown);
  auto calls = d.service.calls();
  EXPECT_EQ(calls[0].summary, "refuse");
  EXPECT_EQ(calls[1].summary, "after");  // the text that isn't UTF-8 never reached the bus
  EXPECT_NE(err.find("couldn't show a notification: refused by the test\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("couldn't show a notification: the text isn't valid UTF-8\n"),
            std::string::npos)
      << err;
}

TEST(NotifyService, SendFailsOnceTheBusIsGone) {
  Desktop d;
  ASSERT_EQ(send("T", "B", {}, false), std::nullopt);
  ASSERT_TRUE(d.service.wait_calls(1));
  testing::internal::CaptureStderr();
  d.session.stop_bus();
  bool ended = wait_until([] {
    return send("T", "B", {}, false) ==
           std::optional<std::string>("no session bus for notifications");
  });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ended);
  EXPECT_NE(err.find("the session bus went away ("), std::string::npos) << err;
  EXPECT_NE(err.find("): no more notifications\n"), std::string::npos) << err;
}

TEST(NotifyService, NoSessionBusEndsTheThread) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvane-test-bus", 1);
  testing::internal::CaptureStderr();
  start(host());
  bool ended = wait_until([] {
    return send("T", "B", {}, false) ==
           std::optional<std::string>("no session bus for notifications");
  });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(err.starts_with("no session bus (")) << err;
  EXPECT_TRUE(err.ends_with("): no notifications\n")) << err;
}

}  // namespace
}  // namespace corvane::shell::notify
