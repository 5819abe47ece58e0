// A small world of devices for the group tests: each device has its own store, signature key
// and a Basic credential naming that key, and loads its group from its store for every step,
// as an application holding no state of its own would. `World` plays the delivery service:
// it hands every handshake message to every member and the Welcome to the added ones.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "helpers.h"
#include "mls/group.h"

namespace mls::testing {

inline const CipherSuite& xwing() { return CipherSuite::get(suite_xwing); }

// An opaque GroupContext extension every device supports.
inline constexpr std::uint16_t ext_app = 0xF0A1;

inline Bytes bytes(const Secret& secret) {
  return Bytes(secret.view().begin(), secret.view().end());
}

inline Capabilities capabilities() {
  Capabilities caps;
  caps.versions = {protocol_version_mls10};
  caps.cipher_suites = {suite_xwing};
  caps.extensions = {ext_app, ext_last_resort};
  caps.credentials = {credential_basic};
  return caps;
}

inline Lifetime forever() { return {0, ~std::uint64_t{0}}; }

// required_capabilities naming 0xF0A1, then the 0xF0A1 extension itself.
inline std::vector<Extension> group_extensions(std::string_view payload) {
  RequiredCapabilities required;
  required.extensions = {ext_app};
  return {{ext_required_capabilities, encode_required_capabilities(required)},
          {ext_app, bytes(payload)}};
}

// The Authentication Service of these tests: a credential names the signature key it goes with.
inline void key_bound(const Credential& credential, const SignaturePublicKey& key) {
  if (credential.identity != key.data) throw std::runtime_error("credential doesn't name its key");
}

struct Device {
  Secret signature_key;
  SignaturePublicKey public_key;
  Credential credential;
  MemoryStore store;
};

class World {
 public:
  explicit World(std::uint64_t seed) : random_(seeded(seed)) {}

  RandomSource& random() { return random_; }
  std::size_t size() const { return devices_.size(); }
  Device& device(std::size_t i) { return *devices_.at(i); }
  const Bytes& group_id() const { return group_id_; }

  std::size_t add_device() {
    auto d = std::make_unique<Device>();
    KeyPair pair = xwing().signature_key_pair(random_);
    d->signature_key = std::move(pair.private_key);
    d->public_key.data = pair.public_key;
    d->credential = Credential::basic(pair.public_key);
    devices_.push_back(std::move(d));
    return devices_.size() - 1;
  }

  // A key package of device i, its private keys kept in the device's store.
  KeyPackage key_package(std::size_t i, bool last_resort = false) {
    Device& d = device(i);
    std::vector<Extension> extensions;
    if (last_resort) extensions.push_back({ext_last_resort, {}});
    KeyPackageBundle bundle = create_key_package(
        xwing(), d.credential, d.signature_key, capabilities(), forever(), {}, extensions, random_);
    keep_key_package(d.store, bundle);
    return bundle.key_package;
  }

  Group group(std::size_t i) { return Group::load(device(i).store, group_id_); }
  bool member(std::size_t i) {
    return Group::exists(device(i).store, group_id_) && group(i).active();
  }
  std::vector<std::size_t> members() {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < size(); ++i)
      if (member(i)) out.push_back(i);
    return out;
  }

  void create(std::size_t creator, std::string_view payload = "hello") {
    Bytes id(32);
    random_.fill(id);
    group_id_ = id;
    NewGroup g;
    g.group_id = id;
    g.cipher_suite = suite_xwing;
    g.credential = device(creator).credential;
    g.capabilities = capabilities();
    g.lifetime = forever();
    g.extensions = group_extensions(payload);
    Group::create(device(creator).store, g, device(creator).signature_key, random_);
  }

  // `committer` commits `options` (plus `adds` by device, with fresh key packages); every
  // other member processes and merges it, the committer merges its pending commit, and the
  // added devices join from the Welcome. Gives the view the first other member saw. Every
  // merge keeps past epochs' receiving keys as `kept` says.
  CommitView commit(std::size_t committer, CommitOptions options,
                    const std::vector<std::size_t>& adds = {}, const PastEpochs& kept = {}) {
    for (auto a : adds) options.adds.push_back(key_package(a));
    if (!options.check_credential) options.check_credential = key_bound;
    const auto others = members();
    Group g = group(committer);
    const CommitResult result = g.commit(options, device(committer).signature_key, random_);
    std::optional<CommitView> seen;
    ProcessOptions process_options;
    process_options.check_credential = key_bound;
    process_options.psks = options.psks;
    process_options.past_epochs = kept;
    for (auto i : others) {
      if (i == committer) continue;
      Group other = group(i);
      auto received = other.process(result.commit, process_options);
      auto& staged = std::get<StagedCommit>(received);
      if (!seen) seen = staged.view();
      other.merge(std::move(staged), kept);
    }
    EXPECT_TRUE(g.merge_pending_commit(kept));
    if (result.welcome)
      for (auto a : adds) join(a, *result.welcome, options.psks);
    return seen ? *seen : CommitView{};
  }

  void join(std::size_t i, const Welcome& welcome, const ExternalPsks* psks = nullptr) {
    JoinOptions options;
    options.check_credential = key_bound;
    options.psks = psks;
    Group::join(device(i).store, stage_welcome(device(i).store, welcome, options));
  }

  // Every member is at the same epoch with the same epoch authenticator and exporter output,
  // and reads a message from every other member.
  void expect_in_sync() {
    const auto all = members();
    ASSERT_FALSE(all.empty());
    const Group first = group(all.front());
    for (auto i : all) {
      const Group g = group(i);
      ASSERT_EQ(g.epoch(), first.epoch()) << "device " << i;
      ASSERT_EQ(bytes(g.epoch_authenticator()), bytes(first.epoch_authenticator()))
          << "device " << i;
      ASSERT_EQ(bytes(g.export_secret("test", bytes("ctx"), 32)),
                bytes(first.export_secret("test", bytes("ctx"), 32)))
          << "device " << i;
      ASSERT_EQ(g.members(), first.members()) << "device " << i;
    }
    std::vector<Group> groups;
    for (auto i : all) groups.push_back(group(i));
    for (std::size_t from = 0; from < all.size(); ++from) {
      const Bytes text = bytes("from " + std::to_string(all[from]));
      const MLSMessage m = groups[from].encrypt(text, device(all[from]).signature_key, random_);
      for (std::size_t to = 0; to < all.size(); ++to) {
        if (to == from) continue;
        auto received = groups[to].process(m);
        const auto* app = std::get_if<ApplicationMessage>(&received);
        ASSERT_NE(app, nullptr) << all[from] << " to " << all[to];
        EXPECT_EQ(app->data, text) << all[from] << " to " << all[to];
        EXPECT_EQ(app->sender, groups[from].own_leaf()) << all[from] << " to " << all[to];
      }
    }
  }

 private:
  crypto::ChaChaRng random_;
  std::vector<std::unique_ptr<Device>> devices_;
  Bytes group_id_;
};

}  // namespace mls::testing
