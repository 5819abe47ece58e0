#include "crypto/dtls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace crypto::dtls {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct MethodFree {
  void operator()(BIO_METHOD* m) const { BIO_meth_free(m); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Ctx = std::unique_ptr<SSL_CTX, CtxFree>;
using Ssl = std::unique_ptr<SSL, SslFree>;

constexpr long validity_seconds = 30L * 24 * 60 * 60;
constexpr long one_day_seconds = 24L * 60 * 60;
// Leaves room below the usual path MTU for the UDP, IP and TURN headers around a record.
constexpr long link_mtu = 1200;
constexpr char srtp_profiles[] = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";
constexpr char exporter_label[] = "EXTRACTOR-dtls_srtp";
constexpr char mismatch_error[] = "dtls: the peer's certificate doesn't match its fingerprint";

bool fingerprint_of(X509* cert, Fingerprint& out) {
  unsigned int len = 0;
  return X509_digest(cert, EVP_sha256(), out.data(), &len) == 1 && len == out.size();
}

// The newest reason OpenSSL queued for a failure, for the log.
std::string openssl_reason() {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : "";
}

}  // namespace

struct Certificate::Impl {
  Pkey key;
  X509Ptr cert;
  Fingerprint fingerprint{};
};

Certificate::Certificate(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

Certificate Certificate::generate() {
  auto impl = std::make_shared<Impl>();
  impl->key.reset(EVP_EC_gen("P-256"));
  impl->cert.reset(X509_new());
  X509* x = impl->cert.get();
  if (!impl->key || x == nullptr) throw std::runtime_error("dtls: cannot generate the key");

  // A random positive serial, so two certificates of this program never share one.
  std::uint8_t serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1)
    throw std::runtime_error("dtls: cannot draw the certificate's serial");
  serial_bytes[0] &= 0x7f;
  serial_bytes[0] |= 0x40;
  Bn serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));

  X509_NAME* name = X509_get_subject_name(x);
  // Starting a day early keeps the certificate valid for a peer whose clock runs behind.
  const bool built =
      serial && X509_set_version(x, X509_VERSION_3) == 1 &&
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x)) != nullptr &&
      X509_gmtime_adj(X509_getm_notBefore(x), -one_day_seconds) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(x), validity_seconds - one_day_seconds) != nullptr &&
      name != nullptr &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("corvane"), -1, -1,
                                 0) == 1 &&
      X509_set_issuer_name(x, name) == 1 && X509_set_pubkey(x, impl->key.get()) == 1 &&
      X509_sign(x, impl->key.get(), EVP_sha256()) > 0 && fingerprint_of(x, impl->fingerprint);
  if (!built) throw std::runtime_error("dtls: cannot make the certificate");
  return Certificate(std::move(impl));
}

const Fingerprint& Certificate::fingerprint() const noexcept { return impl_->fingerprint; }

bool is_dtls(std::span<const std::uint8_t> datagram) noexcept {
  return !datagram.empty() && datagram[0] >= 20 && datagram[0] <= 63;
}

// OpenSSL drives the handshake through a BIO. Ours carries whole datagrams: the one
// `receive` was given is read once, and every write OpenSSL makes is one record to send as
// its own datagram. The writes are collected and handed to `send` only after OpenSSL has
// returned, so an owner that answers at once never re-enters OpenSSL in the middle of a call.
struct Transport::Impl {
  Role role;
  Fingerprint remote;
  Send send;
  Ctx ctx;
  Ssl ssl;  // after ctx, so it is freed first

  std::span<const std::uint8_t> inbound;  // the datagram being received, until read
  bool inbound_ready = false;
  std::vector<Bytes> outbound;

  State state = State::connecting;
  std::string error;
  std::optional<SrtpKeys> keys;
  bool mismatch = false;  // set by the certificate check, read when the handshake fails

  Impl(Role r, const Fingerprint& f, Send s) : role(r), remote(f), send(std::move(s)) {}

  static BIO_METHOD* datagram_method();
  static int bio_write(BIO* bio, const char* data, int len);
  static int bio_read(BIO* bio, char* data, int len);
  static long bio_ctrl(BIO* bio, int cmd, long num, void* ptr);
  static int bio_create(BIO* bio);
  static int check_certificate(X509_STORE_CTX* store, void* arg);

  void fail(std::string why);
  void advance();
  void read_records();
  void finish_handshake();
  void flush();
};

BIO_METHOD* Transport::Impl::datagram_method() {
  static const std::unique_ptr<BIO_METHOD, MethodFree> method = [] {
    std::unique_ptr<BIO_METHOD, MethodFree> m(
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "dtls datagrams"));
    if (m &&
        (BIO_meth_set_write(m.get(), bio_write) != 1 || BIO_meth_set_read(m.get(), bio_read) != 1 ||
         BIO_meth_set_ctrl(m.get(), bio_ctrl) != 1 ||
         BIO_meth_set_create(m.get(), bio_create) != 1))
      m.reset();
    return m;
  }();
  return method.get();
}

