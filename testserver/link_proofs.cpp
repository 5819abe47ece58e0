// Link proofs: what a new device leaves for the account it wants to join, before it has a
// session, and what the approving device reads back.
//
// A proof is a "link-proof" record signed by the new device's key and naming that key by `k`;
// its body names the account and may carry the device's HPKE key and the confirmation code
// the user typed on it. The server keeps the newest proof of each key and hands it only to a
// signed-in device of the account the proof names. Anyone may post one, so each account keeps
// the proofs of a bounded number of keys, the oldest going first.

#include "core/identity/identity.h"
#include "testserver/body.h"
#include "testserver/endpoints.h"

namespace corvane::testserver {
namespace {

constexpr std::size_t proofs_per_account = 16;
constexpr std::size_t max_hpke = 4096;
constexpr std::size_t max_code = 64;

Response post_proof(Context& ctx, Request& request) {
  allow_query(request, {});
  json::JsonValue body = parse_body(request);
  Fields fields(body);
  const signed_::SignedRecord proof = fields.record("proof");
  fields.done();

  if (proof.t != "link-proof") {
    throw HttpError(400, "bad-record", "the proof must be a link-proof record");
  }
  if (!proof.k) throw HttpError(400, "bad-record", "the proof must name its signer by k");
  const json::JsonValue proof_body = record_body(proof, "link-proof");
  Fields members(proof_body, "link-proof body");
  const std::string id = members.text("id", 1, 64);
  const std::uint64_t ts = members.uint("ts");
  if (members.has("hpke")) members.bytes_between("hpke", 0, max_hpke);
  members.optional_text("code", 0, max_code);
  members.done();
  if (!identity::is_identity_id(id)) bad_request("link-proof body: \"id\" must be an identity ID");
  try {
    signed_::verify(proof, "link-proof", *proof.k);
  } catch (const Error& e) {
    throw HttpError(400, "bad-record", "link-proof: " + e.message());
  }
  if (!ctx.store().account_exists(id)) not_found("no-account", "no account " + id);
  ctx.check_time(ts, "the proof's time");

  ctx.store().keep_link_proof(*proof.k, id, proof, proofs_per_account);
  return json_response(json::JsonValue::object());
}

Response get_proof(Context& ctx, Request& request) {
  const Session session = ctx.session(request);
  allow_query(request, {});
  const std::string& text = request.params.at(0);
  const std::optional<Bytes> key =
      text.size() == 43 ? json::try_base64url(text) : std::optional<Bytes>();
  if (!key || key->size() != 32) {
    bad_request(quoted(text) + " isn't a device key (43 characters of base64url)");
  }
  identity::DeviceKey device{};
  std::copy(key->begin(), key->end(), device.begin());
  // Another account's proof is answered like none, so nobody learns which keys are linking
  // where.
  const auto held = ctx.store().link_proof(device);
  if (!held || held->first != session.account) not_found("not-found", "no proof of that key");
  json::JsonValue answer = json::JsonValue::object();
  answer.set("proof", signed_::to_value(held->second));
  return json_response(answer);
}

}  // namespace

void add_link_proof_routes(Router& router, Context& ctx) {
  router.add("POST", "link/proof", [&ctx](Request& r) { return post_proof(ctx, r); });
  router.add("GET", "link/proof/{}", [&ctx](Request& r) { return get_proof(ctx, r); });
}

}  // namespace corvane::testserver
