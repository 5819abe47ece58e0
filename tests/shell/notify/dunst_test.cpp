// The notification thread against a real notification daemon (dunst) on a private bus and a
// private X server: a notification is shown, dunst's own "default action" command clicks it,
// and the click reaches the host and `take`.
#include <gtest/gtest.h>

#include <fstream>

#include "shell/notify/notify.h"
#include "tests/shell/support/desktop_n.h"
#include "tests/shell/support/fake_host_n.h"

namespace corvane::shell::notify {
namespace {

using shell::test::BusClient;
using shell::test::Child;
using shell::test::FakeHost;

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

FakeHost& host() {
  static FakeHost* h = new FakeHost;
  return *h;
}

struct Dunst {
  shell::test::Xvfb x;
  shell::test::PrivateBus bus;
  corvane::test::TempDir config_dir;
  std::unique_ptr<Child> dunst;
  std::unique_ptr<BusClient> client;

  Dunst() {
    bus.make_session_bus();
    // dunst's defaults except that nothing expires on its own, so a loaded machine can't
    // lose a notification before the test clicks it; nothing from the machine's own files.
    std::ofstream(config_dir / "dunstrc") << "[urgency_low]\n    timeout = 0\n"
                                             "[urgency_normal]\n    timeout = 0\n"
                                             "[urgency_critical]\n    timeout = 0\n";
    dunst = std::make_unique<Child>(
        std::vector<std::string>{"dunst", "-config", (config_dir / "dunstrc").string()},
        std::vector<std::string>{"DISPLAY=" + x.display(),
                                 "DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
                                 "XDG_CONFIG_HOME=" + config_dir.path().string()});
    client = std::make_unique<BusClient>(bus.address());
    if (!shell::test::poll_until([&] { return client->name_has_owner(kName); })) {
      throw std::runtime_error("dunst never took the notification name");
    }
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
  ASSERT_TRUE(shell::test::poll_until([&] { return d.displayed() == 1; }));
  d.action(0);
  ASSERT_TRUE(host().wait([&] { return d.clicks() >= 1; }));
  EXPECT_EQ(host().shows(), 1);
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
  ASSERT_TRUE(shell::test::poll_until([&] { return d.displayed() >= 1; }));
  EXPECT_EQ(d.displayed(), 1u);
  d.action(0);
  ASSERT_TRUE(host().wait([&] { return d.clicks() >= 1; }));
  EXPECT_EQ(take(), (app::Json{{"chat", "m"}, {"account", nullptr}}));
}

}  // namespace
}  // namespace corvane::shell::notify
