// Key packages: each device publishes its own; claims hand out one per device.

#include <set>

#include "testserver/body.h"
#include "testserver/endpoints.h"
#include "testserver/peers.h"

namespace corvane::testserver {
namespace {

constexpr std::size_t max_packages = 100;
constexpr std::size_t max_package_size = 65536;
constexpr std::size_t max_claimed_devices = 250;
// 100 packages of 64 KiB and a last-resort one, in base64url.
constexpr std::size_t max_upload_body = 16u << 20;

DeviceKey device_key(const Bytes& b) {
  DeviceKey k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

Response post_upload(Context& ctx, Request& request) {
  const Session session = ctx.session(request);
  json::JsonValue body = parse_body(request);
  Fields fields(body);
  std::vector<Bytes> packages;
  for (const json::JsonValue& p : fields.array("packages", 1, max_packages)) {
    packages.push_back(bytes_of(p, "a key package", 1, max_package_size));
  }
  Bytes last_resort = fields.bytes_between("last-resort", 1, max_package_size);
  const bool replace = fields.optional_boolean("replace").value_or(false);
  fields.done();

  Store& store = ctx.store();
  if (replace) store.drop_packages(session.account, session.device);
  for (const Bytes& p : packages) store.add_package(session.account, session.device, p);
  store.set_last_resort(session.account, session.device, last_resort);
  json::JsonValue answer = json::JsonValue::object();
  answer.set("count", store.package_count(session.account, session.device));
  return json_response(answer);
}

Response post_claim(Context& ctx, Request& request) {
  // A peer forwards claims for its own users; they have no session here.
  if (!request.forwarded) ctx.session(request);
  json::JsonValue body = parse_body(request);
  Fields fields(body);
  const std::string id = fields.text("id", 1, 64);
  fields.optional_bytes("group", 32);
  std::optional<std::set<DeviceKey>> listed;
  if (const json::Array* devices = fields.optional_array("devices", 1, max_claimed_devices)) {
    listed.emplace();
    for (const json::JsonValue& d : *devices) {
      if (!listed->insert(device_key(bytes_of(d, "a device key", 32, 32))).second) {
        bad_request("a device is listed twice");
      }
    }
  }
  fields.done();

  Store& store = ctx.store();
  if (!store.account_exists(id)) {
    if (request.forwarded) not_found("no-account", "no account " + id);
    // The account may live on a peer: the first peer that knows it answers.
    for (const auto& [name, url] : ctx.config().peers) {
      Response answer = ctx.peers().forward(name, "POST", "keypackages/claim", &body);
      if (answer.status != 404) return answer;
    }
    not_found("no-account", "no account " + id);
  }
  json::JsonValue packages = json::JsonValue::array();
  for (const DeviceKey& device : store.devices(id)) {
    if (listed && !listed->contains(device)) continue;
    std::optional<Bytes> kp = store.claim_package(id, device);
    if (!kp) continue;
    json::JsonValue item = json::JsonValue::object();
    item.set("device", json::JsonValue::bytes(std::span<const std::uint8_t>(device)));
    item.set("kp", json::JsonValue::bytes(std::move(*kp)));
    packages.push(std::move(item));
  }
  json::JsonValue answer = json::JsonValue::object();
  answer.set("packages", std::move(packages));
  return json_response(answer);
}

}  // namespace

void add_key_package_routes(Router& router, Context& ctx) {
  router.add(
      "POST", "keypackages/upload", [&ctx](Request& r) { return post_upload(ctx, r); },
      max_upload_body);
  router.add("POST", "keypackages/claim", [&ctx](Request& r) { return post_claim(ctx, r); });
}

}  // namespace corvane::testserver
