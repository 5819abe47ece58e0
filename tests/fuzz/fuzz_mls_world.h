// A small MLS world for the group fuzzers, built the same way on every run: devices whose keys
// come from a ChaCha generator under a fixed seed, so that a joiner's key package and a
// member's epoch are the same each time and a corpus file made once (a Welcome for that key
// package, a message for that epoch) stays meaningful. Everything here is single-threaded and
// lives for the whole fuzzing run.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "mls/group.h"

namespace fuzz_mls {

using namespace mls;

inline const CipherSuite& xwing() { return CipherSuite::get(suite_xwing); }

inline crypto::ChaChaRng seeded(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return crypto::ChaChaRng(seed);
}

inline Capabilities capabilities() {
  Capabilities caps;
  caps.versions = {protocol_version_mls10};
  caps.cipher_suites = {suite_xwing};
  caps.credentials = {credential_basic};
  return caps;
}

// The Authentication Service of the fuzzers: a credential names its own signature key.
inline void key_bound(const Credential& credential, const SignaturePublicKey& key) {
  if (credential.identity != key.data) throw ProtocolError("credential doesn't name its key");
}

// Processing options that check credentials with `check` and keep every other setting.
inline ProcessOptions checked_by(CredentialCheck check) {
  ProcessOptions options;
  options.check_credential = std::move(check);
  return options;
}

struct Device {
  Secret signature_key;
  Credential credential;
  MemoryStore store;

  explicit Device(RandomSource& random) {
    KeyPair pair = xwing().signature_key_pair(random);
    signature_key = std::move(pair.private_key);
    credential = Credential::basic(pair.public_key);
  }

  KeyPackageBundle key_package_bundle(RandomSource& random) {
    KeyPackageBundle bundle = create_key_package(xwing(), credential, signature_key, capabilities(),
                                                 {0, ~std::uint64_t{0}}, {}, {}, random);
    keep_key_package(store, bundle);
    return bundle;
  }
  KeyPackage key_package(RandomSource& random) { return key_package_bundle(random).key_package; }
};

inline const Bytes& group_id() {
  static const Bytes id{'f', 'u', 'z', 'z', ' ', 'g', 'r', 'o', 'u', 'p'};
  return id;
}

inline void create_group(Device& creator, RandomSource& random) {
  NewGroup g;
  g.group_id = group_id();
  g.cipher_suite = suite_xwing;
  g.credential = creator.credential;
  g.capabilities = capabilities();
  g.lifetime = {0, ~std::uint64_t{0}};
  Group::create(creator.store, g, creator.signature_key, random);
}

inline void join(Device& joiner, const Welcome& welcome) {
  JoinOptions options;
  options.check_credential = key_bound;
  Group::join(joiner.store, stage_welcome(joiner.store, welcome, options));
}

// When the environment names a directory in `variable`, the fuzzer writes its seed files there
// at start-up (how the committed corpus was made) and stops.
inline const char* seed_directory(const char* variable) { return std::getenv(variable); }

inline void write_seed(const std::string& path, const Bytes& data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size()) std::abort();
  std::fclose(f);
}

}  // namespace fuzz_mls
