// DTLS-SRTP between two transports wired to each other by in-memory queues: the handshake and
// its keys, the fingerprint check, lost flights, junk on the wire and close_notify. A plain
// OpenSSL client stands in for a peer configured unlike ours, and checks the key layout
// independently of the code under test.
#include "crypto/dtls.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace crypto::dtls {
namespace {

using Clock = std::chrono::steady_clock;

// A flight is everything one side sends from one call into it; the loss rule drops the first
// `first_n` datagrams of that side's flight number `flight` (counted from 0, retransmissions
// included).
struct Loss {
  Role side = Role::client;
  int flight = -1;
  int first_n = 0;
};

// One side of the wire: its transport, the datagrams waiting for it, and what it has sent.
struct End {
  std::unique_ptr<Transport> transport;
  std::deque<Bytes> inbox;
  std::vector<Bytes> received;  // every datagram delivered to it, for replays
  int flights = 0;
  int position = -1;  // index within the current call's flight; -1 until it sends
  int dropped = 0;
  bool ever_connected = false;
};

// Two transports, the client's and the server's, each sending into the other's inbox.
class Wire {
 public:
  Wire() : Wire(Certificate::generate(), Certificate::generate()) {}
  Wire(Certificate client_cert, Certificate server_cert,
       std::optional<Fingerprint> client_expects = std::nullopt,
       std::optional<Fingerprint> server_expects = std::nullopt)
      : client_cert_(std::move(client_cert)), server_cert_(std::move(server_cert)) {
    client_.transport = std::make_unique<Transport>(
        client_cert_, Role::client, client_expects.value_or(server_cert_.fingerprint()),
        [this](std::span<const std::uint8_t> d) { sent(client_, server_, Role::client, d); });
    server_.transport = std::make_unique<Transport>(
        server_cert_, Role::server, server_expects.value_or(client_cert_.fingerprint()),
        [this](std::span<const std::uint8_t> d) { sent(server_, client_, Role::server, d); });
  }

  Transport& client() { return *client_.transport; }
  Transport& server() { return *server_.transport; }
  End& end(Role r) { return r == Role::client ? client_ : server_; }

  void lose(Loss loss) { loss_ = loss; }
  // Every datagram is delivered twice, each time after a handful of junk datagrams.
  void add_junk(bool on) { junk_ = on; }

  void call(End& e, const std::function<void(Transport&)>& f) {
    e.position = -1;
    f(*e.transport);
    note(e);
  }
  void start() {
    call(client_, [](Transport& t) { t.start(); });
  }

  // Delivers datagrams and fires due timeouts until `done` holds; false when nothing is left
  // to wait for or the generous deadline passes.
  bool run_until(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (;;) {
      deliver_all();
      if (done()) return true;
      std::optional<Clock::time_point> next;
      for (End* e : {&client_, &server_}) {
        const auto t = e->transport->timeout();
        if (t && (!next || *t < *next)) next = t;
      }
      if (!next || Clock::now() > deadline) return false;
      std::this_thread::sleep_until(*next + std::chrono::milliseconds(1));
      for (End* e : {&client_, &server_}) {
        const auto t = e->transport->timeout();
        if (t && *t <= Clock::now()) call(*e, [](Transport& tr) { tr.on_timeout(); });
      }
    }
  }
  bool handshake() {
    start();
    return run_until([this] {
      return client().state() != State::connecting && server().state() != State::connecting;
    });
  }

  void deliver_all() {
    while (!client_.inbox.empty() || !server_.inbox.empty()) {
      for (End* e : {&client_, &server_}) {
        if (e->inbox.empty()) continue;
        const Bytes d = std::move(e->inbox.front());
        e->inbox.pop_front();
        e->received.push_back(d);
        const int times = junk_ ? 2 : 1;
        for (int i = 0; i < times; ++i) {
          if (junk_)
            for (const Bytes& j : junk()) call(*e, [&](Transport& t) { t.receive(j); });
          call(*e, [&](Transport& t) { t.receive(d); });
        }
      }
    }
  }

