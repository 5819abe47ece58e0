// A session bus with no Secret Service on it: the keychain says it can't be used at all,
// which start-up tells apart from a keychain that merely holds no item.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "shell/lib/keychain.h"
#include "tests/support/desktop/desktop.h"

namespace corvane::shell::lib {
namespace {

TEST(KeychainWithoutService, IsUnusableNotEmpty) {
  test::DesktopSession desktop;
  desktop.make_current();
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  g_dbus_connection_set_exit_on_close(bus, FALSE);

  std::unique_ptr<Keychain> keychain = secret_service_keychain();
  const Keychain::Lookup found = keychain->lookup("/some/folder");
  ASSERT_TRUE(std::holds_alternative<Keychain::Unusable>(found)) << found.index();
  EXPECT_FALSE(std::get<Keychain::Unusable>(found).why.empty());
  EXPECT_NE(keychain->store("/some/folder", crypto::Secret(std::vector<std::uint8_t>(32, 1))),
            std::nullopt);
  g_object_unref(bus);
}

}  // namespace
}  // namespace corvane::shell::lib
