// The people of the group tests that remove members and leave: Ann, Bob, and Cat with two
// devices, all on one test server named "hs1.test". Bob and both of Cat's devices are Ann's
// contacts, so Ann can make a group of them; Bob and Cat don't know each other.
//
// Used from the test's thread only.
#pragma once
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/client/mod.h"
#include "core/client/signin.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/running_server.h"

namespace corvane::test {

class ThreePeople : public ::testing::Test {
 protected:
  // Puts the corrected clock back to the machine's, makes Cat's two devices and the contacts.
  void SetUp() override;

  // Ann's, Bob's and Cat's devices, in that order.
  std::vector<client::Client*> everyone();

  TempDir dir;
  RunningServer server{{"--name", "hs1.test"}};
  client::Registration ann =
      client::register_account(dir / "ann", server.url(), "ann", std::nullopt);
  client::Registration bob =
      client::register_account(dir / "bob", server.url(), "bob", std::nullopt);
  std::vector<client::Client> cat;
};

}  // namespace corvane::test