  // Datagrams a hostile or confused network may carry: other protocols on the same port,
  // truncated and malformed record headers, and records the peer never sent.
  static std::vector<Bytes> junk() {
    Bytes mac_fail = {23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 9, 0, 32};
    mac_fail.resize(13 + 32, 0xa5);
    Bytes long_noise(300);
    for (std::size_t i = 0; i < long_noise.size(); ++i)
      long_noise[i] = static_cast<std::uint8_t>(i * 37 + 11);
    long_noise[0] = 22;
    return {
        {},                                                     // empty
        {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42},       // STUN
        {0x80, 0x6f, 0x00, 0x01, 0, 0, 0, 0},                   // RTP
        {22},                                                   // a header's first byte
        {22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff},   // length beyond the end
        {22, 0x03, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1},      // not a DTLS version
        {21, 0xfe, 0xfd, 0, 3, 0, 0, 0, 0, 0, 0, 0, 2, 2, 40},  // alert in a future epoch
        mac_fail,                                               // epoch 1, wrong MAC
        long_noise,
    };
  }

 private:
  void sent(End& from, End& to, Role side, std::span<const std::uint8_t> d) {
    if (from.position < 0) {
      from.position = 0;
      ++from.flights;
    }
    EXPECT_LE(d.size(), 1200u) << "a datagram larger than the link MTU";
    const int flight = from.flights - 1;
    const int index = from.position++;
    if (side == loss_.side && flight == loss_.flight && index < loss_.first_n) {
      ++from.dropped;
      return;
    }
    to.inbox.emplace_back(d.begin(), d.end());
  }
  void note(End& e) {
    if (e.transport->state() == State::connected) e.ever_connected = true;
  }

