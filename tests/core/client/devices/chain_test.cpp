/*
 * Runs device removal, device listing and handle changes against a stub homeserver that holds one
 * account's chain in memory. A test first extends that chain directly with `chain.append`, then
 * calls the function under test, then looks at the bodies the stub recorded and at the client's
 * own fields. Posted entries are recorded but never join the served chain, so the client keeps
 * seeing the chain the test built. The handler and the reading helpers share one mutex around the
 * recorded bodies. The handle tests add an HTTPS stub that answers for the domain being claimed.
 */
#include "core/client/devices/chain.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/api/api.h"
#include "core/platform/clock.h"
#include "crypto/ed25519.h"
#include "tests/support/error_of.h"
#include "tests/support/http_stub.h"
#include "tests/support/https_stub.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_chain.h"

namespace corvane::client::devices {
namespace {

using test::error_of;
using test::pub;

// The private half is dropped at once, so such a device can be listed or removed but can't sign.
identity::DeviceKey random_key() { return pub(crypto::ed25519::generate()); }

// One account whose chain a stub homeserver serves, signed in as the chain's first device.
// "chain/append" answers `append_status`; every appended entry is kept.
class OwnChainTest : public ::testing::Test {
 protected:
  // The chain starts 1000 before now, which leaves room for tests to add entries stamped now -
  // 500: later than the first entry, yet not in the future.
  OwnChainTest()
      : chain("hs1.test", "ann.hs1.test", platform::now() - 1000), client(make_client()) {
    // Set in the body because the handler uses `mutex`, `appended` and `append_status`, which are
    // declared after `client`.
    server.set_handler([this](const test::StubRequest& r) { return answer(r); });
  }

  // Runs from the initialiser list, so it may use only members declared above `client`: `dir`,
  // `server` and `chain`.
  Client make_client() {
    const auto state = chain.state();
    auto context = mls::new_context(state.id, chain.dev1, pub(chain.dev1));
    return Client(dir.path(), api::ApiClient(server.url(), server.url() + "/client/v1/"),
                  "hs1.test", state.id, "ann.hs1.test", chain.dev1, std::move(context));
  }

  test::StubResponse answer(const test::StubRequest& r) {
    std::lock_guard lock(mutex);
    if (r.method == "GET" && r.target.starts_with("/client/v1/chain/")) {
      json::JsonValue entries = json::JsonValue::array();
      // Read afresh on each request, so entries a test adds after the client was made are served
      // too.
      for (const auto& e : chain.chain) entries.push(signed_::to_value(e));
      json::JsonValue body = json::JsonValue::object();
      body.set("entries", std::move(entries));
      return {200, json::to_text(body), {}, {}};
    }
    if (r.method == "POST" && r.target == "/client/v1/chain/append") {
      // Kept before the status is chosen, so a refused post counts as well.
      appended.push_back(r.body);
      if (append_status != 200) return {append_status, R"({"error":"x","msg":"refused"})", {}, {}};
      return {200, "{}", {}, {}};
    }
    return {404, R"({"error":"not-found","msg":"no"})", {}, {}};
  }

  // The entries posted to "chain/append", parsed.
  std::vector<signed_::SignedRecord> posted() {
    std::lock_guard lock(mutex);
    std::vector<signed_::SignedRecord> out;
    for (const auto& body : appended)
      out.push_back(signed_::parse(*json::get(json::parse(body), "entry")));
    return out;
  }

  std::size_t post_count() {
    std::lock_guard lock(mutex);
    return appended.size();
  }

