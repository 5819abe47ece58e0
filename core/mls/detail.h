// Internals shared by the files of the MLS group layer (core/mls_*.cpp); no other module
// includes this. It holds the context's inner parts and the helpers that turn the library's
// failures into the layer's error texts. Same thread rules as core/mls.h.
#pragma once

#include <string>
#include <string_view>

#include "core/mls/mls.h"
#include "crypto/chacha_rng.h"
#include "mls/group.h"
#include "mls/past_epoch.h"

namespace corvane::mls::detail {

// The library's view of an `MlsStore`: every access takes the store's lock for that access.
class StoreAdapter final : public ::mls::Store {
 public:
  explicit StoreAdapter(MlsStore& store) : store_(&store) {}
  std::optional<::mls::Bytes> get(std::span<const std::uint8_t> key) const override {
    return store_->get(key);
  }
  void put(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) override {
    store_->put(key, value);
  }
  void erase(std::span<const std::uint8_t> key) override { store_->erase(key); }
  bool contains(std::span<const std::uint8_t> key) const override { return store_->contains(key); }

 private:
  MlsStore* store_;
};

}  // namespace corvane::mls::detail

namespace corvane::mls {

struct MlsContext::Impl {
  std::string identity_id;
  Bytes device_key;
  Bytes credential_identity;
  crypto::Secret signer;
  ::mls::Credential credential;
  crypto::ChaChaRng random;
  MlsStore store;
  detail::StoreAdapter adapter{store};

  explicit Impl(std::span<const std::uint8_t, 32> seed) : random(seed) {}
};

}  // namespace corvane::mls

namespace corvane::mls::detail {

// Runs `f`; a library failure (any std::exception that isn't an `Error`) becomes the composed
// error `prefix` followed by the library's text. An `Error` passes through unchanged.
template <class F>
decltype(auto) wrapped(std::string_view prefix, F&& f) {
  try {
    return f();
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error::composed(std::string(prefix) + e.what());
  }
}

// The sender ratchets of every group: a message may be 1000 generations ahead of the next one
// expected, and a late one 5 behind the newest one received.
inline constexpr ::mls::SenderRatchetConfig sender_ratchet{5, 1000};
// No epoch keeps a resumption key: this program uses no pre-shared keys.
inline constexpr std::size_t kept_resumption_psks = 0;

// The last epoch a group may reach here: every epoch is kept in JSON files and messages,
// whose integers stop at 2^53 - 1.
inline constexpr std::uint64_t last_epoch = static_cast<std::uint64_t>(json::max_int);

// A commit can overtake an application message on its way through the hub; the receiving keys
// of the last three epochs stay for ten minutes after the commit that ended each, by the
// corrected clock, so that such a message is still read.
inline constexpr std::uint64_t kept_past_epochs = 3;
inline constexpr std::uint64_t past_epoch_seconds = 600;
::mls::PastEpochs past_epochs();

const ::mls::CipherSuite& suite();
// A fresh generator seeded from the operating system (a failing source is a defect).
std::unique_ptr<crypto::ChaChaRng> os_seeded_rng();

::mls::Group load_group(MlsContext& ctx, std::span<const std::uint8_t> group_id);
std::optional<MemberIdentity> member_identity(const ::mls::Group& group, ::mls::LeafIndex leaf);
MemberIdentity sender_identity(const std::vector<::mls::Member>& members, ::mls::LeafIndex leaf);
// The credential reads and names the leaf's signature key.
MemberIdentity member_key_check(const ::mls::Credential& credential,
                                const ::mls::SignaturePublicKey& signature_key);
std::vector<MemberIdentity> lenient_members(const std::vector<::mls::Member>& members);
HubKey hub_key(const ::mls::Group& group);
std::vector<::mls::Extension> wrap_group_extension(const GroupExtension& ext);
GroupExtension extension_of(const std::vector<::mls::Extension>& extensions);
// Refuses any group-context extension beyond the group extension and its required
// capabilities.
void check_extension_whitelist(const std::vector<::mls::Extension>& extensions);
::mls::Lifetime default_lifetime();

}  // namespace corvane::mls::detail
