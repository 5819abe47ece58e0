// The notification thread against a real notification daemon (dunst) on a private bus and a
// private X server: a notification is shown, dunst's own "default action" command clicks it,
// and the click reaches the host and `take`; a burst of messages leaves one notification per
// chat, which dunst's history shows once they are closed.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "shell/notify/notify.h"
#include "tests/shell/support/fake_host.h"
#include "tests/support/desktop/bus_client.h"
#include "tests/support/desktop/desktop.h"

namespace corvane::shell::notify {
namespace {

using corvane::test::BusClient;
using corvane::test::FakeHost;
using corvane::test::wait_until;

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

FakeHost& host() {
  static FakeHost* h = [] {
    auto* made = new FakeHost;
    made->add_window("main");  // a click shows it; `reset` keeps it
    return made;
  }();
  return *h;
}

// (summary, body) of notifications, sorted.
using History = std::vector<std::pair<std::string, std::string>>;

struct Dunst {
  // The session's dunst keeps every notification until it is closed, so a loaded machine
  // can't lose one before the test clicks it.
  corvane::test::DesktopSession desktop{{.notifications = true}};
  std::unique_ptr<BusClient> client;

  Dunst() {
    desktop.make_current();
    client = std::make_unique<BusClient>(desktop.bus_address());
    host().reset();
    (void)take();
    start(host());
  }

  // One of dunst's counters, read from its own interface.
  std::uint32_t property(const char* name) {
    DBusMessage* msg =
        dbus_message_new_method_call(kName, kPath, "org.freedesktop.DBus.Properties", "Get");
    const char* iface = "org.dunstproject.cmd0";
    dbus_message_append_args(msg, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &name,
                             DBUS_TYPE_INVALID);
    DBusMessage* reply = client->call(msg);
    dbus_message_unref(msg);
    std::uint32_t value = 0;
    if (reply) {
      DBusMessageIter it, variant;
      dbus_message_iter_init(reply, &it);
      dbus_message_iter_recurse(&it, &variant);
      if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_UINT32) {
        dbus_message_iter_get_basic(&variant, &value);
      }
      dbus_message_unref(reply);
    }
    return value;
  }
  std::uint32_t displayed() { return property("displayedLength"); }
  std::uint32_t history_length() { return property("historyLength"); }

  void call_dunst(const char* method) {
    DBusMessage* msg = dbus_message_new_method_call(kName, kPath, "org.dunstproject.cmd0", method);
    DBusMessage* reply = client->call(msg);
    dbus_message_unref(msg);
    if (reply) dbus_message_unref(reply);
  }

  // Closes what is shown, so that dunst's history holds it, and answers every notification
  // in the history. A replaced notification never reaches the history.
  History close_all_and_read_history(std::uint32_t expected) {
    call_dunst("NotificationCloseAll");
    if (!wait_until([&] { return history_length() >= expected; })) return {};
    DBusMessage* msg = dbus_message_new_method_call(kName, kPath, "org.dunstproject.cmd0",
                                                    "NotificationListHistory");
    DBusMessage* reply = client->call(msg);
    dbus_message_unref(msg);
    History out;
    if (!reply) return out;
    DBusMessageIter it, list, dict, entry, variant;
    dbus_message_iter_init(reply, &it);
    dbus_message_iter_recurse(&it, &list);
    for (; dbus_message_iter_get_arg_type(&list) == DBUS_TYPE_ARRAY;
         dbus_message_iter_next(&list)) {
      std::map<std::string, std::string> texts;
      dbus_message_iter_recurse(&list, &dict);
      for (; dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY;
           dbus_message_iter_next(&dict)) {
        dbus_message_iter_recurse(&dict, &entry);
        const char* key = "";
        dbus_message_iter_get_basic(&entry, &key);
        dbus_message_iter_next(&entry);
        dbus_message_iter_recurse(&entry, &variant);
        if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_STRING) {
          const char* value = "";
          dbus_message_iter_get_basic(&variant, &value);
          texts[key] = value;
        }
      }
      out.emplace_back(texts["summary"], texts["body"]);
    }
    dbus_message_unref(reply);
    std::sort(out.begin(), out.end());
    return out;
  }

  // What `dunstctl action 0` does: the default action of the first notification shown.
  void action(std::uint32_t position) {
    DBusMessage* msg =
        dbus_message_new_method_call(kName, kPath, "org.dunstproject.cmd0", "NotificationAction");
    dbus_message_append_args(msg, DBUS_TYPE_UINT32, &position, DBUS_TYPE_INVALID);
    DBusMessage* reply = client->call(msg);
    dbus_message_unref(msg);
    if (reply) dbus_message_unref(reply);
  }

