// Times the group operations of lib/mls under 0x004F at 8, 64 and 250 leaves: a commit adding
// one member, a commit removing one, joining from a Welcome, and encrypting and decrypting a
// 1 KiB application message. Each commit is built and then cleared, so every iteration starts
// from the same epoch.
//
// The group is set up as a long-lived one looks: after the creator adds everyone in one commit,
// one member in each subtree beside the creator's direct path commits a path update, so the
// creator's copath nodes hold keys instead of resolving to many leaves.
#include <benchmark/benchmark.h>

#include <array>
#include <map>
#include <memory>
#include <vector>

#include "mls/group.h"

namespace {

using namespace mls;

const CipherSuite& suite() { return CipherSuite::get(suite_xwing); }

Capabilities capabilities() {
  Capabilities caps;
  caps.versions = {protocol_version_mls10};
  caps.cipher_suites = {suite_xwing};
  caps.credentials = {credential_basic};
  return caps;
}

struct Device {
  Secret signature_key;
  Credential credential;
  MemoryStore store;
};

class Setup {
 public:
  explicit Setup(std::uint32_t leaves) : random_(seed()) {
    creator_ = device();
    NewGroup g;
    g.group_id = Bytes(32, 0x42);
    g.cipher_suite = suite_xwing;
    g.credential = creator_->credential;
    g.capabilities = capabilities();
    g.lifetime = {0, ~std::uint64_t{0}};
    group_id_ = g.group_id;
    Group::create(creator_->store, g, creator_->signature_key, random_);

    // Everyone joins in one commit; the members that are followed keep their key packages.
    const std::uint32_t receiver = leaves - 1;
    std::map<std::uint32_t, std::unique_ptr<Device>> followed;
    for (std::uint32_t l = 1; l < leaves; l *= 2) followed[l] = nullptr;
    followed[receiver] = nullptr;
    CommitOptions everyone;
    for (std::uint32_t l = 1; l < leaves; ++l) {
      auto d = device();
      everyone.adds.push_back(key_package(*d));
      if (followed.count(l)) followed[l] = std::move(d);
    }
    const CommitResult added = creator().commit(everyone, creator_->signature_key, random_);
    creator().merge_pending_commit();
    for (auto& [leaf, d] : followed)
      Group::join(d->store, stage_welcome(d->store, *added.welcome, {}));

    // A path update from the first leaf of each subtree beside the creator's direct path.
    for (std::uint32_t l = 1; l < leaves; l *= 2) {
      Device& committer = *followed[l];
      Group g = Group::load(committer.store, group_id_);
      const CommitResult update = g.commit({}, committer.signature_key, random_);
      g.merge_pending_commit();
      std::vector<Device*> others{creator_.get()};
      for (auto& [leaf, d] : followed)
        if (leaf != l) others.push_back(d.get());
      for (Device* other : others) {
        Group o = Group::load(other->store, group_id_);
        auto received = o.process(update.commit);
        o.merge(std::move(std::get<StagedCommit>(received)));
      }
    }
    receiver_ = std::move(followed[receiver]);

    for (int i = 0; i < 16; ++i) {
      auto d = device();
      fresh_.push_back(key_package(*d));
    }
    joiner_ = device();
    KeyPackageBundle bundle =
        create_key_package(suite(), joiner_->credential, joiner_->signature_key, capabilities(),
                           {0, ~std::uint64_t{0}}, {}, {}, random_);
    joiner_kp_ = bundle.key_package;
    keep_key_package(joiner_->store, bundle);
    CommitOptions one;
    one.adds = {joiner_kp_};
    Group c = creator();
    welcome_ = *c.commit(one, creator_->signature_key, random_).welcome;
    c.clear_pending_commit();
  }

  RandomSource& random() { return random_; }
  Group creator() { return Group::load(creator_->store, group_id_); }
  // Stores of their own, as the setup left them, so that one benchmark's messages don't move
  // the ratchets another one reads.
  MemoryStore creator_store() const { return creator_->store; }
  MemoryStore receiver_store() const { return receiver_->store; }
  const Bytes& group_id() const { return group_id_; }
  const Secret& creator_key() const { return creator_->signature_key; }
  const KeyPackage& fresh(std::size_t i) const { return fresh_[i % fresh_.size()]; }
  const Welcome& welcome() const { return welcome_; }
  const MemoryStore& joiner_store() const { return joiner_->store; }

