/*
 * Makes signed records and runs the calls that turn fresh device keys into signed-in accounts.
 * Both registering functions first read the server document for the home name, the handle domain
 * and the invite, since the genesis must name this server. They then post the genesis and sign in
 * with the ID the server answers. Each device secret is moved into its `TestAccount` last, because
 * signing the genesis and signing in still need it.
 */
#include "tests/testserver/support/test_account.h"

#include "core/platform/clock.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"

namespace corvane::test {

std::pair<crypto::Secret, identity::DeviceKey> new_device() {
  crypto::Secret key = crypto::ed25519::generate();
  identity::DeviceKey pub = crypto::ed25519::public_key(key);
  return {std::move(key), pub};
}

signed_::SignedRecord make_genesis(const crypto::Secret& device, std::string_view home,
                                   std::string_view handle, std::uint64_t ts) {
  // Random, so two accounts made here commit to different values even with the same home, handle
  // and time.
  identity::Digest commitment{};
  crypto::random_fill(commitment);
  commitment[0] |= 1;  // never all zero
  return identity::genesis_entry(device, "Corvane", home, handle, commitment, ts);
}

json::JsonValue register_body(const signed_::SignedRecord& genesis, std::string_view invite) {
  json::JsonValue body = json::JsonValue::object();
  body.set("genesis", signed_::to_value(genesis));
  body.set("invite", invite);
  return body;
}

signed_::SignedRecord contact_request_record(const TestAccount& from, std::string_view to,
                                             std::string_view invite, std::uint64_t ts) {
  json::JsonValue body = json::JsonValue::object();
  body.set("from", from.id);
  body.set("to", to);
  body.set("invite", invite);
  // A fresh nonce makes two requests with otherwise equal fields different records.
  body.set("nonce", json::JsonValue::bytes(crypto::random_bytes(16)));
  body.set("ts", static_cast<std::int64_t>(ts));
  return signed_::sign("contact-request", body, from.device);
}

signed_::SignedRecord auth_record(const crypto::Secret& device, std::string_view id,
                                  const Bytes& nonce, std::string_view server, std::uint64_t ts) {
  // These five fields are the ones the server's `post_session` reads from the body. `server` must
  // be its configured name, or it answers "wrong-server".
  json::JsonValue body = json::JsonValue::object();
  body.set("id", id);
  body.set("nonce", json::JsonValue::bytes(nonce));
  body.set("server", server);
  body.set("ts", static_cast<std::int64_t>(ts));
  body.set("name", "Corvane");
  return signed_::sign("auth", body, device);
}

// Asks for a nonce, signs it with the device key and trades the record for a token. The record
// carries the server's own `now` from the challenge, so its time follows that clock and not the
// test's. `api` is left holding the token, so its later requests are signed in.
std::string sign_in(api::ApiClient& api, std::string_view id, const crypto::Secret& device,
                    std::string_view server) {
  json::JsonValue challenge = json::JsonValue::object();
  challenge.set("id", id);
  challenge.set("key", json::JsonValue::bytes(crypto::ed25519::public_key(device)));
  json::JsonValue answer = api.request("POST", "auth/challenge", challenge);
  const Bytes nonce = *json::as_bytes(*json::get(answer, "nonce"));
  json::JsonValue session = json::JsonValue::object();
  session.set("auth", signed_::to_value(
                          auth_record(device, id, nonce, server, json::get_uint(answer, "now"))));
  const std::string token = json::get_text(api.request("POST", "auth/session", session), "token");
  api.set_token(token);
  return token;
}

TestAccount register_account(const RunningServer& server, std::string_view name,
                             std::string_view invite) {
  api::ApiClient api(server.url(), "");
  const json::JsonValue doc = api.discover();
  const std::string home = json::get_text(doc, "name");
  // The name "a1" on a server whose `handles` is "hub.test" becomes "a1.hub.test".
  const std::string handle = std::string(name) + "." + json::get_text(doc, "handles");
  // An empty `invite` selects the document's code, so a test can't use this function to register
  // with an empty one.
  const std::string code = invite.empty() ? json::get_text(doc, "invite") : std::string(invite);
  auto [device, pub] = new_device();
  const signed_::SignedRecord genesis = make_genesis(device, home, handle, platform::now());
  const json::JsonValue answer = api.request("POST", "register", register_body(genesis, code));
  const std::string id = json::get_text(answer, "id");
  sign_in(api, id, device, home);
  return TestAccount{id, handle, std::move(device), pub, std::move(api)};
}

// `count` must be at least 1, because the first device signs the entry. One genesis adds all the
// devices, so there is one registration and one ID, followed by a sign-in for each device.
std::vector<TestAccount> register_devices(const RunningServer& server, std::string_view name,
                                          std::size_t count,
                                          const std::optional<identity::Digest>& recovery) {
  api::ApiClient api(server.url(), "");
  const json::JsonValue doc = api.discover();
  const std::string home = json::get_text(doc, "name");
  const std::string handle = std::string(name) + "." + json::get_text(doc, "handles");
  std::vector<std::pair<crypto::Secret, identity::DeviceKey>> devices;
  identity::ChainEntry entry;
  entry.ts = platform::now();
  for (std::size_t i = 0; i < count; ++i) {
    devices.push_back(new_device());
    entry.ops.push_back(identity::op::add_device(devices.back().second, "Corvane"));
  }
  identity::Digest commitment{};
  // The default is fixed and not zero, so accounts made without `recovery` share the same
  // commitment.
  commitment[0] = 1;
  if (recovery) commitment = *recovery;
  entry.ops.push_back(identity::op::set_home(home));
  entry.ops.push_back(identity::op::set_handle(handle));
  entry.ops.push_back(identity::op::set_recovery(commitment));
  const signed_::SignedRecord genesis = identity::sign_entry(entry, devices.front().first);
  const std::string id = json::get_text(
      api.request("POST", "register", register_body(genesis, json::get_text(doc, "invite"))), "id");
  std::vector<TestAccount> accounts;
  for (auto& [device, pub] : devices) {
    // A client holds one token, so each device gets its own. The client that registered the
    // account stays without one.
    api::ApiClient own(server.url(), "");
    sign_in(own, id, device, home);
    accounts.push_back(TestAccount{id, handle, std::move(device), pub, std::move(own)});
  }
  return accounts;
}

}  // namespace corvane::test
