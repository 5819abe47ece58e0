/*
 * Checks how typed contact text is split into handle and invite code, how a contact is found by
 * handle, and which claimed key packages are accepted. For the claims, ClaimServer plays the
 * client's homeserver over a local HTTP stub. The test sets its next answer, calls
 * claim_key_packages(), and compares the error text and the number of packages returned. The
 * accounts are test chains, so a package can be checked against the devices that its account's
 * chain lists.
 */
#include "core/client/contacts/contacts.h"

#include <gtest/gtest.h>

#include <mutex>

#include "crypto/ed25519.h"
#include "tests/support/error_of.h"
#include "tests/support/http_stub.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_chain.h"

namespace corvane::client::contacts {
namespace {

using json::JsonValue;
using test::pub;

constexpr std::uint64_t t0 = 1'700'000'000;

using test::error_of;

TEST(ContactText, ReadsHandlesAndCodes) {
  // The text is split at the first "::", so "a::b" after the handle is one code and is refused.
  // Handles are lowered and lose leading @ signs, while codes keep their case. The handle is
  // checked only when no code follows: "ann/x.example" alone fails, but with "::X7" it is passed
  // on.
  const std::string prefix(invite_link_prefix);
  struct Case {
    std::string text;
    std::string handle;
    std::optional<std::string> code;
    std::string error;
  } cases[] = {
      {"Ann.Example::AbC-9", "ann.example", "AbC-9", ""},
      {"  @@ann.example::X7 ", "ann.example", "X7", ""},
      {prefix + "@@ann.example::X7", "ann.example", "X7", ""},
      {"@ann.hs1.test", "ann.hs1.test", std::nullopt, ""},
      {"ann", "", std::nullopt, "ann isn't a handle"},
      {"ann/x.example", "", std::nullopt, "ann/x.example isn't a handle"},
      {"ann/x.example::X7", "ann/x.example", "X7", ""},
      {"a@b.example", "", std::nullopt, "a@b.example isn't a handle"},
      {"ann.example::", "", std::nullopt, " isn't an invite code"},
      {"ann.example::" + std::string(65, 'x'), "", std::nullopt,
       std::string(65, 'x') + " isn't an invite code"},
      {"ann.example::a::b", "", std::nullopt, "a::b isn't an invite code"},
      {"ann.example ::X7", "ann.example ", "X7", ""},
      // Only the exact prefix is taken off; anything else stays part of the handle.
      {"HTTPS://CORVANE.APP/INVITE/ann.example::X7", "https://corvane.app/invite/ann.example", "X7",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string error = error_of([&] {
      const ContactText parsed = parse_contact_text(c.text);
      // Not reached when parsing throws, so the handle and code given in the failing rows play no
      // part.
      EXPECT_EQ(parsed, (ContactText{c.handle, c.code}));
    });
    EXPECT_EQ(error, c.error);
  }
}

TEST(FindContact, ByHandleInIdentityOrder) {
  test::TempDir dir;
  Client client = test::offline_client(dir.path());
  const std::string a = "qd:" + std::string(24, 'a'), b = "qd:" + std::string(24, 'b');
  // Inserted in the reverse of identity order, so finding a below shows that the lowest ID wins
  // and not the first one added.
  client.peers[b] = Peer{"ann.example", std::nullopt, PeerState::blocked};
  client.peers[a] = Peer{"ann.example", std::nullopt, PeerState::pending_in};
  EXPECT_EQ(find_contact(client, "@@ANN.Example").id, a);
  client.peers.erase(a);
  // A blocked contact is still found; the lookup doesn't filter by state.
  EXPECT_EQ(find_contact(client, "ann.example").peer.state, PeerState::blocked);
  EXPECT_EQ(error_of([&] { find_contact(client, "@Bob.Example"); }),
            "no contact bob.example (run sync first?)");
  // Actions name people by identity ID; a handle is no identity.
  EXPECT_EQ(error_of([&] { block(client, "ann.example"); }),
            "\"ann.example\" isn't an identity ID");
}

// A homeserver that answers claims with whatever packages the test chose, and serves chains.
class ClaimServer {
 public:
  ClaimServer() {
    stub_.set_handler([this](const test::StubRequest& r) {
      // The handler and answer() share the two lists, so both take the lock.
      std::lock_guard lock(mutex_);
      // Only claims get packages. Any other request is answered with the chain, which serves the
      // client's identity lookups.
      if (r.target.find("/keypackages/claim") != std::string::npos) {
        json::Array list;
        for (const auto& kp : packages) {
          JsonValue p = JsonValue::object();
          p.set("kp", JsonValue::bytes(kp));
          list.push_back(std::move(p));
        }
        JsonValue body = JsonValue::object();
        body.set("packages", std::move(list));
        return test::StubResponse{200, json::to_text(body), {}, std::nullopt};
      }
      json::Array entries;
      for (const auto& e : chain) entries.push_back(signed_::to_value(e));
      JsonValue body = JsonValue::object();
      body.set("entries", std::move(entries));
      return test::StubResponse{200, json::to_text(body), {}, std::nullopt};
    });
  }
  std::string url() const { return stub_.url(); }
  // Replaces both lists under one lock, so no request sees new packages with the previous chain.
  void answer(std::vector<Bytes> kps, identity::Chain c) {
    std::lock_guard lock(mutex_);
    packages = std::move(kps);
    chain = std::move(c);
  }

 private:
  std::mutex mutex_;
  std::vector<Bytes> packages;
  identity::Chain chain;
  // Declared last so that it is destroyed first, while the mutex and the lists its handler uses
  // still exist.
  test::HttpStub stub_;
};

// The account and the device are chosen separately, so a test can make a package that names one
// account but comes from a device that isn't on it.
Bytes package_of(const std::string& id, const crypto::Secret& device) {
  auto ctx = mls::new_context(id, device, pub(device));
  return mls::new_key_package(ctx, false);
}

TEST(ClaimKeyPackages, OnlyTheAccountsCurrentDevicesGetThrough) {
  ClaimServer server;
  test::TempDir dir;
  Client client = test::offline_client(dir.path(), "me.hs1.test", server.url());
  test::TestChain bob("hs1.test", "bob.hs1.test", t0);
  // Copied before the second device is added, to serve at the end as a stored chain that is out of
  // date.
  const identity::Chain genesis_only = bob.chain;
  bob.append(bob.dev1, {identity::op::add_device(pub(bob.dev2), "phone")}, t0 + 10);
  const std::string bob_id = bob.state().id;
  test::TestChain carol("hs1.test", "carol.hs1.test", t0);
  const std::string carol_id = carol.state().id;

  const std::string not_theirs =
      "the server answered a claim for @bob.hs1.test's devices with a key package that isn't "
      "theirs";
  struct Case {
    std::string name;
    std::vector<Bytes> answer;
    // Empty means that any current device of the account will do.
    std::vector<identity::DeviceKey> asked;
    std::string error;
    std::size_t count;
  };
  // Every returned package must name the account, come from a device on its chain, be among the
  // devices asked for if some were named, and be the only one from that device. One bad package
  // fails the whole claim, as the case with one device twice shows: nothing is returned, not even
  // the first.
  const std::vector<Case> cases = {
      {"both current devices",
       {package_of(bob_id, bob.dev1), package_of(bob_id, bob.dev2)},
       {},
       "",
       2},
      {"no package at all", {}, {}, "", 0},
      {"the asked device", {package_of(bob_id, bob.dev2)}, {pub(bob.dev2)}, "", 1},
      {"another account's package", {package_of(carol_id, carol.dev1)}, {}, not_theirs, 0},
      {"a device not on the account", {package_of(bob_id, bob.stranger)}, {}, not_theirs, 0},
      {"a device that wasn't asked for",
       {package_of(bob_id, bob.dev1)},
       {pub(bob.dev2)},
       not_theirs,
       0},
      {"one device twice",
       {package_of(bob_id, bob.dev1), package_of(bob_id, bob.dev1)},
       {},
       not_theirs,
       0},
      {"not a key package",
       {Bytes(40, 7)},
       {},
       "a key package claimed for @bob.hs1.test is broken",
       0},
  };
  server.answer({}, bob.chain);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.answer(c.answer, bob.chain);
    std::size_t count = 0;
    const std::string error =
        error_of([&] { count = claim_key_packages(client, bob_id, c.asked, std::nullopt).size(); });
    // The expected error is matched as a prefix, so a message may go on with more detail. An empty
    // string is a prefix of everything, so the second half is needed to catch an error where none
    // was expected.
    EXPECT_TRUE(error.starts_with(c.error) && (error.empty() == c.error.empty())) << error;
    EXPECT_EQ(count, c.count);
  }

  // A device newer than the stored chain is looked up again before it is refused.
  client.chains[bob_id] = genesis_only;
  // The claims above may have left the newer device list in the cache, which would hide that the
  // stored chain is out of date.
  client.device_cache.clear();
  // The package comes from the second device, which the stored chain lacks. The claim succeeds
  // only if the client fetches the full chain from the server before deciding.
  server.answer({package_of(bob_id, bob.dev2)}, bob.chain);
  EXPECT_EQ(claim_key_packages(client, bob_id, {}, std::nullopt).size(), 1u);
}

}  // namespace
}  // namespace corvane::client::contacts