int Transport::Impl::bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int Transport::Impl::bio_write(BIO* bio, const char* data, int len) {
  auto* self = static_cast<Impl*>(BIO_get_data(bio));
  if (self == nullptr || data == nullptr || len < 0) return -1;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  self->outbound.emplace_back(bytes, bytes + len);
  return len;
}

int Transport::Impl::bio_read(BIO* bio, char* data, int len) {
  auto* self = static_cast<Impl*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (self == nullptr || data == nullptr || len < 0) return -1;
  if (!self->inbound_ready) {
    BIO_set_retry_read(bio);
    return -1;
  }
  // Like a datagram socket, a read too short for the datagram gets its start only.
  const std::size_t n = std::min(self->inbound.size(), static_cast<std::size_t>(len));
  std::memcpy(data, self->inbound.data(), n);
  self->inbound_ready = false;
  self->inbound = {};
  return static_cast<int>(n);
}

long Transport::Impl::bio_ctrl(BIO* bio, int cmd, long, void*) {
  auto* self = static_cast<Impl*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return self != nullptr && self->inbound_ready ? static_cast<long>(self->inbound.size()) : 0;
    default:
      // Datagram controls (MTU queries, peer addresses, timeouts) have no meaning here: the
      // MTU is fixed and the owner carries the datagrams.
      return 0;
  }
}

// Takes the place of chain verification: the certificate is self-signed, and what makes it
// trustworthy is that its fingerprint is the one the peer's signed description named.
int Transport::Impl::check_certificate(X509_STORE_CTX* store, void* arg) {
  auto* self = static_cast<Impl*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  Fingerprint got{};
  const bool ok = self != nullptr && leaf != nullptr && fingerprint_of(leaf, got) &&
                  CRYPTO_memcmp(got.data(), self->remote.data(), got.size()) == 0;
  if (!ok) {
    if (self != nullptr) self->mismatch = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

void Transport::Impl::fail(std::string why) {
  state = State::failed;
  error = std::move(why);
  keys.reset();
}

// Moves the handshake on with whatever arrived; once connected, reads the records instead.
void Transport::Impl::advance() {
  if (state == State::connected) {
    read_records();
    return;
  }
  ERR_clear_error();
  const int rc = SSL_do_handshake(ssl.get());
  if (rc == 1) {
    finish_handshake();
    // A datagram may carry more records than the handshake's last one.
    if (state == State::connected) read_records();
    return;
  }
  switch (SSL_get_error(ssl.get(), rc)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      break;
    case SSL_ERROR_ZERO_RETURN:
      state = State::closed;
      break;
    default:
      if (mismatch) {
        fail(mismatch_error);
      } else {
        const std::string reason = openssl_reason();
        fail(reason.empty() ? "dtls: the handshake failed"
                            : "dtls: the handshake failed: " + reason);
      }
  }
  ERR_clear_error();
}

void Transport::Impl::finish_handshake() {
  const SRTP_PROTECTION_PROFILE* selected = SSL_get_selected_srtp_profile(ssl.get());
  SrtpKeys k;
  std::size_t salt_size = 0;
  if (selected != nullptr && selected->id == SRTP_AEAD_AES_128_GCM) {
    k.profile = SrtpProfile::aead_aes_128_gcm;
    salt_size = 12;
  } else if (selected != nullptr && selected->id == SRTP_AES128_CM_SHA1_80) {
    k.profile = SrtpProfile::aes128_cm_sha1_80;
    salt_size = 14;
  } else {
    fail("dtls: the peer agreed on no SRTP profile");
    return;
  }
  constexpr std::size_t key_size = 16;
  // client key | server key | client salt | server salt
  Secret material(2 * (key_size + salt_size));
  ERR_clear_error();
  if (SSL_export_keying_material(ssl.get(), material.data(), material.size(), exporter_label,
                                 sizeof exporter_label - 1, nullptr, 0, 0) != 1) {
    fail("dtls: cannot export the SRTP keys");
    ERR_clear_error();
    return;
  }
  const auto m = material.view();
  k.client_key = Secret(m.subspan(0, key_size));
  k.server_key = Secret(m.subspan(key_size, key_size));
  k.client_salt = Secret(m.subspan(2 * key_size, salt_size));
  k.server_salt = Secret(m.subspan(2 * key_size + salt_size, salt_size));
  keys = std::move(k);
  state = State::connected;
}

// Nothing but close_notify and alerts is expected after the handshake (media goes over SRTP);
// application data a peer sends anyway is read and dropped.
void Transport::Impl::read_records() {
  std::uint8_t buffer[2048];
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_read(ssl.get(), buffer, sizeof buffer);
    if (rc > 0) continue;
    switch (SSL_get_error(ssl.get(), rc)) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        break;
      case SSL_ERROR_ZERO_RETURN:
        state = State::closed;
        break;
      default: {
        const std::string reason = openssl_reason();
        fail(reason.empty() ? "dtls: the connection failed"
                            : "dtls: the connection failed: " + reason);
      }
    }
    ERR_clear_error();
    return;
  }
}