 private:
  static std::array<std::uint8_t, 32> seed() {
    std::array<std::uint8_t, 32> s{};
    s[0] = 7;
    return s;
  }

  std::unique_ptr<Device> device() {
    auto d = std::make_unique<Device>();
    KeyPair pair = suite().signature_key_pair(random_);
    d->signature_key = std::move(pair.private_key);
    d->credential = Credential::basic(pair.public_key);
    return d;
  }

  KeyPackage key_package(Device& d) {
    KeyPackageBundle bundle =
        create_key_package(suite(), d.credential, d.signature_key, capabilities(),
                           {0, ~std::uint64_t{0}}, {}, {}, random_);
    keep_key_package(d.store, bundle);
    return bundle.key_package;
  }

  crypto::ChaChaRng random_;
  Bytes group_id_;
  std::unique_ptr<Device> creator_;
  std::unique_ptr<Device> receiver_;
  std::unique_ptr<Device> joiner_;
  std::vector<KeyPackage> fresh_;
  KeyPackage joiner_kp_;
  Welcome welcome_;
};

Setup& setup(std::uint32_t leaves) {
  static std::map<std::uint32_t, std::unique_ptr<Setup>> setups;
  auto& s = setups[leaves];
  if (!s) s = std::make_unique<Setup>(leaves);
  return *s;
}

void commit_add(benchmark::State& state) {
  Setup& s = setup(static_cast<std::uint32_t>(state.range(0)));
  Group g = s.creator();
  std::size_t i = 0;
  for (auto _ : state) {
    CommitOptions options;
    options.adds = {s.fresh(i++)};
    benchmark::DoNotOptimize(g.commit(options, s.creator_key(), s.random()));
    g.clear_pending_commit();
  }
}

void commit_remove(benchmark::State& state) {
  Setup& s = setup(static_cast<std::uint32_t>(state.range(0)));
  Group g = s.creator();
  for (auto _ : state) {
    CommitOptions options;
    options.removes = {LeafIndex{3}};  // a member nobody follows
    benchmark::DoNotOptimize(g.commit(options, s.creator_key(), s.random()));
    g.clear_pending_commit();
  }
}

void join_from_welcome(benchmark::State& state) {
  Setup& s = setup(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    MemoryStore store = s.joiner_store();
    state.ResumeTiming();
    benchmark::DoNotOptimize(Group::join(store, stage_welcome(store, s.welcome(), {})));
  }
}

void encrypt_1k(benchmark::State& state) {
  Setup& s = setup(static_cast<std::uint32_t>(state.range(0)));
  MemoryStore store = s.creator_store();
  Group g = Group::load(store, s.group_id());
  const Bytes text(1024, 0x61);
  for (auto _ : state) benchmark::DoNotOptimize(g.encrypt(text, s.creator_key(), s.random()));
}

void decrypt_1k(benchmark::State& state) {
  Setup& s = setup(static_cast<std::uint32_t>(state.range(0)));
  MemoryStore sender_store = s.creator_store();
  MemoryStore receiver_store = s.receiver_store();
  Group sender = Group::load(sender_store, s.group_id());
  Group receiver = Group::load(receiver_store, s.group_id());
  const Bytes text(1024, 0x61);
  for (auto _ : state) {
    state.PauseTiming();
    const MLSMessage m = sender.encrypt(text, s.creator_key(), s.random());
    state.ResumeTiming();
    benchmark::DoNotOptimize(receiver.process(m));
  }
}

}  // namespace

BENCHMARK(commit_add)->Arg(8)->Arg(64)->Arg(250)->Unit(benchmark::kMillisecond);
BENCHMARK(commit_remove)->Arg(8)->Arg(64)->Arg(250)->Unit(benchmark::kMillisecond);
BENCHMARK(join_from_welcome)->Arg(8)->Arg(64)->Arg(250)->Unit(benchmark::kMillisecond);
BENCHMARK(encrypt_1k)->Arg(8)->Arg(64)->Arg(250)->Unit(benchmark::kMicrosecond);
BENCHMARK(decrypt_1k)->Arg(8)->Arg(64)->Arg(250)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
