// DTLS-SRTP (RFC 5764) for one call transport: a self-signed certificate per connection, its
// SHA-256 fingerprint for the session description, the handshake over datagrams the caller
// carries, and the SRTP keys exported from it.
//
// The transport moves no packets itself: the owner feeds it every DTLS datagram that arrived
// (`receive`), sends what it hands to `send`, and calls `on_timeout` at `timeout()` so lost
// flights are sent again. The peer's certificate is accepted only when its SHA-256 fingerprint
// is the one the peer's description named; until then no keys exist, so no media can flow.
//
// One thread at a time; `send` is called on the thread that called into the transport.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "crypto/secret.h"

namespace crypto::dtls {

using Fingerprint = std::array<std::uint8_t, 32>;

// An ECDSA P-256 key and a self-signed certificate for it, valid from a day ago for 30 days.
// Copies share the same key. Thread-safe.
class Certificate {
 public:
  // A fresh key and certificate. Throws std::runtime_error when the primitive fails.
  static Certificate generate();

  // SHA-256 of the certificate's DER form.
  const Fingerprint& fingerprint() const noexcept;

 private:
  friend class Transport;
  struct Impl;
  explicit Certificate(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

enum class Role {
  client,  // sends the first flight: the "active" side of the description
  server,  // waits for it: the "passive" side
};

// The SRTP protection profiles offered, most preferred first.
enum class SrtpProfile {
  aead_aes_128_gcm,   // SRTP_AEAD_AES_128_GCM: 16-byte key, 12-byte salt
  aes128_cm_sha1_80,  // SRTP_AES128_CM_SHA1_80: 16-byte key, 14-byte salt
};

// What RFC 5764 section 4.2 exports, already split: the client's key and salt protect what the
// client sends, the server's what the server sends.
struct SrtpKeys {
  SrtpProfile profile = SrtpProfile::aead_aes_128_gcm;
  Secret client_key;
  Secret client_salt;
  Secret server_key;
  Secret server_salt;
};

enum class State { connecting, connected, failed, closed };

// Whether a datagram on a multiplexed transport is DTLS (first byte 20 to 63, RFC 7983).
bool is_dtls(std::span<const std::uint8_t> datagram) noexcept;

class Transport {
 public:
  using Send = std::function<void(std::span<const std::uint8_t>)>;

  // Nothing is sent yet. Throws std::runtime_error when the primitive fails.
  Transport(const Certificate& own, Role role, const Fingerprint& remote, Send send);
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  ~Transport();

  // Begins the handshake: the client sends its first flight, the server only waits.
  void start();

  // One DTLS datagram from the peer. Non-DTLS input, damaged records and anything after
  // `failed` or `closed` are ignored. A certificate whose fingerprint is not `remote`, or a
  // handshake without an agreed SRTP profile, moves the transport to `failed`.
  void receive(std::span<const std::uint8_t> datagram);

  // When `on_timeout` is due next, measured on the steady clock; none while nothing waits
  // for an answer.
  std::optional<std::chrono::steady_clock::time_point> timeout() const;
  // Sends the last flight again when its time has come; a handshake that has given up after
  // its retransmissions moves to `failed`.
  void on_timeout();

  State state() const noexcept;
  // Why the transport failed, for the log; empty otherwise.
  const std::string& error() const noexcept;

  // The exported keys, once `connected`.
  const std::optional<SrtpKeys>& keys() const noexcept;

  // Sends close_notify when connected, then `closed`. A close_notify from the peer moves to
  // `closed` too.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace crypto::dtls
