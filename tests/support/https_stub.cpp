/*
 * Serves one HTTPS request per connection under a certificate made at start. The constructor does
 * its work in a fixed order: key, certificate, PEM file for the client, TLS context, and only then
 * the serving thread, which needs that context. For each connection `answer` does the handshake,
 * reads the request's head, records it and sends the answer stored for its target. Answers and
 * requests are shared with the test's thread under `mutex_`; the TLS context is set before the
 * thread starts and isn't changed after.
 */
#include "tests/support/https_stub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace corvane::test {

namespace {

// Turns a failed OpenSSL or file step into an exception. The objects made before it are held by
// `unique_ptr` with the deleters below, so they are freed as the exception passes.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("https stub: ") + what);
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct CtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};

// The certificate is given as both issuer and subject, since it signs itself. `X509_add_ext`
// stores a copy of the extension, so this one is still freed here.
void add_extension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  check(ext && X509_add_ext(cert, ext.get(), -1) == 1, "certificate extension");
}

// A self-signed P-256 certificate for `host`, valid from a minute ago for a day.
std::unique_ptr<X509, X509Free> make_certificate(const std::string& host, EVP_PKEY* key) {
  std::unique_ptr<X509, X509Free> cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  check(X509_set_version(cert.get(), 2) == 1, "certificate version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1, "certificate serial");
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60) != nullptr, "not before");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) != nullptr, "not after");
  check(X509_set_pubkey(cert.get(), key) == 1, "certificate key");
  // Points into the certificate, which keeps ownership, so it must not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1,
                                   0) == 1,
        "certificate name");
  // The issuer equals the subject, as a self-signed certificate needs.
  check(X509_set_issuer_name(cert.get(), name) == 1, "certificate issuer");
  // Its own trust anchor, so the client can trust it directly.
  add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  // Clients match the host against this extension, and many ignore the common name.
  add_extension(cert.get(), NID_subject_alt_name, "DNS:" + host);
  // Must come last: the signature covers all the fields and extensions set above, and a later
  // change would make it invalid. The call returns the signature's size, hence the test for more
  // than 0.
  check(X509_sign(cert.get(), key, EVP_sha256()) > 0, "certificate signature");
  return cert;
}

// False when the client closes, on a TLS error, or when the socket's receive timeout runs out.
bool read_more(SSL* ssl, std::string& buffer) {
  char chunk[16384];
  const int n = SSL_read(ssl, chunk, sizeof chunk);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

bool write_all(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    const int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Defined here so that the header needs no OpenSSL types.
struct HttpsStub::Tls {
  std::unique_ptr<SSL_CTX, CtxFree> ctx;
};

HttpsStub::HttpsStub(std::string host)
    : host_(std::move(host)),
      tls_(std::make_unique<Tls>()),
      server_(LoopbackServer::Kind::stream, "https stub") {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  auto cert = make_certificate(host_, key.get());

  ca_file_ = dir_ / "stub-ca.pem";
  FILE* file = std::fopen(ca_file_.c_str(), "w");
  check(file != nullptr, "certificate file");
  const bool written = PEM_write_X509(file, cert.get()) == 1;
  // `fclose` stands first so that the file is closed even when the write failed. Its result counts
  // too, because buffered bytes may reach the disk only at this point.
  check(std::fclose(file) == 0 && written, "certificate file");

  tls_->ctx.reset(SSL_CTX_new(TLS_server_method()));
  check(tls_->ctx != nullptr, "SSL_CTX_new");
  // The context takes its own references to the certificate and the key, so the local owners may
  // let go of theirs when the constructor ends.
  check(SSL_CTX_use_certificate(tls_->ctx.get(), cert.get()) == 1, "server certificate");
  check(SSL_CTX_use_PrivateKey(tls_->ctx.get(), key.get()) == 1, "server key");

  server_.serve_connections([this](int connection) { answer(connection); });
}

// Must stand in this file: destroying the `unique_ptr` needs the full definition of `Tls`.
HttpsStub::~HttpsStub() = default;

std::string HttpsStub::connect_to() const {
  return host_ + ":443:127.0.0.1:" + std::to_string(port());
}

void HttpsStub::set_answer(const std::string& path, HttpsAnswer answer) {
  std::lock_guard lock(mutex_);
  answers_[path] = std::move(answer);
}

std::vector<StubRequest> HttpsStub::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpsStub::answer(int connection) {
  // A fresh TLS session for each connection, freed on every return. `SSL_set_fd` doesn't hand over
  // the socket, so closing it remains the job of `LoopbackServer`.
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(tls_->ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), connection) != 1) return;
  if (SSL_accept(ssl.get()) != 1) return;  // e.g. a client that refused the certificate

  std::string buffer;
  std::size_t head_end;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more(ssl.get(), buffer)) return;
  }
  // Only the head is parsed; `body` stays empty.
  StubRequest request;
  std::string_view head(buffer.data(), head_end);
  std::size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const std::size_t space1 = request_line.find(' ');
  const std::size_t space2 = request_line.find(' ', space1 + 1);
  if (space1 == std::string_view::npos || space2 == std::string_view::npos) return;
  request.method = std::string(request_line.substr(0, space1));
  request.target = std::string(request_line.substr(space1 + 1, space2 - space1 - 1));
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(trim(line.substr(colon + 1))));
  }

  // Stands when no answer is set for the target. The lookup compares the whole target, so "/a?x=1"
  // doesn't find an answer set for "/a". The answer is copied under the lock and sent after it is
  // released.
  HttpsAnswer reply{404, ""};
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (auto it = answers_.find(request.target); it != answers_.end()) reply = it->second;
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Stub\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += reply.body;
  // Sends the TLS closing message, so the client can tell a finished answer from a cut connection.
  // It is skipped after a failed write, when the session can no longer be used for it.
  if (write_all(ssl.get(), out)) SSL_shutdown(ssl.get());
}

}  // namespace corvane::test