  int clicks() {
    int n = 0;
    for (const auto& e : host().emitted()) n += e.event == "corvane://notify-click";
    return n;
  }
};

TEST(NotifyDunst, ClickingTheDefaultActionReachesThePage) {
  Dunst d;
  ASSERT_EQ(send("Ada", "Hello <there>", {"g:abc", "ada"}, false), std::nullopt);
  ASSERT_TRUE(wait_until([&] { return d.displayed() == 1; }));
  d.action(0);
  ASSERT_TRUE(host().wait([&] { return d.clicks() >= 1; }));
  EXPECT_EQ(host().shown_main(), 1);
  EXPECT_EQ(host().emitted()[0].label, "main");
  EXPECT_EQ(take(), (app::Json{{"chat", "g:abc"}, {"account", "ada"}}));
  EXPECT_EQ(take(), nullptr);
}

TEST(NotifyDunst, DoNotDisturbShowsNothing) {
  Dunst d;
  const app::Json quiet = {
      {"title", "Quiet"}, {"body", "b"}, {"chat", "x"}, {"account", nullptr}, {"silent", false}};
  tray::TrayState tray;
  tray.do_not_disturb = true;
  auto r = show_command(&tray, quiet);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), nullptr);

  // The next request, with do-not-disturb off, is the only one dunst ever sees.
  tray.do_not_disturb = false;
  app::Json marker = quiet;
  marker["title"] = "Marker";
  marker["chat"] = "m";
  ASSERT_TRUE(show_command(&tray, marker).ok());
  ASSERT_TRUE(wait_until([&] { return d.displayed() >= 1; }));
  EXPECT_EQ(d.displayed(), 1u);
  d.action(0);
  ASSERT_TRUE(host().wait([&] { return d.clicks() >= 1; }));
  EXPECT_EQ(take(), (app::Json{{"chat", "m"}, {"account", nullptr}}));
}

// 3,000 messages to one chat and two to another, mixed, then one to a third: three
// notifications, each chat's with the newest title and the count of its messages. The third
// chat's request comes after all the others, so once it is shown the others are final.
TEST(NotifyDunst, ABurstLeavesOneNotificationPerChatWithItsCount) {
  Dunst d;
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_EQ(send("Ada " + n, "from Ada " + n, {"d:ada", std::nullopt}, true), std::nullopt);
    if (i < 2) {
      ASSERT_EQ(send("Bo in Team " + n, "from Bo " + n, {"g:team", std::nullopt}, true),
                std::nullopt);
    }
  }
  ASSERT_EQ(send("Cy", "only one", {"d:cy", std::nullopt}, true), std::nullopt);
  ASSERT_TRUE(wait_until([&] { return d.displayed() >= 3; }));
  EXPECT_EQ(d.displayed(), 3u);
  const History expected = {
      {"Ada 2999", "3000 new messages"}, {"Bo in Team 1", "2 new messages"}, {"Cy", "only one"}};
  EXPECT_EQ(d.close_all_and_read_history(3), expected);
}

// A click on a notification that replaced many reaches the page with its chat, and that chat
// starts afresh with its next message (dunst leaves a notification whose action it invoked on
// the screen). Dunst's position 0 is the oldest notification on the screen: Ada's.
TEST(NotifyDunst, AReplacedNotificationStillClicksThrough) {
  Dunst d;
  for (int i = 0; i < 500; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_EQ(send("Ada", "a " + n, {"d:ada", std::nullopt}, true), std::nullopt);
    ASSERT_EQ(send("Bo", "b " + n, {"d:bo", "bo"}, true), std::nullopt);
  }
  // Sent after all of the others: once it is shown, theirs are final.
  ASSERT_EQ(send("Cy", "marker", {"d:cy", std::nullopt}, true), std::nullopt);
  ASSERT_TRUE(wait_until([&] { return d.displayed() >= 3; }));

  d.action(0);
  ASSERT_TRUE(host().wait([&] { return d.clicks() >= 1; }));
  EXPECT_EQ(take(), (app::Json{{"chat", "d:ada"}, {"account", nullptr}}));
  EXPECT_EQ(host().shown_main(), 1);

  ASSERT_EQ(send("Ada", "fresh", {"d:ada", std::nullopt}, true), std::nullopt);
  ASSERT_TRUE(wait_until([&] { return d.displayed() >= 4; }));
  const History expected = {
      {"Ada", "500 new messages"}, {"Ada", "fresh"}, {"Bo", "500 new messages"}, {"Cy", "marker"}};
  EXPECT_EQ(d.close_all_and_read_history(4), expected);
}

}  // namespace
}  // namespace corvane::shell::notify
