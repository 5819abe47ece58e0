// The stored form of a group: store keys and the encodings of epoch state, pending commits,
// cached proposals, own-commit digests and kept key packages. These are formats of this
// library, not of RFC 9420. Records that hold secrets are built straight into a Secret, as a
// list of opaque<V> fields, so no copy of a key is left in freed memory.
#include <initializer_list>
#include <string_view>

#include "group_state.h"

namespace mls::detail {
namespace {

constexpr std::uint8_t state_format = 1;

std::span<const std::uint8_t> text(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// "mls/<kind>" and the id, both length-prefixed so that no two keys can run together.
Bytes key(std::string_view kind, std::span<const std::uint8_t> id) {
  Writer w;
  w.opaque(text(kind));
  w.opaque(id);
  return w.take();
}

std::size_t varint_size(std::size_t n) { return n < 64 ? 1 : n < 16384 ? 2 : 4; }

// opaque<V> fields concatenated into one Secret.
Secret pack(std::span<const std::span<const std::uint8_t>> fields) {
  std::size_t size = 0;
  for (const auto& f : fields) {
    if (f.size() > max_vector_length) throw std::length_error("mls: stored field too long");
    size += varint_size(f.size()) + f.size();
  }
  Secret out(size);
  std::uint8_t* p = out.data();
  for (const auto& f : fields) {
    const std::size_t n = f.size();
    if (n < 64) {
      *p++ = static_cast<std::uint8_t>(n);
    } else if (n < 16384) {
      *p++ = static_cast<std::uint8_t>(0x40 | (n >> 8));
      *p++ = static_cast<std::uint8_t>(n);
    } else {
      *p++ = static_cast<std::uint8_t>(0x80 | (n >> 24));
      *p++ = static_cast<std::uint8_t>(n >> 16);
      *p++ = static_cast<std::uint8_t>(n >> 8);
      *p++ = static_cast<std::uint8_t>(n);
    }
    std::copy(f.begin(), f.end(), p);
    p += n;
  }
  return out;
}

Secret pack(std::initializer_list<std::span<const std::uint8_t>> fields) {
  return pack(std::span<const std::span<const std::uint8_t>>(fields.begin(), fields.size()));
}

// Reads back the fields of `pack` without copying them into plain buffers.
class Unpacker {
 public:
  explicit Unpacker(std::span<const std::uint8_t> data) : r_(data) {}
  std::span<const std::uint8_t> next() { return r_.vector().rest(); }
  Secret secret() { return Secret(next()); }
  bool empty() const { return r_.empty(); }
  void finish() const { r_.finish(); }

 private:
  Reader r_;
};

}  // namespace

Bytes state_key(std::span<const std::uint8_t> id) { return key("mls/group", id); }
Bytes secret_tree_key(std::span<const std::uint8_t> id) { return key("mls/secret-tree", id); }
Bytes proposals_key(std::span<const std::uint8_t> id) { return key("mls/proposals", id); }
Bytes pending_commit_key(std::span<const std::uint8_t> id) { return key("mls/pending-commit", id); }
Bytes pending_digest_key(std::span<const std::uint8_t> id) { return key("mls/pending-digest", id); }
Bytes own_commits_key(std::span<const std::uint8_t> id) { return key("mls/own-commits", id); }
Bytes past_epochs_key(std::span<const std::uint8_t> id) { return key("mls/past-epochs", id); }
Bytes key_package_key(std::span<const std::uint8_t> ref) { return key("mls/key-package", ref); }

std::optional<Secret> read_record(const Store& store, std::span<const std::uint8_t> key) {
  auto value = store.get(key);
  if (!value) return std::nullopt;
  Secret out(*value);
  crypto::wipe(value->data(), value->size());
  return out;
}

Secret encode_state(const GroupState& s) {
  Writer w;
  w.u8(state_format);
  w.boolean(s.active);
  w.u32(s.own_leaf.value);
  write_group_context(w, s.context);
  w.opaque(s.interim_transcript_hash);
  write_ratchet_tree(w, s.tree);
  const Secret keys = s.keys ? s.keys->encode() : Secret();
  std::vector<Bytes> epochs;
  std::vector<std::span<const std::uint8_t>> fields;
  for (const auto& r : s.resumption_psks) {
    Writer e;
    e.u64(r.epoch);
    epochs.push_back(e.take());
  }
  for (std::size_t i = 0; i < epochs.size(); ++i) {
    fields.push_back(epochs[i]);
    fields.push_back(s.resumption_psks[i].secret.view());
  }
  const Secret resumption = pack(fields);
  return pack({w.bytes(), s.sender_data_secret.view(), s.exporter_secret.view(),
               s.membership_key.view(), s.epoch_authenticator.view(), s.init_secret.view(),
               resumption.view(), keys.view()});
}

GroupState decode_state(std::span<const std::uint8_t> data) {
  Unpacker u(data);
  GroupState s;
  Reader r(u.next());
  if (r.u8() != state_format) throw DecodeError("mls: stored group of an unknown format");
  s.active = r.boolean();
  s.own_leaf = LeafIndex{r.u32()};
  s.context = read_group_context(r);
  s.interim_transcript_hash = r.opaque();
  s.tree = read_ratchet_tree(r);
  r.finish();
  s.sender_data_secret = u.secret();
  s.exporter_secret = u.secret();
  s.membership_key = u.secret();
  s.epoch_authenticator = u.secret();
  s.init_secret = u.secret();
  {
    Unpacker list(u.next());
    while (!list.empty()) {
      Reader epoch(list.next());
      GroupState::ResumptionSecret r;
      r.epoch = epoch.u64();
      epoch.finish();
      r.secret = list.secret();
      s.resumption_psks.push_back(std::move(r));
    }
  }
  const auto keys = u.next();
  if (!keys.empty()) s.keys = TreeKemPrivate::decode(keys);
  u.finish();
  if (!CipherSuite::supported(s.context.cipher_suite))
    throw DecodeError("mls: stored group of a suite this library doesn't offer");
  // An active member sits at a non-blank leaf of its tree and holds that leaf's keys; the
  // group steps rely on both without looking again.
  if (s.active && (s.own_leaf.value >= s.tree.leaf_count() || !s.tree.leaf_node(s.own_leaf) ||
                   !s.keys || s.keys->leaf() != s.own_leaf))
    throw DecodeError("mls: stored group whose own leaf doesn't fit its tree");
  return s;
}

Secret encode_next_epoch(const NextEpoch& next) {
  const Secret state = encode_state(next.state);
  return pack({next.message_digest, state.view(), next.encryption_secret.view()});
}

NextEpoch decode_next_epoch(std::span<const std::uint8_t> data) {
  Unpacker u(data);
  NextEpoch next;
  const auto digest = u.next();
  next.message_digest.assign(digest.begin(), digest.end());
  next.state = decode_state(u.next());
  next.encryption_secret = u.secret();
  u.finish();
  return next;
}

std::vector<StoredProposal> load_proposals(const Store& store, std::span<const std::uint8_t> id) {
  std::vector<StoredProposal> out;
  const auto value = store.get(proposals_key(id));
  if (!value) return out;
  Reader r(*value);
  r.each([&](Reader& e) {
    StoredProposal p;
    p.cached.ref = e.opaque();
    p.cached.sender = LeafIndex{e.u32()};
    p.cached.proposal = decode_proposal(e.opaque());
    p.message_digest = e.opaque();
    out.push_back(std::move(p));
  });
  r.finish();
  return out;
}

void save_proposals(Store& store, std::span<const std::uint8_t> id,
                    const std::vector<StoredProposal>& proposals) {
  if (proposals.empty()) {
    store.erase(proposals_key(id));
    return;
  }
  Writer w;
  w.vector([&](Writer& list) {
    for (const auto& p : proposals) {
      list.opaque(p.cached.ref);
      list.u32(p.cached.sender.value);
      list.opaque(encode_proposal(p.cached.proposal));
      list.opaque(p.message_digest);
    }
  });
  store.put(proposals_key(id), w.bytes());
}

std::vector<OwnCommitRecord> load_own_commits(const Store& store,
                                              std::span<const std::uint8_t> id) {
  std::vector<OwnCommitRecord> out;
  const auto value = store.get(own_commits_key(id));
  if (!value) return out;
  Reader r(*value);
  r.each([&](Reader& e) {
    OwnCommitRecord record;
    record.epoch = e.u64();
    record.digest = e.opaque();
    out.push_back(std::move(record));
  });
  r.finish();
  return out;
}

void save_own_commits(Store& store, std::span<const std::uint8_t> id,
                      const std::vector<OwnCommitRecord>& records) {
  if (records.empty()) {
    store.erase(own_commits_key(id));
    return;
  }
  Writer w;
  w.vector([&](Writer& list) {
    for (const auto& record : records) {
      list.u64(record.epoch);
      list.opaque(record.digest);
    }
  });
  store.put(own_commits_key(id), w.bytes());
}

// Each past epoch is pack({header, sender_data_secret, secret_tree}), the header holding
// ended, the GroupContext and the members; the list is a pack of those.
std::vector<PastEpoch> load_past_epochs(const Store& store, std::span<const std::uint8_t> id) {
  std::vector<PastEpoch> out;
  const auto record = read_record(store, past_epochs_key(id));
  if (!record) return out;
  Unpacker list(record->view());
  while (!list.empty()) {
    Unpacker u(list.next());
    PastEpoch past;
    Reader r(u.next());
    past.ended = r.u64();
    past.context = read_group_context(r);
    r.each([&](Reader& e) {
      Member m;
      m.leaf = LeafIndex{e.u32()};
      m.credential = read_credential(e);
      m.signature_key = read_signature_public_key(e);
      past.members.push_back(std::move(m));
    });
    r.finish();
    past.sender_data_secret = u.secret();
    past.secret_tree = u.secret();
    u.finish();
    if (!out.empty() && past.context.epoch <= out.back().context.epoch)
      throw DecodeError("mls: stored past epochs out of order");
    out.push_back(std::move(past));
  }
  return out;
}

void save_past_epochs(Store& store, std::span<const std::uint8_t> id,
                      const std::vector<PastEpoch>& epochs) {
  if (epochs.empty()) {
    store.erase(past_epochs_key(id));
    return;
  }
  std::vector<Secret> entries;
  for (const auto& past : epochs) {
    Writer w;
    w.u64(past.ended);
    write_group_context(w, past.context);
    w.vector([&](Writer& list) {
      for (const auto& m : past.members) {
        list.u32(m.leaf.value);
        write_credential(list, m.credential);
        write_signature_public_key(list, m.signature_key);
      }
    });
    entries.push_back(pack({w.bytes(), past.sender_data_secret.view(), past.secret_tree.view()}));
  }
  std::vector<std::span<const std::uint8_t>> fields;
  for (const auto& e : entries) fields.push_back(e.view());
  store.put(past_epochs_key(id), pack(fields).view());
}

bool still_kept(const PastEpoch& past, std::uint64_t current, const PastEpochs& kept) {
  const std::uint64_t epoch = past.context.epoch;
  if (epoch >= current || current - epoch > kept.epochs) return false;
  // A clock that went back keeps an epoch no longer than its count allows.
  return kept.now < past.ended || kept.now - past.ended < kept.lifetime;
}

bool last_resort(const KeyPackage& key_package) {
  return find_extension(key_package.extensions, ext_last_resort) != nullptr;
}

std::optional<KeptKeyPackage> load_key_package(const Store& store,
                                               std::span<const std::uint8_t> ref) {
  const auto record = read_record(store, key_package_key(ref));
  if (!record) return std::nullopt;
  Unpacker u(record->view());
  KeptKeyPackage kept;
  kept.key_package = decode_key_package(u.next());
  kept.init_private_key = u.secret();
  kept.encryption_private_key = u.secret();
  u.finish();
  return kept;
}

}  // namespace mls::detail

namespace mls {

void keep_key_package(Store& store, const KeyPackageBundle& bundle) {
  const auto& suite = CipherSuite::get(bundle.key_package.cipher_suite);
  const Bytes encoded = encode_key_package(bundle.key_package);
  const Secret record =
      detail::pack({encoded, bundle.init_private_key.view(), bundle.encryption_private_key.view()});
  store.put(detail::key_package_key(bundle.key_package.ref(suite)), record.view());
}

bool has_key_package(const Store& store, std::span<const std::uint8_t> ref) {
  return store.contains(detail::key_package_key(ref));
}

void forget_key_package(Store& store, std::span<const std::uint8_t> ref) {
  store.erase(detail::key_package_key(ref));
}

}  // namespace mls