void Transport::Impl::flush() {
  std::vector<Bytes> out;
  out.swap(outbound);
  if (!send) return;
  for (const Bytes& datagram : out) send(datagram);
}

Transport::Transport(const Certificate& own, Role role, const Fingerprint& remote, Send send)
    : impl_(std::make_unique<Impl>(role, remote, std::move(send))) {
  Impl& d = *impl_;
  BIO_METHOD* method = Impl::datagram_method();
  d.ctx.reset(SSL_CTX_new(DTLS_method()));
  SSL_CTX* ctx = d.ctx.get();
  // OpenSSL takes its own references to the shared key and certificate.
  const bool ctx_ready = method != nullptr && ctx != nullptr && own.impl_ != nullptr &&
                         SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) == 1 &&
                         SSL_CTX_use_certificate(ctx, own.impl_->cert.get()) == 1 &&
                         SSL_CTX_use_PrivateKey(ctx, own.impl_->key.get()) == 1 &&
                         SSL_CTX_check_private_key(ctx) == 1 &&
                         // Returns 0 on success, unlike its neighbours.
                         SSL_CTX_set_tlsext_use_srtp(ctx, srtp_profiles) == 0;
  if (!ctx_ready) {
    ERR_clear_error();
    throw std::runtime_error("dtls: cannot set up the transport");
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, &Impl::check_certificate, &d);

  d.ssl.reset(SSL_new(ctx));
  BIO* bio = d.ssl ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    ERR_clear_error();
    throw std::runtime_error("dtls: cannot set up the transport");
  }
  BIO_set_data(bio, &d);
  SSL_set_bio(d.ssl.get(), bio, bio);  // one BIO both ways; the SSL owns it now
  if (DTLS_set_link_mtu(d.ssl.get(), link_mtu) != 1) {
    ERR_clear_error();
    throw std::runtime_error("dtls: cannot set up the transport");
  }
  if (role == Role::client)
    SSL_set_connect_state(d.ssl.get());
  else
    SSL_set_accept_state(d.ssl.get());
}

Transport::~Transport() = default;

void Transport::start() {
  Impl& d = *impl_;
  if (d.state != State::connecting || d.role != Role::client) return;
  d.advance();
  d.flush();
}

void Transport::receive(std::span<const std::uint8_t> datagram) {
  Impl& d = *impl_;
  if (d.state == State::failed || d.state == State::closed || !is_dtls(datagram) ||
      datagram.size() > static_cast<std::size_t>(INT_MAX))
    return;
  d.inbound = datagram;
  d.inbound_ready = true;
  d.advance();
  d.inbound_ready = false;
  d.inbound = {};
  d.flush();
}

std::optional<std::chrono::steady_clock::time_point> Transport::timeout() const {
  const Impl& d = *impl_;
  if (d.state == State::failed || d.state == State::closed) return std::nullopt;
  timeval left{};
  if (DTLSv1_get_timeout(d.ssl.get(), &left) != 1) return std::nullopt;
  return std::chrono::steady_clock::now() + std::chrono::seconds(left.tv_sec) +
         std::chrono::microseconds(left.tv_usec);
}

void Transport::on_timeout() {
  Impl& d = *impl_;
  if (d.state == State::failed || d.state == State::closed) return;
  ERR_clear_error();
  if (DTLSv1_handle_timeout(d.ssl.get()) < 0)
    d.fail(d.state == State::connecting ? "dtls: the peer didn't answer the handshake"
                                        : "dtls: the connection failed");
  ERR_clear_error();
  d.flush();
}

State Transport::state() const noexcept { return impl_->state; }

const std::string& Transport::error() const noexcept { return impl_->error; }

const std::optional<SrtpKeys>& Transport::keys() const noexcept { return impl_->keys; }

void Transport::close() {
  Impl& d = *impl_;
  if (d.state == State::failed || d.state == State::closed) return;
  if (d.state == State::connected) {
    ERR_clear_error();
    SSL_shutdown(d.ssl.get());
    ERR_clear_error();
  }
  d.state = State::closed;
  d.flush();
}

}  // namespace crypto::dtls