  test::TempDir dir;
  test::HttpStub server;
  test::TestChain chain;
  Client client;
  std::mutex mutex;
  std::vector<std::string> appended;
  int append_status = 200;
};

TEST_F(OwnChainTest, AnAppendFollowsTheNewestEntryAndMarksTheDeviceSync) {
  const auto ts = platform::now() - 500;
  chain.append(chain.dev1, {identity::op::add_device(pub(chain.dev2), "phone")}, ts);
  for (int i = 0; i < 3; ++i) {
    const auto other = random_key();
    chain.append(chain.dev1, {identity::op::add_device(other, "x")}, ts);
    chain.append(chain.dev1, {identity::op::remove_device(other)}, ts);
  }
  const identity::ChainState seventh = chain.state();
  // The first entry has number 0, the phone's is 1 and the three pairs of add and remove take 2 to
  // 7, so the removal must be 8.
  ASSERT_EQ(seventh.seq, 7u);
  client.device_sync.clear();
  // Any value but 0 would do here: the removal has to bring it back to 0.
  client.device_sync_at = 12345;

  remove_device(client, pub(chain.dev2));

  const auto entries = posted();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(error_of([&] { signed_::verify(entries[0], "chain-entry", pub(chain.dev1)); }), "");
  const json::JsonValue body = json::parse(entries[0].b);
  EXPECT_EQ(json::get_uint(body, "seq"), 8u);
  EXPECT_EQ(json::get_bytes(body, "prev"), Bytes(seventh.digest.begin(), seventh.digest.end()));
  EXPECT_EQ(json::get_text(body, "id"), client.id);
  EXPECT_GE(json::get_uint(body, "ts"), ts);
  const auto& ops = json::get_array(body, "ops");
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(json::to_text(ops[0]), json::to_text(identity::op::remove_device(pub(chain.dev2))));
  EXPECT_TRUE(client.device_sync.contains(client.id));
  EXPECT_EQ(client.device_sync_at, 0u);

  // What was posted is a valid next entry of that chain.
  identity::Chain extended = chain.chain;
  extended.push_back(entries[0]);
  EXPECT_FALSE(identity::validate_steps(extended).devices.contains(pub(chain.dev2)));
}

TEST_F(OwnChainTest, TheDeviceListIsInKeyOrderWithOneRowForThisDevice) {
  const auto ts = platform::now() - 500;
  const auto unnamed = random_key();
  chain.append(
      chain.dev1,
      {identity::op::add_device(pub(chain.dev2), "phone"), identity::op::add_device(unnamed, "")},
      ts);

  const auto rows = list_devices(client);
  ASSERT_EQ(rows.size(), 3u);
  // Strictly less, so a key listed twice would fail too.
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].key, rows[i].key);
  std::size_t mine = 0;
  for (const auto& row : rows) {
    mine += row.this_device;
    if (row.key == pub(chain.dev1)) {
      EXPECT_EQ(row.name, "laptop");
    }
    if (row.key == pub(chain.dev2)) {
      EXPECT_EQ(row.name, "phone");
    }
    if (row.key == unnamed) {
      EXPECT_EQ(row.name, "Device");
    }
    EXPECT_EQ(row.this_device, row.key == pub(chain.dev1));
  }
  EXPECT_EQ(mine, 1u);

  const OwnChain own = own_chain(client);
  // The first entry and the one appended above, whose two operations make one step, not two.
  ASSERT_EQ(own.entries.size(), 2u);
  ASSERT_EQ(own.steps.size(), 2u);
  EXPECT_EQ(own.steps.back().state, chain.state());
}

TEST_F(OwnChainTest, RemovingTheWrongDeviceIsRefusedBeforeAnyAppend) {
  const auto ts = platform::now() - 500;
  // Added and removed again, so the key stands in the chain's history but not in its current
  // state.
  const auto gone = random_key();
  chain.append(chain.dev1, {identity::op::add_device(gone, "old")}, ts);
  chain.append(chain.dev1, {identity::op::remove_device(gone)}, ts);

  struct Case {
    const char* what;
    identity::DeviceKey key;
    const char* error;
    std::size_t requests;  // this device's own key is refused before asking anything
  };
  const Case cases[] = {
      {"this device", pub(chain.dev1), "this device can't remove itself", 0},
      {"a device removed earlier", gone, "that device isn't on this account", 1},
      {"a key never on the chain", random_key(), "that device isn't on this account", 1},
  };
  for (const auto& c : cases) {
    // The stub's request list grows over all cases, so each case counts from its own starting
    // point.
    const std::size_t before = server.requests().size();
    EXPECT_EQ(error_of([&] { remove_device(client, c.key); }), c.error) << c.what;
    EXPECT_EQ(server.requests().size() - before, c.requests) << c.what;
  }
  EXPECT_EQ(post_count(), 0u);
}

