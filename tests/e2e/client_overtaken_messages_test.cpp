// Messages that a commit overtakes, through two real homeservers and every device's real inbox
// pass: Ann on hs1 links a laptop, her first device commits it into the direct chat with Bob
// on hs2, and Bob, who hasn't seen that commit, sends. His send must not answer success for a
// message that Ann's devices never read.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "core/client/content/content.h"
#include "core/client/devices/approval.h"
#include "core/client/devices/link.h"
#include "core/client/signin.h"
#include "core/platform/clock.h"
#include "tests/e2e/support/contacts_setup.h"
#include "tests/e2e/support/group_setup.h"
#include "tests/e2e/support/inbox.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/checks.h"

namespace corvane::client {
namespace {

namespace fs = std::filesystem;
using test::bodies;

bool holds(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class OvertakenMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_clock_offset(0);
    test::become_contacts(ann.client, bob.client);
    test::know_each_other({&ann.client, &bob.client});
    for (Client* a : {&ann.client, &bob.client})
      for (Client* b : {&ann.client, &bob.client})
        a->chain_homes[b->id] = b->handle.substr(b->handle.find('.') + 1);
    test::sync_until_quiet({&ann.client, &bob.client});
    ASSERT_TRUE(ann.client.chats.contains(direct) && ann.client.chats.at(direct).group);
    group = *ann.client.chats.at(direct).group;
  }
  void TearDown() override { platform::set_clock_offset(0); }

  // A minute passes, on both servers and on this machine alike, as it does between a person's
  // actions: what Bob knows of Ann's devices is from before the link, and must be looked up
  // again when a commit adds one.
  void a_minute_later() {
    json::JsonValue skew = json::JsonValue::object();
    skew.set("skew", 60);
    for (test::RunningServer* s : {&servers.hs1, &servers.hs2})
      ASSERT_EQ(s->admin("clock", skew).first, 200);
    platform::set_clock_offset(60);
  }

  // A laptop linked by a scanned code: on Ann's chain, its own client, in no chat yet.
  Client link_laptop() {
    const fs::path folder = dir / "ann-laptop";
    const LinkView shown = devices::begin_link(folder, servers.hs1.url(), ann.handle);
    const devices::PendingApproval scan =
        devices::start_approval(ann.client, shown.code, "Laptop", true);
    EXPECT_TRUE(devices::finish_approval(ann.client, scan));
    std::optional<Client> laptop = devices::finish_link(folder);
    if (!laptop) throw Error::literal("the laptop didn't finish linking");
    return std::move(*laptop);
  }

  test::TempDir dir;
  test::TwoServers servers;
  Registration ann = register_account(dir / "ann", servers.hs1.url(), "ann", std::nullopt);
  Registration bob = register_account(dir / "bob", servers.hs2.url(), "bob", std::nullopt);
  std::string direct = "d:" + bob.id;
  Bytes group;
};

TEST_F(OvertakenMessages, AMessageSentAsTheLinkIsCommittedReachesBothOfAnnsDevices) {
  a_minute_later();
  Client laptop = link_laptop();
  const std::uint64_t epoch = mls::group_epoch(bob.client.mls, group);

  // Ann's first device syncs and commits the laptop into the chat; Bob doesn't sync.
  for (int pass = 0; pass < 4 && mls::group_epoch(ann.client.mls, group) == epoch; ++pass)
    test::sync_once(ann.client);
  ASSERT_GT(mls::group_epoch(ann.client.mls, group), epoch) << "the laptop was never committed";
  ASSERT_EQ(mls::group_epoch(bob.client.mls, group), epoch);

  content::send_text(bob.client, "d:" + ann.id, "after the link");
  // The send caught Bob up with the commit it lost to, rather than leaving the message behind.
  EXPECT_EQ(mls::group_epoch(bob.client.mls, group), mls::group_epoch(ann.client.mls, group));

  test::sync_until_quiet({&ann.client, &laptop, &bob.client});
  EXPECT_TRUE(holds(bodies(ann.client, direct), "after the link"));
  ASSERT_TRUE(laptop.chats.contains(direct));
  EXPECT_TRUE(holds(bodies(laptop, direct), "after the link"));
  EXPECT_TRUE(holds(bodies(bob.client, "d:" + ann.id), "after the link"));
}

}  // namespace
}  // namespace corvane::client
