// A member of a small real group processes whatever MLSMessage it is given. At start-up three
// devices from a fixed seed make a group (device 0 adds 1 and 2 with a path, then device 2
// commits a path of its own), so the member's epoch is the same on every run and messages made
// for it once (the corpus) pass its checks. Each input starts from a copy of device 1's store:
// the message must either be refused with the library's error or be taken (an application
// message, a cached proposal, a commit that is then merged and the new epoch used); anything
// else is a fault.
//
// The first input byte picks the form of the rest:
//   even: an encoded MLSMessage, taken as it is;
//   odd:  an encoded AuthenticatedContent, which the fuzzer signs again with device 0's key and
//         sends as a PublicMessage with the epoch's membership tag, as a member of the group
//         could. Mutated proposals, commits and paths then reach the member's checks instead
//         of stopping at the signature.
//
// Making the corpus: run with FUZZ_MLS_MEMBER_SEEDS=<directory>; it writes messages from
// device 0 for that epoch (application data, a Remove proposal, a commit with a path as a
// PublicMessage, a Remove commit as a PrivateMessage; the public ones in both forms) and stops.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>

#include "lib/mls/src/group_state.h"
#include "tests/fuzz/fuzz_mls_world.h"

using namespace fuzz_mls;

namespace {

struct World {
  crypto::ChaChaRng random = seeded(0x61);
  Device a{random};
  Device b{random};
  Device c{random};

  World() {
    create_group(a, random);
    Group ga = Group::load(a.store, group_id());
    CommitOptions add;
    add.adds = {b.key_package(random), c.key_package(random)};
    add.check_credential = key_bound;
    add.force_path = true;
    const CommitResult made = ga.commit(add, a.signature_key, random);
    ga.merge_pending_commit();
    join(b, *made.welcome);
    join(c, *made.welcome);

    Group gc = Group::load(c.store, group_id());
    CommitOptions update;
    update.force_path = true;
    update.check_credential = key_bound;
    const CommitResult path = gc.commit(update, c.signature_key, random);
    gc.merge_pending_commit();
    for (Device* d : {&a, &b}) {
      Group g = Group::load(d->store, group_id());
      auto received = g.process(path.commit, checked_by(key_bound));
      g.merge(std::get<StagedCommit>(std::move(received)));
    }
  }
};

World& world() {
  static World w;
  return w;
}

// What a member needs to send a PublicMessage in the member's epoch.
struct Epoch {
  GroupContext context;
  Secret membership_key;
};

const Epoch& epoch() {
  static const Epoch e = [] {
    const auto record = detail::read_record(world().b.store, detail::state_key(group_id()));
    if (!record) std::abort();
    const detail::GroupState state = detail::decode_state(record->view());
    return Epoch{state.context, state.membership_key};
  }();
  return e;
}

// The content signed by device 0 as a PublicMessage; nothing when this content can't be sent
// as one (application data, a sender type that may not send it).
std::optional<MLSMessage> signed_by_a(std::span<const std::uint8_t> data) {
  AuthenticatedContent content = decode_authenticated_content(data);
  const Bytes tag = content.auth.confirmation_tag.value_or(Bytes{});
  AuthenticatedContent resigned =
      sign_content(xwing(), WireFormat::public_message, std::move(content.content),
                   world().a.signature_key, &epoch().context);
  if (resigned.content.content_type == ContentType::commit) resigned.auth.confirmation_tag = tag;
  MLSMessage m;
  m.wire_format = WireFormat::public_message;
  try {
    m.body = encode_public_message(
        protect_public(xwing(), resigned, epoch().membership_key, epoch().context));
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  return m;
}

void write_seeds(const std::string& dir) {
  World& w = world();
  crypto::ChaChaRng random = seeded(0x62);
  const auto from_a = [&](const std::string& name, auto make) {
    MemoryStore copy = w.a.store;
    Group g = Group::load(copy, group_id());
    const MLSMessage m = make(g);
    Bytes raw{0};
    const Bytes encoded = encode_mls_message(m);
    raw.insert(raw.end(), encoded.begin(), encoded.end());
    write_seed(dir + "/" + name, raw);
    if (m.wire_format != WireFormat::public_message) return;
    const PublicMessage pm = decode_public_message(m.body);
    Bytes content{1};
    const Bytes encoded_content = encode_authenticated_content(
        AuthenticatedContent{WireFormat::public_message, pm.content, pm.auth});
    content.insert(content.end(), encoded_content.begin(), encoded_content.end());
    write_seed(dir + "/" + name + "_content", content);
  };
  from_a("application", [&](Group& g) {
    return g.encrypt(Bytes{'h', 'e', 'l', 'l', 'o'}, w.a.signature_key, random);
  });
  from_a("remove_proposal_public", [&](Group& g) {
    SendOptions send;
    send.wire_format = WireFormat::public_message;
    return g.propose_remove(LeafIndex{2}, w.a.signature_key, random, send);
  });
  from_a("commit_path_public", [&](Group& g) {
    CommitOptions options;
    options.force_path = true;
    options.send.wire_format = WireFormat::public_message;
    return g.commit(options, w.a.signature_key, random).commit;
  });
  from_a("commit_remove_private", [&](Group& g) {
    CommitOptions options;
    options.removes = {LeafIndex{2}};
    return g.commit(options, w.a.signature_key, random).commit;
  });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)epoch();
  if (const char* dir = seed_directory("FUZZ_MLS_MEMBER_SEEDS")) {
    write_seeds(dir);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  MemoryStore store = world().b.store;
  try {
    std::optional<MLSMessage> made;
    if (data[0] % 2 == 0)
      made = decode_mls_message(rest);
    else
      made = signed_by_a(rest);
    if (!made) return 0;
    const MLSMessage& message = *made;
    Group group = Group::load(store, group_id());
    auto received = group.process(message, checked_by(key_bound));
    if (auto* commit = std::get_if<StagedCommit>(&received)) {
      group.merge(std::move(*commit));
      if (group.active()) {
        crypto::ChaChaRng random = seeded(0x63);
        (void)group.encrypt(Bytes{'o', 'k'}, world().b.signature_key, random);
      }
    }
  } catch (const DecodeError&) {
  } catch (const ProtocolError&) {
  }
  return 0;
}