TEST_F(OwnChainTest, ARefusedAppendLeavesTheClientAsItWas) {
  chain.append(chain.dev1, {identity::op::add_device(pub(chain.dev2), "phone")},
               platform::now() - 500);
  // Only the append answers 500; fetching the chain still works, so the removal gets as far as
  // posting.
  append_status = 500;
  client.device_sync.clear();
  client.device_sync_at = 777;

  EXPECT_NE(error_of([&] { remove_device(client, pub(chain.dev2)); }), "");
  // Exactly one post: a refusal isn't followed by another try.
  EXPECT_EQ(post_count(), 1u);
  EXPECT_TRUE(client.device_sync.empty());
  EXPECT_EQ(client.device_sync_at, 777u);
}

// The handle check asks the domain over HTTPS; this web server speaks for "ann.example".
class SetHandleTest : public OwnChainTest {
 protected:
  SetHandleTest() : web("ann.example") {
    api::set_transport_overrides({web.ca_file().string(), {web.connect_to()}});
  }
  // The overrides are set through a free function, not on the client, so they are cleared here
  // before `web` goes away.
  ~SetHandleTest() override { api::set_transport_overrides({}); }

  // A later call replaces the answer, which lets one test change what the domain says.
  void publish(const std::string& id) {
    json::JsonValue document = json::JsonValue::object();
    document.set("id", id);
    document.set("home", server.url());
    web.set_answer("/.well-known/quendary/handle", {200, json::to_text(document)});
  }

  test::HttpsStub web;
};

TEST_F(SetHandleTest, ADomainThatNamesThisAccountBecomesTheHandle) {
  publish(client.id);
  set_handle(client, " @Ann.Example. ");

  const auto entries = posted();
  ASSERT_EQ(entries.size(), 1u);
  const json::JsonValue body = json::parse(entries[0].b);
  const auto& ops = json::get_array(body, "ops");
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(json::to_text(ops[0]), json::to_text(identity::op::set_handle("ann.example")));
  EXPECT_EQ(client.handle, "ann.example");
  EXPECT_TRUE(std::filesystem::exists(dir / "state.json"));

  // Taking it again names the normalised form and posts nothing.
  EXPECT_EQ(error_of([&] { set_handle(client, "ANN.example"); }),
            "@ann.example is already your handle");
  EXPECT_EQ(post_count(), 1u);
}

// Two refusals at different points: a domain naming another account stops the change before any
// post, while the server's 500 comes after one. In both the old handle has to stay.
TEST_F(SetHandleTest, TheHandleStaysWhenTheDomainOrTheServerSaysNo) {
  publish("qd:someoneelseentirely2345");
  EXPECT_EQ(error_of([&] { set_handle(client, "ann.example"); }),
            "ann.example points at qd:someoneelseentirely2345, not at you (" + client.id + ")");
  EXPECT_EQ(post_count(), 0u);

  publish(client.id);
  append_status = 500;
  client.device_sync.clear();
  EXPECT_NE(error_of([&] { set_handle(client, "ann.example"); }), "");
  EXPECT_EQ(post_count(), 1u);
  EXPECT_EQ(client.handle, "ann.hs1.test");
  EXPECT_TRUE(client.device_sync.empty());
}

}  // namespace
}  // namespace corvane::client::devices
