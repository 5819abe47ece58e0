/*
 * Ties a commit to its group's hub through a signed receipt. The hub named in the receipt must be
 * the one in the local group state; its key is then looked up in the hub's server document, and
 * the signed fields are compared with the delivery. The first mismatch throws.
 */
#include "core/client/sync/receipts.h"

namespace corvane::client::sync {

std::uint64_t check_commit_receipt(Client& client, const json::JsonValue& delivery,
                                   std::span<const std::uint8_t> commit) {
  const json::JsonValue* receipt_value = json::get(delivery, "receipt");
  if (!receipt_value) throw Error::literal("commit without a receipt");
  const signed_::SignedRecord receipt = signed_::parse(*receipt_value);
  if (!receipt.kid) throw Error::literal("receipt must name a server key");
  const json::JsonValue body = json::parse(receipt.b);
  const std::string hub = json::get_text(body, "hub");
  const Bytes group = json::get_bytes(delivery, "group");

  std::string group_hub;
  try {
    group_hub = mls::group_extension(client.mls, group).hub;
  } catch (const Error& e) {
    throw e.context("the receipt's group can't be checked");
  }
  // Compared before any key is fetched, so the receipt can't choose whose keys it is judged by.
  if (group_hub != hub) throw Error::literal("the receipt isn't from the group's hub");

  json::JsonValue document;
  if (hub == client.server) {
    document = client.api.discover();
  } else {
    // Another hub's document comes through this account's own server, and the name is checked
    // before it becomes part of the path.
    check_server_name(hub, false);
    document = client.api.request("GET", "servers/" + api::percent_encode(hub));
  }
  const json::JsonValue* key = nullptr;
  for (const auto& entry : json::get_array(document, "keys")) {
    const json::JsonValue* kid = json::get(entry, "kid");
    if (kid && kid->as_text() && *kid->as_text() == *receipt.kid) {
      key = &entry;
      break;
    }
  }
  if (!key) throw Error::literal("receipt key isn't in the hub's server document");
  const Bytes pub = json::get_bytes(*key, "pub");
  if (pub.size() != 32) throw Error::literal("bad server key");
  signed_::verify(receipt, "commit-receipt", pub);

  const Bytes hash = json::get_bytes(body, "hash");
  const auto expected = identity::sha256(commit);
  // The length is tested first because std::equal would read past the 32 bytes of `expected` if
  // the hash were longer.
  if (hash.size() != 32 || !std::equal(hash.begin(), hash.end(), expected.begin()) ||
      json::get_bytes(body, "group") != group ||
      json::get_uint(body, "epoch") != json::get_uint(delivery, "epoch"))
    throw Error::literal("receipt doesn't match the commit");
  return json::get_uint(body, "ts");
}

}  // namespace corvane::client::sync
