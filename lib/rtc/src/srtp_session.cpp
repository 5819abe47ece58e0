/*
 * Protects outgoing RTP and RTCP packets and opens incoming ones, with one libsrtp2 session per
 * object. The constructor picks the cipher policy for the profile, joins key and salt and creates
 * the session, which the destructor frees. The four packet methods differ only in the library
 * function and the minimum size they pass to two shared helpers. These copy the packet, let the
 * library rewrite the copy in place and cut it to the size it reports. A failure to protect
 * throws, while a failure to unprotect gives an empty optional.
 */
#include "srtp_session.h"

#include <srtp2/srtp.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace rtc::detail {
namespace {

// The outcome of the one `srtp_init` call stays in a static, so once it has failed, each later
// constructor throws as well instead of trying again.
void init_library() {
  static std::once_flag once;
  static srtp_err_status_t status = srtp_err_status_ok;
  std::call_once(once, [] { status = srtp_init(); });
  if (status != srtp_err_status_ok) throw Error("srtp: init failed");
}

// The smallest packets the protect and unprotect calls may see: an RTP header, and an RTCP
// header with its sender SSRC.
constexpr std::size_t min_rtp = 12;
constexpr std::size_t min_rtcp = 8;

}  // namespace

struct SrtpSession::Impl {
  srtp_t session = nullptr;
};

SrtpSession::SrtpSession(crypto::dtls::SrtpProfile profile, std::span<const std::uint8_t> key,
                         std::span<const std::uint8_t> salt, Direction direction)
    : impl_(std::make_unique<Impl>()) {
  init_library();
  srtp_policy_t policy;
  // Fields not set below must be zero: a stray `next` pointer, for one, would be followed as a
  // further policy.
  std::memset(&policy, 0, sizeof policy);
  std::size_t salt_size = 0;
  switch (profile) {
    case crypto::dtls::SrtpProfile::aead_aes_128_gcm:
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
      salt_size = SRTP_AEAD_SALT_LEN;
      break;
    case crypto::dtls::SrtpProfile::aes128_cm_sha1_80:
      srtp_crypto_policy_set_rtp_default(&policy.rtp);
      srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
      salt_size = SRTP_SALT_LEN;
      break;
    default:
      throw Error("srtp: unknown profile");
  }
  // The policy holds a bare pointer and no length, so the library reads as many bytes as the
  // profile implies. GCM takes 16 + 12 bytes, the counter mode profile 16 + 14.
  if (key.size() != SRTP_AES_128_KEY_LEN || salt.size() != salt_size)
    throw Error("srtp: wrong key or salt length");
  // libsrtp2 takes the master key followed by the master salt.
  std::vector<unsigned char> master(key.begin(), key.end());
  master.insert(master.end(), salt.begin(), salt.end());
  policy.key = master.data();
  policy.ssrc.type = direction == Direction::inbound ? ssrc_any_inbound : ssrc_any_outbound;
  policy.window_size = 1024;
  policy.allow_repeat_tx = 0;
  const srtp_err_status_t status = srtp_create(&impl_->session, &policy);
  std::memset(master.data(), 0, master.size());
  if (status != srtp_err_status_ok) {
    impl_->session = nullptr;
    throw Error("srtp: session refused (" + std::to_string(static_cast<int>(status)) + ")");
  }
}

SrtpSession::~SrtpSession() {
  if (impl_ && impl_->session) srtp_dealloc(impl_->session);
}

namespace {

using ProtectFn = srtp_err_status_t (*)(srtp_t, void*, int*);

// The library appends its trailer in the same buffer, so the copy gets SRTP_MAX_TRAILER_LEN bytes
// of room first, and that room counts towards `max_datagram`. `size` goes in as the plain length
// and comes back as the protected one: 100 bytes of RTP under the GCM profile return as 116.
Bytes protect_with(srtp_t session, ProtectFn fn, std::span<const std::uint8_t> packet,
                   std::size_t min) {
  if (packet.size() < min || packet.size() + SRTP_MAX_TRAILER_LEN > max_datagram)
    throw Error("srtp: packet size out of range");
  Bytes out(packet.size() + SRTP_MAX_TRAILER_LEN);
  std::memcpy(out.data(), packet.data(), packet.size());
  int size = static_cast<int>(packet.size());
  if (fn(session, out.data(), &size) != srtp_err_status_ok) throw Error("srtp: protect failed");
  if (size < 0 || static_cast<std::size_t>(size) > out.size()) throw Error("srtp: protect failed");
  out.resize(static_cast<std::size_t>(size));
  return out;
}

// Needs no extra room, since removing the trailer only shortens the packet. The caller's datagram
// stays as received, because the library decrypts the copy.
std::optional<Bytes> unprotect_with(srtp_t session, ProtectFn fn,
                                    std::span<const std::uint8_t> packet, std::size_t min) {
  if (packet.size() < min || packet.size() > max_datagram) return std::nullopt;
  Bytes out(packet.begin(), packet.end());
  int size = static_cast<int>(out.size());
  if (fn(session, out.data(), &size) != srtp_err_status_ok) return std::nullopt;
  if (size < 0 || static_cast<std::size_t>(size) > out.size()) return std::nullopt;
  out.resize(static_cast<std::size_t>(size));
  return out;
}

}  // namespace

Bytes SrtpSession::protect_rtp(std::span<const std::uint8_t> packet) {
  return protect_with(impl_->session, srtp_protect, packet, min_rtp);
}

Bytes SrtpSession::protect_rtcp(std::span<const std::uint8_t> packet) {
  return protect_with(impl_->session, srtp_protect_rtcp, packet, min_rtcp);
}

std::optional<Bytes> SrtpSession::unprotect_rtp(std::span<const std::uint8_t> packet) {
  return unprotect_with(impl_->session, srtp_unprotect, packet, min_rtp);
}

std::optional<Bytes> SrtpSession::unprotect_rtcp(std::span<const std::uint8_t> packet) {
  return unprotect_with(impl_->session, srtp_unprotect_rtcp, packet, min_rtcp);
}

}  // namespace rtc::detail
