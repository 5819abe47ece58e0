// A joiner stages whatever Welcome it is given. At start-up one device makes its key package
// from a fixed seed and keeps its private keys in a store, so a Welcome made for that package
// once (the corpus) decrypts on every run and the fuzzer reaches the GroupInfo, the tree and
// the joiner's checks. Each input starts from a copy of that store. Staging must either refuse
// with the library's error (DecodeError, ProtocolError, WelcomeNotForUs) or give a group the
// joiner can then join and use; anything else is a fault.
//
// Making the corpus: run with FUZZ_MLS_WELCOME_SEEDS=<directory>; it writes Welcomes for that
// key package (a two-member group, and a four-member one whose committer sent a path) and
// stops.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "tests/fuzz/fuzz_mls_world.h"

using namespace fuzz_mls;

namespace {

struct Joiner {
  crypto::ChaChaRng random = seeded(0x51);
  Device device{random};
  KeyPackage key_package = device.key_package(random);
};

Joiner& joiner() {
  static Joiner j;
  return j;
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
    write_seed(dir + "/two_members",
               encode_welcome(*g.commit(add, creator.signature_key, random).welcome));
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
  write_seed(dir + "/four_members_with_path",
             encode_welcome(*g.commit(add, creator.signature_key, random).welcome));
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
  MemoryStore store = joiner().device.store;
  try {
    const Welcome welcome = decode_welcome(std::span<const std::uint8_t>(data, size));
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
