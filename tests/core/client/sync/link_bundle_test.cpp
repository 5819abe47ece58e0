// The link bundle as the inbox dispatcher hands it over, on a device waiting to be linked whose
// homeserver serves nothing but identity chains: what a good bundle brings in, that every
// bundle this device shouldn't take is refused whole, leaving the device exactly as it was,
// and that one the server couldn't let it judge waits for the next pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/client/store/store.h"
#include "core/client/sync/items.h"
#include "crypto/random.h"
#include "tests/support/chain_server.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_chain.h"

namespace corvane::client {
namespace {

using json::JsonValue;
using test::pub;

constexpr std::string_view info = "quendary link bundle";
constexpr std::uint64_t t0 = 1'700'000'000;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string describe(const ClientEvent& e) {
  if (const auto* n = std::get_if<event::Note>(&e)) return "note: " + n->text;
  if (const auto* a = std::get_if<event::AccountAlert>(&e))
    return "alert " + a->level + ": " + a->text;
  return "another event";
}

std::vector<std::string> describe(const std::vector<ClientEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

// The account's chain: its first device (dev1, which approves) and a second one (dev2) that
// was added and then removed again.
test::TestChain account_chain() {
  test::TestChain chain("hs1.test", "me.hs1.test", t0);
  chain.append(chain.dev1, {identity::op::add_device(pub(chain.dev2), "phone")}, t0 + 1);
  chain.append(chain.dev1, {identity::op::remove_device(pub(chain.dev2))}, t0 + 2);
  return chain;
}

struct Waiting {
  test::ChainServer server;
  test::TestChain chain = account_chain();
  test::TempDir dir;
  Client client = test::offline_client(dir.path(), "me.hs1.test", server.url());
  mls::HpkeKeyPair hpke = mls::hpke_keypair();
  Waiting() {
    client.id = chain.state().id;
    server.serve(chain.chain);
    client.link_secret = Bytes(hpke.private_key.view().begin(), hpke.private_key.view().end());
  }

  std::vector<std::string> dispatch(std::string_view from, const Bytes& data) {
    JsonValue delivery = JsonValue::object();
    delivery.set("from", from);
    delivery.set("kind", "link");
    delivery.set("to", json::Array{JsonValue(client.id)});
    delivery.set("data", JsonValue::bytes(data));
    JsonValue item = JsonValue::object();
    item.set("cursor", "3");
    item.set("delivery", std::move(delivery));
    return describe(sync::handle_items(client, json::Array{item}));
  }
  // A pass that brings no items.
  std::vector<std::string> empty_pass() { return describe(sync::handle_items(client, {})); }

  // The bundle signed by `signer` and sealed to this device's key, for this account.
  Bytes signed_for_me(const JsonValue& bundle, const crypto::Secret& signer) const {
    return seal(signed_::to_text(signed_::sign("link-bundle", bundle, signer)));
  }
  Bytes seal(std::string_view plain) const {
    return mls::hpke_seal(hpke.public_key, info, bytes_of(client.id), bytes_of(plain));
  }
};

// A bundle of this account as the approving device writes it.
JsonValue good_bundle(const Client& client, const Bytes& key) {
  JsonValue bundle = JsonValue::object();
  bundle.set("id", client.id);
  bundle.set("contacts", json::Array{});
  bundle.set("groups", json::Array{JsonValue::bytes(Bytes(32, 4))});
  bundle.set("account-key", JsonValue::bytes(key));
  return bundle;
}

bool holds_key(const Client& client, const Bytes& key) {
  return client.account_key &&
         std::equal(key.begin(), key.end(), client.account_key->view().begin(),
                    client.account_key->view().end());
}

TEST(LinkBundle, AGoodBundleBringsTheKeyAndTheContactsAndEndsTheWait) {
  Waiting w;
  const std::string bob = test::fresh_identity_id();
  const Bytes key = crypto::random_bytes(16);
  JsonValue bundle = good_bundle(w.client, key);
  // Only identity IDs become contacts; the own ID never does.
  bundle.set("contacts", json::Array{JsonValue(bob), JsonValue(5), JsonValue("not an id"),
                                     JsonValue(w.client.id)});
  const auto events = w.dispatch(w.client.id, w.signed_for_me(bundle, w.chain.dev1));

  EXPECT_EQ(events, std::vector<std::string>{
                        "alert notice: Signed in. Your other device sent your settings."});
  EXPECT_TRUE(holds_key(w.client, key));
  EXPECT_FALSE(w.client.link_secret);
  EXPECT_FALSE(w.client.link_bundle);
  ASSERT_EQ(w.client.peers.size(), 1u);
  // Its chain can't be fetched here, so the contact is named by its ID.
  EXPECT_EQ(w.client.peers.at(bob), (Peer{bob, std::nullopt, PeerState::contact}));
  EXPECT_TRUE(std::filesystem::exists(w.dir.path() / "state.json"));
}

TEST(LinkBundle, ABundleThisDeviceShouldNotTakeIsRefusedWholeAndChangesNothing) {
  struct Case {
    std::string name;
    std::function<void(const Waiting&, std::string& from, Bytes& data)> make;
    std::string note;  // the note's start
  };
  // A good bundle with a contact, edited, then signed by the account's device and sealed.
  const auto sealed = [](std::function<void(JsonValue&)> edit) {
    return [edit](const Waiting& w, std::string&, Bytes& data) {
      JsonValue bundle = good_bundle(w.client, crypto::random_bytes(16));
      bundle.set("contacts", json::Array{JsonValue(test::fresh_identity_id())});
      edit(bundle);
      data = w.signed_for_me(bundle, w.chain.dev1);
    };
  };
  const auto signed_by = [](std::function<const crypto::Secret&(const Waiting&)> signer) {
    return [signer](const Waiting& w, std::string&, Bytes& data) {
      JsonValue bundle = good_bundle(w.client, crypto::random_bytes(16));
      bundle.set("contacts", json::Array{JsonValue(test::fresh_identity_id())});
      data = w.signed_for_me(bundle, signer(w));
    };
  };
  const Case cases[] = {
      {"sent by another account",
       [](const Waiting& w, std::string& from, Bytes& data) {
         from = test::fresh_identity_id();
         data = w.signed_for_me(good_bundle(w.client, crypto::random_bytes(16)), w.chain.dev1);
       },
       "note: skipped an item: a link bundle from another account"},
      {"sealed to another device's key",
       [](const Waiting& w, std::string&, Bytes& data) {
         const std::string plain = signed_::to_text(signed_::sign(
             "link-bundle", good_bundle(w.client, crypto::random_bytes(16)), w.chain.dev1));
         data = mls::hpke_seal(mls::hpke_keypair().public_key, info, bytes_of(w.client.id),
                               bytes_of(plain));
       },
       "note: skipped an item: "},
      {"sealed for another account's ID",
       [](const Waiting& w, std::string&, Bytes& data) {
         const std::string plain = signed_::to_text(signed_::sign(
             "link-bundle", good_bundle(w.client, crypto::random_bytes(16)), w.chain.dev1));
         data = mls::hpke_seal(w.hpke.public_key, info, bytes_of(test::fresh_identity_id()),
                               bytes_of(plain));
       },
       "note: skipped an item: "},
      {"not JSON", [](const Waiting& w, std::string&, Bytes& data) { data = w.seal("{\"id\":"); },
       "note: skipped an item: "},
      // What anyone who has seen this device's HPKE key can seal, the server included.
      {"a bundle nobody signed",
       [](const Waiting& w, std::string&, Bytes& data) {
         JsonValue bundle = good_bundle(w.client, crypto::random_bytes(16));
         bundle.set("contacts", json::Array{JsonValue(test::fresh_identity_id())});
         data = w.seal(json::to_text(bundle));
       },
       "note: skipped an item: signed: "},
      {"signed by a key that was never the account's",
       signed_by([](const Waiting& w) -> const crypto::Secret& { return w.chain.stranger; }),
       "note: skipped an item: a link bundle signed by a device that isn't on the account"},
      {"signed by a device the account has removed",
       signed_by([](const Waiting& w) -> const crypto::Secret& { return w.chain.dev2; }),
       "note: skipped an item: a link bundle signed by a device that isn't on the account"},
      {"signed as another kind of record",
       [](const Waiting& w, std::string&, Bytes& data) {
         data = w.seal(signed_::to_text(signed_::sign(
             "link-proof", good_bundle(w.client, crypto::random_bytes(16)), w.chain.dev1)));
       },
       "note: skipped an item: signed: type \"link-proof\", want \"link-bundle\""},
      {"a bundle naming another account",
       sealed([](JsonValue& b) { b.set("id", test::fresh_identity_id()); }),
       "note: skipped an item: a link bundle for another account"},
      {"a short account key",
       sealed([](JsonValue& b) { b.set("account-key", JsonValue::bytes(Bytes(15, 1))); }),
       "note: skipped an item: bad account key"},
      {"no account key", sealed([](JsonValue& b) {
         std::erase_if(*b.as_object(),
                       [](const json::Member& m) { return m.first == "account-key"; });
       }),
       "note: skipped an item: missing byte field \"account-key\""},
      {"contacts that aren't a list", sealed([](JsonValue& b) { b.set("contacts", "everyone"); }),
       "note: skipped an item: "},
      {"groups that aren't a list", sealed([](JsonValue& b) { b.set("groups", 3); }),
       "note: skipped an item: "},
      {"history that isn't a list",
       sealed([](JsonValue& b) { b.set("history", JsonValue::object()); }),
       "note: skipped an item: "},
      {"history whose file is a number",
       sealed([](JsonValue& b) { b.set("history", json::Array{JsonValue(5)}); }),
       "note: skipped an item: "},
  };
  for (const auto& c : cases) {
    Waiting w;
    std::string from = w.client.id;
    Bytes data;
    c.make(w, from, data);
    const Bytes secret = *w.client.link_secret;
    const auto events = w.dispatch(from, data);
    ASSERT_EQ(events.size(), 1u) << c.name << ": " << testing::PrintToString(events);
    EXPECT_TRUE(events[0].starts_with(c.note)) << c.name << ": " << events[0];
    EXPECT_EQ(w.client.link_secret, secret) << c.name;
    EXPECT_FALSE(w.client.account_key) << c.name;
    EXPECT_TRUE(w.client.peers.empty()) << c.name;
    EXPECT_FALSE(w.client.link_bundle) << c.name << ": a refused bundle was kept";
    EXPECT_FALSE(std::filesystem::exists(w.dir.path() / "state.json")) << c.name;

    // The genuine bundle that follows is still taken.
    const Bytes key = crypto::random_bytes(16);
    w.dispatch(w.client.id, w.signed_for_me(good_bundle(w.client, key), w.chain.dev1));
    EXPECT_TRUE(holds_key(w.client, key)) << c.name << ": the genuine bundle wasn't taken";
    EXPECT_FALSE(w.client.link_secret) << c.name;
  }
}

// While the server can't show the account's chain as its ID names it, nothing says who signed
// the bundle: it is kept, untouched, and judged again on the next pass.
TEST(LinkBundle, ABundleTheServerWontLetThisDeviceJudgeWaitsForTheNextPass) {
  struct Case {
    std::string name;
    std::function<void(Waiting&)> break_server, mend_server;
    bool by_stranger;  // signed by a key that is no device of the account
  };
  const Case cases[] = {
      {"the server is down", [](Waiting& w) { w.server.set_down(true); },
       [](Waiting& w) { w.server.set_down(false); }, false},
      // A chain on which the bundle's signer is the device, passed off as this account's.
      {"the server serves another account's chain",
       [](Waiting& w) {
         w.server.serve_as(w.client.id, {identity::genesis_entry(
                                            w.chain.stranger, "laptop", "hs1.test", "me.hs1.test",
                                            test::commitment(w.chain.recovery1), t0)});
       },
       [](Waiting& w) { w.server.serve(w.chain.chain); }, true},
  };
  for (const auto& c : cases) {
    Waiting w;
    const Bytes key = crypto::random_bytes(16);
    const Bytes secret = *w.client.link_secret;
    const Bytes data = w.signed_for_me(good_bundle(w.client, key),
                                       c.by_stranger ? w.chain.stranger : w.chain.dev1);
    c.break_server(w);
    const auto events = w.dispatch(w.client.id, data);
    ASSERT_EQ(events.size(), 1u) << c.name << ": " << testing::PrintToString(events);
    EXPECT_TRUE(events[0].starts_with("note: the link bundle waits for the next pass: "))
        << c.name << ": " << events[0];
    EXPECT_EQ(w.client.link_bundle, data) << c.name;
    EXPECT_EQ(w.client.link_secret, secret) << c.name;
    EXPECT_FALSE(w.client.account_key) << c.name;

    // The kept bundle outlives the process: the pass saves before it acknowledges its items.
    store::save_profile(w.client);
    Client reloaded = store::load_profile(w.dir.path());
    EXPECT_EQ(reloaded.link_bundle, data) << c.name;

    // A pass while the server still fails keeps it, and a bundle refused meanwhile doesn't
    // displace it; once the server is mended it is judged.
    const auto meanwhile = w.dispatch(w.client.id, w.seal("{\"id\":"));
    ASSERT_EQ(meanwhile.size(), 2u) << c.name << ": " << testing::PrintToString(meanwhile);
    EXPECT_TRUE(meanwhile[0].starts_with("note: the link bundle waits for the next pass: "))
        << c.name << ": " << meanwhile[0];
    EXPECT_TRUE(meanwhile[1].starts_with("note: skipped an item: "))
        << c.name << ": " << meanwhile[1];
    EXPECT_EQ(w.client.link_bundle, data) << c.name;
    c.mend_server(w);
    const auto later = w.empty_pass();
    EXPECT_FALSE(w.client.link_bundle) << c.name;
    if (c.by_stranger) {
      EXPECT_EQ(later,
                std::vector<std::string>{
                    "note: skipped the kept link bundle: a link bundle signed by a device "
                    "that isn't on the account"})
          << c.name;
      EXPECT_FALSE(w.client.account_key) << c.name;
      EXPECT_EQ(w.client.link_secret, secret) << c.name;
    } else {
      EXPECT_EQ(later,
                std::vector<std::string>{
                    "alert notice: Signed in. Your other device sent your settings."})
          << c.name;
      EXPECT_TRUE(holds_key(w.client, key)) << c.name;
      EXPECT_FALSE(w.client.link_secret) << c.name;
    }
  }
}

TEST(LinkBundle, ADeviceThatWaitsForNoLinkDropsItsSiblingsBundlesSilently) {
  Waiting sibling;
  Waiting w;
  w.client.link_secret.reset();
  const Bytes data =
      sibling.signed_for_me(good_bundle(w.client, crypto::random_bytes(16)), w.chain.dev1);
  EXPECT_TRUE(w.dispatch(w.client.id, data).empty());
  EXPECT_FALSE(w.client.account_key);
}

}  // namespace
}  // namespace corvane::client
