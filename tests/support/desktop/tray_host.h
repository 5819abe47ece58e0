// The tray side of a desktop, played by the test: it owns "org.kde.StatusNotifierWatcher" on
// the session bus, says a host is registered, records the item that registers, and reads and
// clicks that item's menu over com.canonical.dbusmenu the way a panel's tray does.
//
// Threads: the watcher answers on a thread of its own; the menu calls block the caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/desktop/bus_client.h"

namespace corvane::test {

struct TrayMenuEntry {
  std::int32_t id = 0;
  std::int32_t toggle = -1;  // the "toggle-state" of a check entry, -1 for a plain one
};
// A menu's entries by label.
using TrayMenu = std::map<std::string, TrayMenuEntry>;

class TrayHost {
 public:
  // Throws std::runtime_error when the watcher's name is taken.
  explicit TrayHost(const std::string& bus_address);
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // (sender, argument) of the last RegisterStatusNotifierItem, if any came.
  std::optional<std::pair<std::string, std::string>> item();

  // Where the registered item's menu lives, waiting for the item and its "Menu" property.
  struct MenuAddress {
    std::string service, path;
  };
  std::optional<MenuAddress> wait_for_menu();
  // The menu as it is now, and a click on one of its entries, over the host's own connection.
  TrayMenu menu(const MenuAddress& at);
  void click(const MenuAddress& at, std::int32_t id);

 private:
  static DBusHandlerResult filter(DBusConnection* conn, DBusMessage* msg, void* data);

  BusClient watcher_;
  BusClient caller_;  // the menu calls, apart from the watcher's dispatching thread
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::optional<std::pair<std::string, std::string>> item_;
};

// The menu at `path` of `service` as a tray host lays it out; empty when it doesn't answer.
TrayMenu read_tray_menu(BusClient& bus, const std::string& service, const std::string& path);
// Sends the menu the "clicked" event of entry `id`, as a tray does when it is chosen.
void click_tray_entry(BusClient& bus, const std::string& service, const std::string& path,
                      std::int32_t id);
// An object-path property of `path`, or "" when there is none.
std::string object_path_property(BusClient& bus, const std::string& service,
                                 const std::string& path, const char* interface, const char* name);

}  // namespace corvane::test