  Certificate client_cert_, server_cert_;
  End client_, server_;
  Loss loss_;
  bool junk_ = false;
};

std::string text(State s) {
  switch (s) {
    case State::connecting:
      return "connecting";
    case State::connected:
      return "connected";
    case State::failed:
      return "failed";
    case State::closed:
      return "closed";
  }
  return "?";
}

// Both sides connected and hold the same keys, sized for the profile they agreed on.
void expect_same_keys(Wire& w) {
  ASSERT_EQ(w.client().state(), State::connected) << w.client().error();
  ASSERT_EQ(w.server().state(), State::connected) << w.server().error();
  const auto& c = w.client().keys();
  const auto& s = w.server().keys();
  ASSERT_TRUE(c && s);
  EXPECT_EQ(c->profile, s->profile);
  const std::size_t salt_size = c->profile == SrtpProfile::aead_aes_128_gcm ? 12 : 14;
  for (const SrtpKeys* k : {&*c, &*s}) {
    EXPECT_EQ(k->client_key.size(), 16u);
    EXPECT_EQ(k->server_key.size(), 16u);
    EXPECT_EQ(k->client_salt.size(), salt_size);
    EXPECT_EQ(k->server_salt.size(), salt_size);
  }
  EXPECT_TRUE(c->client_key == s->client_key);
  EXPECT_TRUE(c->server_key == s->server_key);
  EXPECT_TRUE(c->client_salt == s->client_salt);
  EXPECT_TRUE(c->server_salt == s->server_salt);
  // Each direction has its own key.
  EXPECT_FALSE(c->client_key == c->server_key);
  EXPECT_FALSE(c->client_salt == c->server_salt);
}

TEST(DtlsCertificate, FingerprintIsStableAndDistinct) {
  const Certificate a = Certificate::generate();
  const Certificate b = Certificate::generate();
  const Certificate copy = a;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(a.fingerprint(), a.fingerprint());
  EXPECT_EQ(copy.fingerprint(), a.fingerprint());
  EXPECT_NE(a.fingerprint(), b.fingerprint());
  EXPECT_NE(a.fingerprint(), Fingerprint{});
}

TEST(Dtls, IsDtlsByFirstByte) {
  struct Case {
    Bytes datagram;
    bool dtls;
  };
  const Case cases[] = {
      {{}, false},    {{0}, false},       {{1, 1}, false}, {{19}, false},
      {{20}, true},   {{22, 0xfe}, true}, {{63}, true},    {{64}, false},
      {{127}, false}, {{128, 0}, false},  {{191}, false},  {{255}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_dtls(c.datagram), c.dtls)
        << "first byte " << (c.datagram.empty() ? -1 : int(c.datagram[0]));
}

TEST(Dtls, HandshakeAgreesOnGcmAndTheSameKeys) {
  Wire w;
  EXPECT_FALSE(w.server().timeout()) << "the server waits for nobody before the client hello";
  ASSERT_TRUE(w.handshake());
  expect_same_keys(w);
  EXPECT_EQ(w.client().keys()->profile, SrtpProfile::aead_aes_128_gcm);
  EXPECT_TRUE(w.client().error().empty());
  EXPECT_TRUE(w.server().error().empty());
  // Nothing is left to retransmit, so an owner has no timer to keep.
  EXPECT_FALSE(w.client().timeout());
  EXPECT_FALSE(w.server().timeout());

  // A second call draws fresh keys.
  Wire other;
  ASSERT_TRUE(other.handshake());
  EXPECT_FALSE(other.client().keys()->client_key == w.client().keys()->client_key);
}

TEST(Dtls, CopiesOfOneCertificateServeTwoTransports) {
  const Certificate shared = Certificate::generate();
  Wire w(shared, shared);
  ASSERT_TRUE(w.handshake());
  expect_same_keys(w);
}

TEST(Dtls, FingerprintMismatchFailsWithoutKeys) {
  struct Case {
    const char* name;
    Role mismatching;
  };
  const Case cases[] = {
      {"the client expects another server certificate", Role::client},
      {"the server expects another client certificate", Role::server},
  };
  const Fingerprint stranger = Certificate::generate().fingerprint();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w(Certificate::generate(), Certificate::generate(),
           c.mismatching == Role::client ? std::optional(stranger) : std::nullopt,
           c.mismatching == Role::server ? std::optional(stranger) : std::nullopt);
    Transport& wrong = c.mismatching == Role::client ? w.client() : w.server();
    Transport& peer = c.mismatching == Role::client ? w.server() : w.client();
    // The mismatching side's alert ends the peer's handshake too.
    ASSERT_TRUE(w.handshake());
    EXPECT_EQ(wrong.state(), State::failed);
    EXPECT_EQ(wrong.error(), "dtls: the peer's certificate doesn't match its fingerprint");
    EXPECT_EQ(peer.state(), State::failed) << text(peer.state());
    EXPECT_FALSE(peer.error().empty());
    for (Role r : {Role::client, Role::server}) {
      EXPECT_FALSE(w.end(r).ever_connected);
      EXPECT_FALSE(w.end(r).transport->keys());
      EXPECT_FALSE(w.end(r).transport->timeout());
    }
  }
}

TEST(Dtls, LostFlightsAreSentAgain) {
  struct Case {
    const char* name;
    Loss loss;
  };
  const Case cases[] = {
      {"the client hello", {Role::client, 0, INT_MAX}},
      {"the start of the server's first flight", {Role::server, 0, 2}},
      {"the client's certificate flight", {Role::client, 1, INT_MAX}},
      // The server is connected by then and answers the client's repeated flight.
      {"the server's finished flight", {Role::server, 1, INT_MAX}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w;
    w.lose(c.loss);
    ASSERT_TRUE(w.handshake());
    EXPECT_GT(w.end(c.loss.side).dropped, 0) << "nothing was lost";
    expect_same_keys(w);
  }
}

TEST(Dtls, JunkAndReplaysAreIgnored) {
  Wire w;
  w.add_junk(true);
  ASSERT_TRUE(w.handshake());
  expect_same_keys(w);

  // After the handshake: junk, and every datagram of the handshake once more.
  const SrtpKeys before = *w.client().keys();
  for (Role r : {Role::client, Role::server}) {
    End& e = w.end(r);
    const std::vector<Bytes> replay = e.received;
    for (const Bytes& d : replay) w.call(e, [&](Transport& t) { t.receive(d); });
  }
  w.deliver_all();
  expect_same_keys(w);
  EXPECT_TRUE(w.client().keys()->client_key == before.client_key);
}

TEST(Dtls, CloseNotifyClosesThePeer) {
  for (Role closing : {Role::client, Role::server}) {
    SCOPED_TRACE(closing == Role::client ? "the client closes" : "the server closes");
    Wire w;
    ASSERT_TRUE(w.handshake());
    End& closer = w.end(closing);
    End& peer = w.end(closing == Role::client ? Role::server : Role::client);
    w.call(closer, [](Transport& t) { t.close(); });
    EXPECT_EQ(closer.transport->state(), State::closed);
    ASSERT_FALSE(peer.inbox.empty()) << "no close_notify was sent";
    w.deliver_all();
    EXPECT_EQ(peer.transport->state(), State::closed) << peer.transport->error();
    EXPECT_TRUE(peer.transport->error().empty());
    EXPECT_FALSE(peer.transport->timeout());

    // Whatever comes after is ignored, the peer's own close included.
    w.call(peer, [](Transport& t) { t.close(); });
    for (const Bytes& d : closer.received) w.call(peer, [&](Transport& t) { t.receive(d); });
    EXPECT_TRUE(closer.inbox.empty());
    EXPECT_EQ(peer.transport->state(), State::closed);
  }
}

TEST(Dtls, CloseWhileConnectingSendsNothing) {
  Wire w;
  w.start();
  ASSERT_EQ(w.end(Role::server).inbox.size(), 1u);
  w.call(w.end(Role::client), [](Transport& t) { t.close(); });
  EXPECT_EQ(w.client().state(), State::closed);
  EXPECT_EQ(w.end(Role::server).inbox.size(), 1u);
  EXPECT_FALSE(w.client().timeout());
  EXPECT_FALSE(w.client().keys());

  // The server's answer finds the client closed.
  w.deliver_all();
  EXPECT_EQ(w.client().state(), State::closed);
  EXPECT_EQ(w.server().state(), State::connecting);
}

// A DTLS client straight on OpenSSL with its own choice of SRTP profiles and certificate.
// Each call's output goes out as one datagram (several records in it, as some stacks send).
class PlainClient {
 public:
  PlainClient(const char* profiles, bool with_certificate) {
    ctx_.reset(SSL_CTX_new(DTLS_method()));
    if (!ctx_) throw std::runtime_error("no SSL_CTX");
    SSL_CTX_set_options(ctx_.get(), SSL_OP_NO_QUERY_MTU);
    if (profiles != nullptr && SSL_CTX_set_tlsext_use_srtp(ctx_.get(), profiles) != 0)
      throw std::runtime_error("use_srtp");
    if (with_certificate) {
      key_.reset(EVP_EC_gen("P-256"));
      cert_.reset(X509_new());
      X509* x = cert_.get();
      X509_NAME* name = X509_get_subject_name(x);
      unsigned int len = 0;
      if (!key_ || x == nullptr || ASN1_INTEGER_set(X509_get_serialNumber(x), 7) != 1 ||
          X509_gmtime_adj(X509_getm_notBefore(x), 0) == nullptr ||
          X509_gmtime_adj(X509_getm_notAfter(x), 3600) == nullptr ||
          X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>("plain"), -1, -1,
                                     0) != 1 ||
          X509_set_issuer_name(x, name) != 1 || X509_set_pubkey(x, key_.get()) != 1 ||
          X509_sign(x, key_.get(), EVP_sha256()) <= 0 ||
          X509_digest(x, EVP_sha256(), fingerprint.data(), &len) != 1 ||
          SSL_CTX_use_certificate(ctx_.get(), x) != 1 ||
          SSL_CTX_use_PrivateKey(ctx_.get(), key_.get()) != 1)
        throw std::runtime_error("certificate");
    }
    ssl_.reset(SSL_new(ctx_.get()));
    BIO* in = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    if (!ssl_ || in == nullptr || out_ == nullptr) throw std::runtime_error("SSL");
    BIO_set_mem_eof_return(in, -1);
    in_ = in;
    SSL_set_bio(ssl_.get(), in, out_);
    DTLS_set_link_mtu(ssl_.get(), 1200);
    SSL_set_connect_state(ssl_.get());
  }

  // Feeds one datagram (none to begin) and returns what the client sent in answer.
  std::optional<Bytes> step(std::span<const std::uint8_t> datagram = {}) {
    if (!datagram.empty()) BIO_write(in_, datagram.data(), static_cast<int>(datagram.size()));
    if (SSL_do_handshake(ssl_.get()) == 1) connected = true;
    const int pending = static_cast<int>(BIO_ctrl_pending(out_));
    if (pending <= 0) return std::nullopt;
    Bytes out(static_cast<std::size_t>(pending));
    BIO_read(out_, out.data(), pending);
    return out;
  }

  Bytes export_keys(std::size_t size) {
    Bytes out(size);
    const char label[] = "EXTRACTOR-dtls_srtp";
    if (SSL_export_keying_material(ssl_.get(), out.data(), size, label, sizeof label - 1, nullptr,
                                   0, 0) != 1)
      throw std::runtime_error("export");
    return out;
  }

  Fingerprint fingerprint{};
  bool connected = false;

 private:
  struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  struct CertFree {
    void operator()(X509* x) const { X509_free(x); }
  };
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::unique_ptr<EVP_PKEY, KeyFree> key_;
  std::unique_ptr<X509, CertFree> cert_;
  std::unique_ptr<SSL, SslFree> ssl_;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
};

// Runs a plain client against one of our servers until neither has anything more to say.
void plain_handshake(PlainClient& client, Transport& server, std::deque<Bytes>& to_client) {
  std::deque<Bytes> to_server;
  if (auto d = client.step()) to_server.push_back(std::move(*d));
  while (!to_server.empty() || !to_client.empty()) {
    if (!to_server.empty()) {
      const Bytes d = std::move(to_server.front());
      to_server.pop_front();
      server.receive(d);
    }
    if (!to_client.empty()) {
      const Bytes d = std::move(to_client.front());
      to_client.pop_front();
      if (auto answer = client.step(d)) to_server.push_back(std::move(*answer));
    }
  }
}

TEST(Dtls, ServerFollowsThePeersProfileAndTheKeyLayout) {
  struct Case {
    const char* offer;
    SrtpProfile profile;
    std::size_t salt_size;
  };
  const Case cases[] = {
      {"SRTP_AES128_CM_SHA1_80", SrtpProfile::aes128_cm_sha1_80, 14},
      {"SRTP_AES128_CM_SHA1_80:SRTP_AEAD_AES_128_GCM", SrtpProfile::aead_aes_128_gcm, 12},
      {"SRTP_AEAD_AES_128_GCM", SrtpProfile::aead_aes_128_gcm, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offer);
    PlainClient client(c.offer, true);
    std::deque<Bytes> to_client;
    Transport server(
        Certificate::generate(), Role::server, client.fingerprint,
        [&](std::span<const std::uint8_t> d) { to_client.emplace_back(d.begin(), d.end()); });
    plain_handshake(client, server, to_client);
    ASSERT_TRUE(client.connected);
    ASSERT_EQ(server.state(), State::connected) << server.error();
    const SrtpKeys& k = *server.keys();
    EXPECT_EQ(k.profile, c.profile);
    // client key | server key | client salt | server salt
    const Bytes m = client.export_keys(2 * (16 + c.salt_size));
    const std::span<const std::uint8_t> all(m);
    EXPECT_TRUE(k.client_key == Secret(all.subspan(0, 16)));
    EXPECT_TRUE(k.server_key == Secret(all.subspan(16, 16)));
    EXPECT_TRUE(k.client_salt == Secret(all.subspan(32, c.salt_size)));
    EXPECT_TRUE(k.server_salt == Secret(all.subspan(32 + c.salt_size, c.salt_size)));
  }
}

TEST(Dtls, ServerRefusesPeersWithoutSrtpOrCertificate) {
  struct Case {
    const char* name;
    const char* offer;
    bool with_certificate;
  };
  const Case cases[] = {
      {"no use_srtp", nullptr, true},
      {"only a profile we don't offer", "SRTP_AES128_CM_SHA1_32", true},
      {"no client certificate", "SRTP_AEAD_AES_128_GCM", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlainClient client(c.offer, c.with_certificate);
    std::deque<Bytes> to_client;
    Transport server(
        Certificate::generate(), Role::server, client.fingerprint,
        [&](std::span<const std::uint8_t> d) { to_client.emplace_back(d.begin(), d.end()); });
    plain_handshake(client, server, to_client);
    EXPECT_EQ(server.state(), State::failed);
    EXPECT_FALSE(server.error().empty());
    EXPECT_FALSE(server.keys());
  }
}

}  // namespace
}  // namespace crypto::dtls
