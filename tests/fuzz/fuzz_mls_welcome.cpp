// A joiner stages whatever Welcome it is given. At start-up one device makes its key package
// from a fixed seed and keeps its private keys in a store, so a Welcome made for that package
// once (the corpus) decrypts on every run. Each input starts from a copy of that store.
// Staging must either refuse with the library's error (DecodeError, ProtocolError,
// WelcomeNotForUs) or give a group the joiner can then join and use; anything else is a fault.
//
// The first input byte picks the form of the rest:
//   even: an encoded Welcome, taken as it is;
//   odd:  a 32-byte joiner secret, then an encoded GroupInfo, which the fuzzer seals into a
//         Welcome for the key package itself, as a sender holding that package could. Mutations
//         of the GroupInfo's tree, signer and context then reach the joiner's checks instead of
//         stopping at the AEAD.
//
// Making the corpus: run with FUZZ_MLS_WELCOME_SEEDS=<directory>; it writes Welcomes for that
// key package (a two-member group, and a four-member one whose committer sent a path), in both
// forms, and stops.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "mls/key_schedule.h"
#include "tests/fuzz/fuzz_mls_world.h"

using namespace fuzz_mls;

namespace {

constexpr std::size_t joiner_secret_size = 32;

struct Joiner {
  crypto::ChaChaRng random = seeded(0x51);
  Device device{random};
  KeyPackageBundle bundle = device.key_package_bundle(random);
  const KeyPackage& key_package = bundle.key_package;
};

Joiner& joiner() {
  static Joiner j;
  return j;
}

// A Welcome to the joiner's key package holding `info`, sealed under `joiner_secret` (no
// pre-shared keys, no path secret).
Welcome seal(std::span<const std::uint8_t> joiner_secret, std::span<const std::uint8_t> info) {
  const auto& suite = xwing();
  GroupSecrets secrets;
  secrets.joiner_secret = Secret(Bytes(joiner_secret.begin(), joiner_secret.end()));
  const KeyAndNonce key =
      welcome_key_nonce(suite, welcome_secret(suite, secrets.joiner_secret, zero_secret(suite)));
  Welcome welcome;
  welcome.cipher_suite = suite_xwing;
  welcome.encrypted_group_info = suite.seal(key.key.view(), key.nonce.view(), {}, info);
  crypto::ChaChaRng random = seeded(0x54);
  welcome.secrets.push_back(
      {joiner().key_package.ref(suite),
       suite.encrypt_with_label(joiner().key_package.init_key.data, "Welcome",
                                welcome.encrypted_group_info, encode_group_secrets(secrets).view(),
                                random)});
  return welcome;
}

// The other form of a real Welcome: its joiner secret and its GroupInfo in the clear.
Bytes opened(const Welcome& welcome) {
  const auto& suite = xwing();
  const auto plain = suite.decrypt_with_label(joiner().bundle.init_private_key, "Welcome",
                                              welcome.encrypted_group_info,
                                              welcome.secrets.at(0).encrypted_group_secrets);
  if (!plain) std::abort();
  const GroupSecrets secrets = decode_group_secrets(*plain);
  // The sealed form carries no path secret: the joiner then holds only its leaf's key, which
  // staging accepts.
  if (!secrets.psks.empty() || secrets.joiner_secret.size() != joiner_secret_size) std::abort();
  const KeyAndNonce key =
      welcome_key_nonce(suite, welcome_secret(suite, secrets.joiner_secret, zero_secret(suite)));
  const auto info = suite.open(key.key.view(), key.nonce.view(), {}, welcome.encrypted_group_info);
  if (!info) std::abort();
  Bytes out{1};
  out.insert(out.end(), secrets.joiner_secret.view().begin(), secrets.joiner_secret.view().end());
  out.insert(out.end(), info->begin(), info->end());
  return out;
}

void write_welcome_seeds(const std::string& path, const Welcome& welcome) {
  Bytes raw{0};
  const Bytes encoded = encode_welcome(welcome);
  raw.insert(raw.end(), encoded.begin(), encoded.end());
  write_seed(path, raw);
  write_seed(path + "_group_info", opened(welcome));
}

void write_seeds(const std::string& dir) {
  crypto::ChaChaRng random = seeded(0x52);
  Device creator(random);
  Device second(random);
  Device third(random);

  create_group(creator, random);
  {
    // Just the creator and the joiner, no path.
    MemoryStore copy = creator.store;
    Group g = Group::load(copy, group_id());
    CommitOptions add;
    add.adds = {joiner().key_package};
    add.check_credential = key_bound;
    write_welcome_seeds(dir + "/two_members",
                        *g.commit(add, creator.signature_key, random).welcome);
  }
  // Four members with a path and an unmerged leaf: the joiner lands at leaf 3.
  Group g = Group::load(creator.store, group_id());
  CommitOptions first;
  first.adds = {second.key_package(random), third.key_package(random)};
  first.check_credential = key_bound;
  first.force_path = true;
  const CommitResult made = g.commit(first, creator.signature_key, random);
  g.merge_pending_commit();
  join(second, *made.welcome);
  CommitOptions add;
  add.adds = {joiner().key_package};
  add.check_credential = key_bound;
  add.force_path = true;
  write_welcome_seeds(dir + "/four_members_with_path",
                      *g.commit(add, creator.signature_key, random).welcome);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)joiner();
  if (const char* dir = seed_directory("FUZZ_MLS_WELCOME_SEEDS")) {
    write_seeds(dir);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  MemoryStore store = joiner().device.store;
  try {
    const Welcome welcome =
        data[0] % 2 == 0 ? decode_welcome(rest)
        : rest.size() < joiner_secret_size
            ? throw DecodeError("short input")
            : seal(rest.first(joiner_secret_size), rest.subspan(joiner_secret_size));
    JoinOptions options;
    options.check_credential = key_bound;
    StagedWelcome staged = stage_welcome(store, welcome, options);
    (void)staged.members();
    Group group = Group::join(store, std::move(staged));
    crypto::ChaChaRng random = seeded(0x53);
    (void)group.encrypt(Bytes{'h', 'i'}, joiner().device.signature_key, random);
    (void)group.export_secret("fuzz", {}, 16);
  } catch (const DecodeError&) {
  } catch (const ProtocolError&) {
  } catch (const WelcomeNotForUs&) {
  }
  return 0;
}
