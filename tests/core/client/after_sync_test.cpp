/*
 * Runs after_sync on a client whose backup is due, once with a home that takes the upload and once
 * with one that refuses it. The stub home, the client's backup state and the returned events are
 * then compared. A failed upload has to come back as a notice, and the message has to stay queued.
 */
#include "core/client/after_sync.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/random.h"
#include "tests/support/backup_home.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"

namespace corvane::client {
namespace {

using test::BackupHome;

std::vector<event::AccountAlert> alerts(const std::vector<ClientEvent>& events) {
  std::vector<event::AccountAlert> found;
  for (const ClientEvent& e : events)
    if (const auto* alert = std::get_if<event::AccountAlert>(&e)) found.push_back(*alert);
  return found;
}

// The last step of the housekeeping brings the history backup up to date, and a failure
// there is a notice rather than the end of the pass.
TEST(AfterSync, TheBackupIsRefreshedAndItsFailureBecomesANotice) {
  for (const bool fails : {false, true}) {
    test::TempDir dir;
    BackupHome home;
    Client client = test::offline_client(dir.path(), "me.hs1.test", home.url());
    client.account_key = crypto::random_secret(16);
    client.account.backup = backup::BackupPointer{client.device_key, 4};
    client.backup.on = true;
    client.backup.last = 0;  // long ago: due without being forced
    client.backup.pending = {R"({"t":"msg"})"};
    if (fails) {
      auto guard = home.lock();
      home.intercept = [](const BackupHome::Call& call) -> std::optional<test::StubResponse> {
        // Returning nullopt lets the home answer the call itself, so the upload alone fails and
        // earlier steps of the pass run as usual.
        if (call.path != "backup/put") return std::nullopt;
        return BackupHome::refusal(503, "unavailable");
      };
    }
    std::vector<ClientEvent> events;
    after_sync(client, events);

    const auto found = alerts(events);
    auto guard = home.lock();
    if (fails) {
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0].level, "notice");
      EXPECT_EQ(found[0].text, "Your backup couldn't be updated: 503 unavailable");
      // The unsent message is still in the queue, so a later pass can upload it.
      EXPECT_EQ(client.backup.pending.size(), 1u);
    } else {
      EXPECT_TRUE(found.empty());
      // The pointer stood at segment 4, so the upload becomes segment 5.
      EXPECT_TRUE(home.segments.contains(5));
      EXPECT_TRUE(client.backup.pending.empty());
    }
  }
}

}  // namespace
}  // namespace corvane::client
