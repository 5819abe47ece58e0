// The account data document shared by two devices of one account, against a real test
// server: writes that cross each other are retried until both devices' changes are in, and a
// server that hands back an older copy is refused.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "core/client/backup/account_data_write.h"
#include "core/client/backup/data_sync.h"
#include "core/client/devices/chain.h"
#include "core/client/devices/new_device.h"
#include "core/client/signin.h"
#include "core/client/store/store.h"
#include "core/platform/clock.h"
#include "crypto/ed25519.h"
#include "tests/e2e/support/server_proxy.h"
#include "tests/support/error_of.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/running_server.h"

namespace corvane::client::backup {
namespace {

namespace fs = std::filesystem;
using test::error_of;

constexpr char bob[] = "qd:bbbbbbbbbbbbbbbbbbbbbbbb";
constexpr char cat[] = "qd:cccccccccccccccccccccccc";

bool is_data_write(const test::StubRequest& r) {
  return r.method == "POST" && r.target.ends_with("/account/data");
}

// Ann's account with a phone, registered on the server, and a laptop that talks to the server
// through a proxy, put on the chain by the phone and given the account key, as linking does.
class SharedAccountData : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_clock_offset(0);
    crypto::Secret seed = crypto::ed25519::generate();
    devices::append_chain_entry(
        phone, devices::own_state(phone),
        {identity::op::add_device(crypto::ed25519::public_key(seed), "Laptop")});
    laptop.emplace(devices::new_device_client(dir / "laptop", proxy.url(), phone.server, phone.id,
                                              phone.handle, std::move(seed)));
    laptop->account_key = phone.account_key;
    resume_session(*laptop);
    store::save_profile(*laptop);
  }
  void TearDown() override { platform::set_clock_offset(0); }

  // Answers the laptop's requests; runs on the proxy's thread while the laptop waits.
  void before_laptop(test::ServerProxy::Before hook) { proxy.set_before(std::move(hook)); }

  test::TempDir dir;
  test::RunningServer server;
  test::ServerProxy proxy{server};
  Registration ann = register_account(dir / "phone", server.url(), "ann", std::nullopt);
  Client& phone = ann.client;
  std::optional<Client> laptop;
};

// Both devices read version n; the phone writes n + 1 first, so the laptop's write of n + 1 is
// refused and made again on top of the phone's. Each device's change survives the other's.
TEST_F(SharedAccountData, CrossingWritesKeepBothDevicesChanges) {
  set_nickname(phone, bob, "Bobby");
  fetch_account_data(*laptop);
  ASSERT_EQ(laptop->account_version, phone.account_version);

  json::JsonValue settings = json::JsonValue::object();
  settings.set("theme", "dark");
  std::atomic<std::size_t> laptop_writes = 0;
  before_laptop([&](const test::StubRequest& r) -> std::optional<test::StubResponse> {
    if (!is_data_write(r)) return std::nullopt;
    // The phone gets in between the laptop's read and its write, twice.
    if (++laptop_writes == 1) set_settings(phone, settings);
    if (laptop_writes == 2) set_nickname(phone, bob, "Robert");
    return std::nullopt;
  });
  set_nickname(*laptop, cat, "  Cat  ");
  EXPECT_EQ(laptop_writes, 3u);

  AccountData expected;
  expected.nicknames = {{bob, "Robert"}, {cat, "Cat"}};
  expected.settings = settings;
  EXPECT_EQ(laptop->account, expected);
  fetch_account_data(phone);
  EXPECT_EQ(phone.account, expected);
  EXPECT_EQ(phone.account_version, laptop->account_version);
  EXPECT_EQ(store::load_profile(dir / "laptop").account, expected);

  // Removing a nickname on one device removes it on the other.
  set_nickname(phone, bob, " ");
  fetch_account_data(*laptop);
  EXPECT_FALSE(laptop->account.nicknames.contains(bob));
  EXPECT_EQ(laptop->account, phone.account);
}

// A laptop that is overtaken at every attempt gives up after the fifth with the sentence and
// keeps what it had.
TEST_F(SharedAccountData, AWriterOvertakenFiveTimesGivesUp) {
  std::atomic<std::size_t> laptop_writes = 0;
  before_laptop([&](const test::StubRequest& r) -> std::optional<test::StubResponse> {
    if (!is_data_write(r)) return std::nullopt;
    ++laptop_writes;
    set_nickname(phone, bob, "Bob " + std::to_string(laptop_writes));
    return std::nullopt;
  });
  EXPECT_EQ(error_of([&] { set_nickname(*laptop, cat, "Cat"); }),
            "your other devices kept changing your settings; try again");
  EXPECT_EQ(laptop_writes, 5u);
  EXPECT_FALSE(laptop->account.nicknames.contains(cat));
  fetch_account_data(*laptop);
  EXPECT_EQ(laptop->account.nicknames.at(bob), "Bob 5");
}

// The server answers the laptop with a copy it has already seen replaced: the laptop refuses
// to go back to it, and writes nothing on top of it.
TEST_F(SharedAccountData, AnOlderCopyIsRefused) {
  set_nickname(phone, bob, "Bobby");
  std::mutex mutex;
  std::optional<std::string> first_copy;
  proxy.set_after([&](const test::StubRequest& r,
                      const test::StubResponse& answer) -> std::optional<test::StubResponse> {
    if (r.method != "GET" || !r.target.ends_with("/account/data")) return std::nullopt;
    std::lock_guard lock(mutex);
    if (!first_copy) {
      first_copy = answer.body;
      return std::nullopt;
    }
    test::StubResponse old = answer;
    old.body = *first_copy;
    return old;
  });
  fetch_account_data(*laptop);  // version 1, remembered by the proxy
  set_nickname(phone, bob, "Robert");
  set_nickname(phone, cat, "Cat");

  // The laptop has seen version 3 by now, from the server itself.
  proxy.set_after(nullptr);
  fetch_account_data(*laptop);
  ASSERT_EQ(laptop->account_version, 3u);
  proxy.set_after([&](const test::StubRequest& r,
                      const test::StubResponse& answer) -> std::optional<test::StubResponse> {
    if (r.method != "GET" || !r.target.ends_with("/account/data")) return std::nullopt;
    test::StubResponse old = answer;
    std::lock_guard lock(mutex);
    old.body = *first_copy;
    return old;
  });
  const std::string refusal =
      "your homeserver served an older copy of your account data (version 1, but this device "
      "has seen version 3)";
  EXPECT_EQ(error_of([&] { fetch_account_data(*laptop); }), refusal);
  const std::size_t before = proxy.requests().size();
  EXPECT_EQ(error_of([&] { set_nickname(*laptop, bob, "Old Bob"); }), refusal);
  for (std::size_t i = before; i < proxy.requests().size(); ++i)
    EXPECT_FALSE(is_data_write(proxy.requests()[i]));
  EXPECT_EQ(laptop->account.nicknames.at(bob), "Robert");
  EXPECT_EQ(laptop->account_version, 3u);
}

}  // namespace
}  // namespace corvane::client::backup
