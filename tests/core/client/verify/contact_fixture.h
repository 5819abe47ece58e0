// A client in a direct chat with Bob, a contact on hs2.test whose chain lives on a server the
// test controls (his chain was made an hour ago).
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "core/client/mod.h"
#include "core/platform/clock.h"
#include "tests/support/chain_server.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_chain.h"

namespace corvane::client::verify {

class WithContact : public ::testing::Test {
 protected:
  void SetUp() override {
    bob_id = bob.state().id;
    client.peers[bob_id] = Peer{"bob.hs2.test", std::nullopt, PeerState::contact};
    client.chain_homes[bob_id] = "hs2.test";
    direct_chat(client, bob_id).group = Bytes(32, 7);
    key = "d:" + bob_id;
    server.serve(bob.chain);
  }

  test::TempDir dir;
  test::ChainServer server;
  Client client = test::offline_client(dir.path(), "me.hs1.test", server.url());
  const std::uint64_t t0 = platform::now() - 3600;
  test::TestChain bob{"hs2.test", "bob.hs2.test", t0};
  std::string bob_id;
  ChatKey key;
};

}  // namespace corvane::client::verify
