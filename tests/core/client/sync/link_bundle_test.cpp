// The link bundle as the inbox dispatcher hands it over, on a device waiting to be linked that
// has no server to reach: what a good bundle brings in, and that every bundle this device
// shouldn't take is refused whole, leaving the device exactly as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/client/sync/items.h"
#include "crypto/random.h"
#include "tests/support/offline_client.h"
#include "tests/support/temp_dir.h"

namespace corvane::client {
namespace {

using json::JsonValue;

constexpr std::string_view info = "quendary link bundle";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string describe(const ClientEvent& e) {
  if (const auto* n = std::get_if<event::Note>(&e)) return "note: " + n->text;
  if (const auto* a = std::get_if<event::AccountAlert>(&e))
    return "alert " + a->level + ": " + a->text;
  return "another event";
}

struct Waiting {
  test::TempDir dir;
  Client client = test::offline_client(dir.path(), "me.hs1.test");
  mls::HpkeKeyPair hpke = mls::hpke_keypair();
  Waiting() {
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
    std::vector<std::string> out;
    for (const auto& e : sync::handle_items(client, json::Array{item})) out.push_back(describe(e));
    return out;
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

Bytes seal(std::span<const std::uint8_t> to, std::string_view aad, std::string_view plain) {
  return mls::hpke_seal(to, info, bytes_of(aad), bytes_of(plain));
}

TEST(LinkBundle, AGoodBundleBringsTheKeyAndTheContactsAndEndsTheWait) {
  Waiting w;
  const std::string bob = test::fresh_identity_id();
  const Bytes key = crypto::random_bytes(16);
  JsonValue bundle = good_bundle(w.client, key);
  // Only identity IDs become contacts; the own ID never does.
  bundle.set("contacts", json::Array{JsonValue(bob), JsonValue(5), JsonValue("not an id"),
                                     JsonValue(w.client.id)});
  const auto events =
      w.dispatch(w.client.id, seal(w.hpke.public_key, w.client.id, json::to_text(bundle)));

  EXPECT_EQ(events, std::vector<std::string>{
                        "alert notice: Signed in. Your other device sent your settings."});
  ASSERT_TRUE(w.client.account_key);
  EXPECT_EQ(w.client.account_key->view().size(), 16u);
  EXPECT_TRUE(std::equal(key.begin(), key.end(), w.client.account_key->view().begin()));
  EXPECT_FALSE(w.client.link_secret);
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
  const auto sealed = [](std::function<void(JsonValue&)> edit) {
    return [edit](const Waiting& w, std::string&, Bytes& data) {
      JsonValue bundle = good_bundle(w.client, crypto::random_bytes(16));
      bundle.set("contacts", json::Array{JsonValue(test::fresh_identity_id())});
      edit(bundle);
      data = seal(w.hpke.public_key, w.client.id, json::to_text(bundle));
    };
  };
  const Case cases[] = {
      {"sent by another account",
       [](const Waiting& w, std::string& from, Bytes& data) {
         from = test::fresh_identity_id();
         data = seal(w.hpke.public_key, w.client.id,
                     json::to_text(good_bundle(w.client, crypto::random_bytes(16))));
       },
       "note: skipped an item: a link bundle from another account"},
      {"sealed to another device's key",
       [](const Waiting& w, std::string&, Bytes& data) {
         data = seal(mls::hpke_keypair().public_key, w.client.id,
                     json::to_text(good_bundle(w.client, crypto::random_bytes(16))));
       },
       "note: skipped an item: "},
      {"sealed for another account's ID",
       [](const Waiting& w, std::string&, Bytes& data) {
         data = seal(w.hpke.public_key, test::fresh_identity_id(),
                     json::to_text(good_bundle(w.client, crypto::random_bytes(16))));
       },
       "note: skipped an item: "},
      {"not JSON",
       [](const Waiting& w, std::string&, Bytes& data) {
         data = seal(w.hpke.public_key, w.client.id, "{\"id\":");
       },
       "note: skipped an item: "},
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
  };
  for (const auto& c : cases) {
    Waiting w;
    std::string from = w.client.id;
    Bytes data;
    c.make(w, from, data);
    const Bytes secret = *w.client.link_secret;
    const auto events = w.dispatch(from, data);
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_TRUE(events[0].starts_with(c.note)) << c.name << ": " << events[0];
    EXPECT_EQ(w.client.link_secret, secret) << c.name;
    EXPECT_FALSE(w.client.account_key) << c.name;
    EXPECT_TRUE(w.client.peers.empty()) << c.name;
    EXPECT_FALSE(std::filesystem::exists(w.dir.path() / "state.json")) << c.name;
  }
}

TEST(LinkBundle, ADeviceThatWaitsForNoLinkDropsItsSiblingsBundlesSilently) {
  Waiting sibling;
  Waiting w;
  w.client.link_secret.reset();
  const Bytes data = seal(sibling.hpke.public_key, w.client.id,
                          json::to_text(good_bundle(w.client, crypto::random_bytes(16))));
  EXPECT_TRUE(w.dispatch(w.client.id, data).empty());
  EXPECT_FALSE(w.client.account_key);
}

}  // namespace
}  // namespace corvane::client
