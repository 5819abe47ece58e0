// The Secret Service keychain on a private session bus with its own unlocked keyring: items
// by folder, binary secrets of any length, replacing and deleting.
#include "shell/lib/keychain.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/desktop/desktop.h"

namespace corvane::shell::lib {
namespace {

std::string what(const Keychain::Lookup& found) {
  if (std::holds_alternative<Keychain::Missing>(found)) return "missing";
  if (auto* u = std::get_if<Keychain::Unusable>(&found)) return "unusable: " + u->why;
  if (auto* r = std::get_if<Keychain::ReadFailed>(&found)) return "read failed: " + r->why;
  return "a secret of " + std::to_string(std::get<crypto::Secret>(found).size()) + " bytes";
}

TEST(Keychain, ItemsPerFolder) {
  test::DesktopOptions options;
  options.keyring = true;
  test::DesktopSession desktop(options);
  desktop.make_current();
  // The shared session connection would end this process when the private bus goes away.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  g_dbus_connection_set_exit_on_close(bus, FALSE);

  std::unique_ptr<Keychain> keychain = secret_service_keychain();
  const std::string folder = "/home/ann/.local/share/local.corvane.app/profile";
  const std::string other = folder + "2";
  EXPECT_EQ(what(keychain->lookup(folder)), "missing");

  const crypto::Secret key(std::vector<std::uint8_t>{0, 1, 2, 0, 255, 7, 7, 7, 7, 7, 7,
                                                     7, 7, 7, 7, 7,   7, 7, 7, 7, 7, 7,
                                                     7, 7, 7, 7, 7,   7, 7, 7, 0, 0});
  ASSERT_EQ(keychain->store(folder, key), std::nullopt);
  Keychain::Lookup found = keychain->lookup(folder);
  ASSERT_EQ(what(found), "a secret of 32 bytes");
  EXPECT_TRUE(std::get<crypto::Secret>(found) == key) << "the bytes come back as stored, NULs too";
  EXPECT_EQ(what(keychain->lookup(other)), "missing") << "one item per folder";

  ASSERT_EQ(keychain->store(folder, crypto::Secret(std::vector<std::uint8_t>(16, 1))),
            std::nullopt);
  EXPECT_EQ(what(keychain->lookup(folder)), "a secret of 16 bytes") << "a store replaces";

  keychain->clear(folder);
  EXPECT_EQ(what(keychain->lookup(folder)), "missing");
  keychain->clear(folder);  // nothing there: no complaint
  g_object_unref(bus);
}

}  // namespace
}  // namespace corvane::shell::lib
