/*
 * Checks which changes to the account's chain the user is asked to confirm: moves and added
 * devices since the recovery key last signed. Each case grows a chain from its genesis, serves it
 * from a stub and compares the rows the client gets with the expected ones, text, time and order
 * alike. The chain has to be grown before it is served and before the expected rows are made,
 * because those may depend on its keys.
 */
#include "core/client/moving/resign.h"

#include <gtest/gtest.h>

#include "tests/support/chain_server.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_chain.h"

namespace corvane::client::moving {

// Found by the test framework in the type's namespace.
void PrintTo(const UnconfirmedChange& row, std::ostream* out) {
  *out << "{" << testing::PrintToString(row.text) << ", " << row.ts << "}";
}

namespace {

using test::commitment;
using test::pub;
using test::TestChain;

constexpr std::uint64_t t0 = 1'700'000'000;

// The own chain grown from a genesis on hs1.test; each case lists what it expects to be asked
// to confirm.
TEST(ResignSummary, ListsMovesAndAddedDevicesSinceTheRecoveryKeySigned) {
  struct Case {
    std::string name;
    std::function<void(TestChain&)> grow;
    std::function<std::vector<UnconfirmedChange>(const TestChain&)> rows;
  };
  using Rows = std::vector<UnconfirmedChange>;
  const std::vector<Case> cases = {
      {"the genesis alone", [](TestChain&) {}, [](const TestChain&) { return Rows{}; }},
      {"an added device and a move, none recovery-signed",
       [](TestChain& c) {
         c.append(c.dev1, {identity::op::add_device(pub(c.dev2), "Laptop")}, t0 + 100);
         // A change of handle on the same home gives no row, so the three entries of this case
         // make two rows.
         c.append(c.dev1, {identity::op::set_handle("ann2.hs1.test")}, t0 + 150);
         c.append(c.dev2, {identity::op::set_home("hs2.test")}, t0 + 200);
       },
       [](const TestChain&) {
         return Rows{{"Adding the device \"Laptop\"", t0 + 100},
                     {"Your move to hs2.test", t0 + 200}};
       }},
      {"two devices in one entry, in key order, one without a name; a removal isn't listed",
       [](TestChain& c) {
         // An empty name must not show as empty quotes: the row says "unnamed".
         c.append(c.dev1,
                  {identity::op::add_device(pub(c.dev2), ""),
                   identity::op::add_device(pub(c.stranger), "Phone")},
                  t0 + 100);
         c.append(c.dev1, {identity::op::remove_device(pub(c.dev2))}, t0 + 200);
       },
       [](const TestChain& c) {
         Rows rows{{"Adding the device \"unnamed\"", t0 + 100},
                   {"Adding the device \"Phone\"", t0 + 100}};
         // The rows of one entry follow the order of the device keys, not the order of its
         // operations, so the expected pair is swapped when the second key sorts first.
         if (pub(c.stranger) < pub(c.dev2)) std::swap(rows[0], rows[1]);
         return rows;
       }},
      {"directly after a recovery-signed entry",
       [](TestChain& c) {
         c.append(c.dev1, {identity::op::add_device(pub(c.dev2), "Laptop")}, t0 + 100);
         // The recovery key's signature settles everything before it, and this entry itself isn't
         // listed either.
         c.append(c.recovery1, {identity::op::set_recovery(commitment(c.recovery2))}, t0 + 200);
       },
       [](const TestChain&) { return Rows{}; }},
      {"a move after a recovery-signed entry",
       [](TestChain& c) {
         c.append(c.dev1, {identity::op::add_device(pub(c.dev2), "Laptop")}, t0 + 100);
         c.append(c.recovery1, {identity::op::set_recovery(commitment(c.recovery2))}, t0 + 200);
         // The recovery key signed at t0 + 200, so just this move at t0 + 300 is left to confirm;
         // the device added at t0 + 100 stays out.
         c.append(c.dev2, {identity::op::set_home("hs2.test")}, t0 + 300);
       },
       [](const TestChain&) {
         return Rows{{"Your move to hs2.test", t0 + 300}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ChainServer server;
    test::TempDir dir;
    Client client = test::offline_client(dir.path(), "ann.hs1.test", server.url());
    TestChain chain("hs1.test", "ann.hs1.test", t0);
    c.grow(chain);
    // The client takes on the grown chain's identity, so that the chain it is served counts as its
    // own.
    client.id = chain.state().id;
    server.serve(chain.chain);
    EXPECT_EQ(resign_summary(client), c.rows(chain));
  }
}

}  // namespace
}  // namespace corvane::client::moving
