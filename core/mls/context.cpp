// The MLS context, its store and "mls.json", credentials and member lookups.
#include <array>
#include <chrono>
#include <mutex>

#include "core/mls/detail.h"
#include "core/platform/clock.h"
#include "crypto/random.h"

namespace corvane::mls {

using ::mls::LeafIndex;

// ---- MlsStore -----------------------------------------------------------------------------

MlsStore::~MlsStore() {
  // Overwrites the values before their memory is released, as they can hold private group keys.
  for (auto& [key, value] : entries_) crypto::wipe(value.data(), value.size());
}

// Returns a copy made under the shared lock, so a later put or erase can't change what the caller
// holds.
std::optional<Bytes> MlsStore::get(std::span<const std::uint8_t> key) const {
  std::shared_lock lock(mutex_);
  const auto it = entries_.find(Bytes(key.begin(), key.end()));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// Inserts or overwrites under the exclusive lock.
void MlsStore::put(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) {
  std::unique_lock lock(mutex_);
  Bytes& slot = entries_[Bytes(key.begin(), key.end())];
  // The old value is wiped before the assignment because a longer one may reallocate and free the
  // old buffer with its contents intact. A new slot is empty, so nothing is wiped.
  crypto::wipe(slot.data(), slot.size());
  slot.assign(value.begin(), value.end());
}

// Erasing an absent key does nothing.
void MlsStore::erase(std::span<const std::uint8_t> key) {
  std::unique_lock lock(mutex_);
  const auto it = entries_.find(Bytes(key.begin(), key.end()));
  if (it == entries_.end()) return;
  crypto::wipe(it->second.data(), it->second.size());
  entries_.erase(it);
}

bool MlsStore::contains(std::span<const std::uint8_t> key) const {
  std::shared_lock lock(mutex_);
  return entries_.count(Bytes(key.begin(), key.end())) != 0;
}

std::map<Bytes, Bytes> MlsStore::entries() const {
  std::shared_lock lock(mutex_);
  return entries_;
}

// Swaps the whole content under one exclusive lock, so a reader sees either the old entries or the
// new ones, never a mixture.
void MlsStore::replace(std::map<Bytes, Bytes> entries) {
  std::unique_lock lock(mutex_);
  for (auto& [key, value] : entries_) crypto::wipe(value.data(), value.size());
  entries_ = std::move(entries);
}

// Writes the store as a JSON array of [key, value] pairs. entries() hands over a snapshot, so the
// lock isn't held while the text is built, and the map's key order makes equal stores give equal
// text.
std::string dump_state(const MlsStore& store) {
  json::Array out;
  for (const auto& [key, value] : store.entries())
    out.push_back(json::Array{json::JsonValue::bytes(key), json::JsonValue::bytes(value)});
  return json::to_text(json::JsonValue(std::move(out)));
}

// Reads what dump_state wrote. The new map is complete before the store is touched, so text that
// doesn't parse or isn't an array throws and leaves the old content in place.
void load_state(MlsStore& store, std::string_view text) {
  const json::JsonValue value = json::parse(text);
  const json::Array* elements = value.as_array();
  if (elements == nullptr) throw Error::literal("bad MLS state file");
  std::map<Bytes, Bytes> entries;
  for (const auto& element : *elements) {
    const json::Array* pair = element.as_array();
    // A malformed element is skipped and the rest still loads; when a key appears twice, the later
    // value wins.
    if (pair == nullptr || pair->size() != 2) continue;
    auto key = json::as_bytes((*pair)[0]);
    auto val = json::as_bytes((*pair)[1]);
    if (!key || !val) continue;
    entries[std::move(*key)] = std::move(*val);
  }
  store.replace(std::move(entries));
}

// ---- MlsContext ---------------------------------------------------------------------------

MlsContext::MlsContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Moving hands over the pointer while the Impl stays at its address, which keeps the adapter's
// pointer to the store inside it valid. The moved-from context has no Impl and its accessors must
// not be called.
MlsContext::MlsContext(MlsContext&&) noexcept = default;
MlsContext& MlsContext::operator=(MlsContext&&) noexcept = default;
MlsContext::~MlsContext() = default;
MlsStore& MlsContext::store() { return impl_->store; }
const MlsStore& MlsContext::store() const { return impl_->store; }
const std::string& MlsContext::identity_id() const { return impl_->identity_id; }
const Bytes& MlsContext::device_key() const { return impl_->device_key; }
const Bytes& MlsContext::credential_identity() const { return impl_->credential_identity; }

// Encodes the identity as the JSON array [identity_id, device_key], the form parse_credential
// takes apart again.
Bytes device_credential(std::string_view identity_id, std::span<const std::uint8_t> device_key) {
  Bytes out;
  json::write(json::JsonValue(
                  json::Array{json::JsonValue(identity_id), json::JsonValue::bytes(device_key)}),
              out);
  return out;
}

// Builds a context from the device's keys and, when given, a dump of an earlier store. A dump that
// can't be loaded throws, and no context results.
MlsContext new_context(std::string_view identity_id, const crypto::Secret& device_secret,
                       std::span<const std::uint8_t> device_public,
                       std::optional<std::string_view> stored) {
  std::array<std::uint8_t, 32> seed{};
  try {
    crypto::random_fill(seed);
  } catch (const std::exception& e) {
    defect(std::string("operating system random source: ") + e.what());
  }
  auto impl = std::make_unique<MlsContext::Impl>(seed);
  // The generator already holds its own state by now, so the seed is wiped from the stack.
  crypto::wipe(seed.data(), seed.size());
  if (stored) load_state(impl->store, *stored);
  // Identity and keys come from the arguments, not from the stored text, so the caller must pass
  // the ones that the stored groups were made with.
  impl->identity_id = std::string(identity_id);
  impl->device_key.assign(device_public.begin(), device_public.end());
  impl->signer = device_secret;
  // member_key_check compares this key with the leaf's signature key, so device_public has to be
  // the 32-byte public half of device_secret.
  impl->credential_identity = device_credential(identity_id, device_public);
  impl->credential = ::mls::Credential::basic(impl->credential_identity);
  return MlsContext(std::move(impl));
}

// ---- Credentials --------------------------------------------------------------------------

MemberIdentity parse_credential(const ::mls::Credential& credential) {
  // Other credential types are refused before their bytes are read as JSON.
  if (credential.type != ::mls::credential_basic)
    throw Error::composed("credential: expected a basic credential, got credential type " +
                          std::to_string(credential.type));
  const json::JsonValue value = json::parse(std::span<const std::uint8_t>(credential.identity));
  const json::Array* pair = value.as_array();
  if (pair == nullptr || pair->size() != 2) throw Error::literal("bad credential identity");
  const std::string* id = (*pair)[0].as_text();
  if (id == nullptr) throw Error::literal("bad credential identity");
  auto key = json::as_bytes((*pair)[1]);
  if (!key) throw Error::literal("bad credential key");
  // Only the exact key length passes, so a MemberIdentity returned from here always has a 32-byte
  // device key; 31 or 33 bytes throw.
  if (key->size() != 32) throw Error::literal("could not convert slice to array");
  return MemberIdentity{*id, std::move(*key)};
}

::mls::Capabilities leaf_capabilities() {
  ::mls::Capabilities caps;
  caps.versions = {::mls::protocol_version_mls10};
  caps.cipher_suites = {::mls::suite_xwing};
  // Must list the group extension: commit_members refuses to set it while a staying leaf lacks it.
  caps.extensions = {group_extension_type};
  caps.proposals = {};
  caps.credentials = {::mls::credential_basic};
  return caps;
}

// Creates a key package for this device, keeps its private part in the context's store and returns
// the encoded public part. The private part must still be stored when a welcome made for this
// package arrives.
Bytes new_key_package(MlsContext& ctx, bool last_resort) {
  auto& impl = ctx.impl();
  ::mls::Capabilities caps = leaf_capabilities();
  std::vector<::mls::Extension> kp_extensions;
  if (last_resort) {
    // A key package's own extensions must be listed in its leaf's capabilities.
    caps.extensions.push_back(::mls::ext_last_resort);
    // The marker itself carries no data; its presence tells others that the package may be used
    // more than once.
    kp_extensions.push_back(::mls::Extension{::mls::ext_last_resort, {}});
  }
  return detail::wrapped("key package: ", [&] {
    auto bundle =
        ::mls::create_key_package(detail::suite(), impl.credential, impl.signer, caps,
                                  detail::default_lifetime(), {}, kp_extensions, impl.random);
    ::mls::keep_key_package(impl.adapter, bundle);
    return ::mls::encode_key_package(bundle.key_package);
  });
}

// ---- Lookups ------------------------------------------------------------------------------

namespace detail {

const ::mls::CipherSuite& suite() { return ::mls::CipherSuite::get(::mls::suite_xwing); }

// Gives a generator independent of the context's own one, so using it doesn't advance that one's
// state.
std::unique_ptr<crypto::ChaChaRng> os_seeded_rng() {
  std::array<std::uint8_t, 32> seed{};
  try {
    crypto::random_fill(seed);
  } catch (const std::exception& e) {
    defect(std::string("operating system random source: ") + e.what());
  }
  auto rng = std::make_unique<crypto::ChaChaRng>(seed);
  crypto::wipe(seed.data(), seed.size());
  return rng;
}

::mls::PastEpochs past_epochs() {
  // The order matters: number of epochs, seconds, then the current time. With 3 and 600, an epoch
  // goes when three newer ones are kept or its ten minutes are over.
  return {kept_past_epochs, past_epoch_seconds, platform::now()};
}

::mls::Lifetime default_lifetime() {
  const auto now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  // The window opens an hour early so that a peer whose clock runs somewhat behind still accepts
  // it, and closes 84 days ahead (7,257,600 / 86,400). A system clock reading of 10,000,000 gives
  // 9,996,400 to 17,257,600.
  return ::mls::Lifetime{now - 3600, now + 7'257'600};
}

::mls::Group load_group(MlsContext& ctx, std::span<const std::uint8_t> group_id) {
  // Loads the group from the store on each call. The specific handlers come before the general
  // one, so an unknown group gets its own text and an Error keeps its message without the prefix.
  try {
    return ::mls::Group::load(ctx.impl().adapter, group_id);
  } catch (const ::mls::UnknownGroup&) {
    throw Error::literal("unknown group");
  } catch (const Error& e) {
    throw;
  } catch (const std::exception& e) {
    throw Error::composed(std::string("load group: ") + e.what());
  }
}

// Answers nullopt when the library's lookup throws, when the leaf has no member, or when the
// credential is unreadable. It doesn't compare the signature key, unlike sender_identity.
std::optional<MemberIdentity> member_identity(const ::mls::Group& group, LeafIndex leaf) {
  std::optional<::mls::Member> member;
  try {
    member = group.member(leaf);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!member) return std::nullopt;
  try {
    return parse_credential(member->credential);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Ties the claimed identity to the key that signs for the leaf, so a leaf can't name a device key
// other than its own.
MemberIdentity member_key_check(const ::mls::Credential& credential,
                                const ::mls::SignaturePublicKey& signature_key) {
  MemberIdentity id = parse_credential(credential);
  if (signature_key.data.size() != 32 || signature_key.data != id.device_key)
    throw Error::literal("credential device key doesn't match the leaf's signature key");
  return id;
}

// The strict lookup: a missing leaf, an unreadable credential or a key mismatch throws, so a
// message is never attributed to an unchecked sender.
MemberIdentity sender_identity(const std::vector<::mls::Member>& members, LeafIndex leaf) {
  for (const auto& m : members)
    if (m.leaf == leaf) return member_key_check(m.credential, m.signature_key);
  throw Error::literal("sender isn't in the group");
}

// The result may be shorter than the input, so a position in it is not a leaf index. With three
// members and the second unreadable, the third ends up at position 1.
std::vector<MemberIdentity> lenient_members(const std::vector<::mls::Member>& members) {
  std::vector<MemberIdentity> out;
  for (const auto& m : members) {
    try {
      out.push_back(parse_credential(m.credential));
    } catch (const Error&) {
      // An unreadable credential is left out of a lenient listing.
    }
  }
  return out;
}

}  // namespace detail

std::uint64_t group_epoch(MlsContext& ctx, std::span<const std::uint8_t> group_id) {
  return detail::load_group(ctx, group_id).epoch();
}

std::vector<MemberIdentity> group_members(MlsContext& ctx, std::span<const std::uint8_t> group_id) {
  // The loaded group is a temporary that lives until the full expression ends, long enough for the
  // members to be read from it.
  return detail::lenient_members(detail::load_group(ctx, group_id).members());
}

}  // namespace corvane::mls
