/*
 * Admits a new device to the account in two stages. The first turns a link code into a
 * PendingApproval and adds nothing yet; the second takes that value, fetches the newest proof the
 * new device posted and checks it step by step: signature, device key, account, HPKE key hash,
 * typed code. Only then is the chain extended, and the account's secrets follow in a bundle sealed
 * to the key just checked. The second stage keeps its progress on the server and in the chain
 * rather than in the PendingApproval, so the caller can repeat it with the same value until it
 * answers true.
 */
#include "core/client/devices/approval.h"

#include <algorithm>

#include "core/client/backup/backup.h"
#include "core/client/chats/send.h"
#include "core/client/devices/chain.h"
#include "core/client/devices/codes.h"
#include "core/client/history/history.h"
#include "core/client/history/media.h"
#include "core/client/link_code.h"
#include "core/unicode.h"
#include "crypto/random.h"

namespace corvane::client::devices {

namespace {

using json::JsonValue;

// A view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The new device's newest proof, or none while it has left none.
std::optional<signed_::SignedRecord> newest_proof(Client& client,
                                                  const identity::DeviceKey& device) {
  JsonValue answer;
  try {
    answer = client.api.request("GET", "link/proof/" + json::base64url(device));
  } catch (const Error& e) {
    // A 404 is the ordinary waiting state and lets the caller poll again; any other refusal or
    // failure is passed on.
    if (const api::ApiError* refusal = e.api_error(); refusal && refusal->status == 404)
      return std::nullopt;
    throw;
  }
  const JsonValue* proof = json::get(answer, "proof");
  if (!proof) throw Error::literal("proof");
  return signed_::parse(*proof);
}

}  // namespace

PendingApproval start_approval(Client& client, std::string_view code, std::string_view name,
                               bool scanned) {
  const ParsedLinkCode parsed = parse_link_code(code);
  // A code that names no server passes; the check applies only to one that does.
  if (parsed.server && *parsed.server != client.server)
    throw Error::composed(fill("that device is signing in through {}, but your account is on {}",
                               {*parsed.server, client.server}));
  if (own_state(client).devices.contains(parsed.device))
    throw Error::literal("that device is already signed in");
  PendingApproval approval;
  approval.name = std::string(unicode::trim_white_space(name));
  // A scan carries the whole code from the new device's screen, HPKE key hash included, so
  // there is nothing left for the user to confirm by typing.
  if (!(scanned && parsed.key_hash)) approval.code = confirmation_code();
  approval.device = parsed.device;
  // Decides later whether a bundle can be sent at all: without a hash there is nothing to check
  // the new device's HPKE key against.
  approval.hash = parsed.key_hash;
  return approval;
}

bool finish_approval(Client& client, const PendingApproval& approval) {
  const std::optional<signed_::SignedRecord> proof = newest_proof(client, approval.device);
  if (!proof) return false;
  if (!proof->k) throw Error::literal("signed: k isn't a public key");
  // The record is verified with the key it carries itself, which proves only that its signer holds
  // that key. The comparison with the approved device just below is what ties it to the link code.
  signed_::verify(*proof, "link-proof", *proof->k);
  if (*proof->k != approval.device)
    throw Error::literal("the proof isn't from the device being approved");
  const JsonValue body = json::parse(proof->b);
  // The account ID is inside the signed body, so a proof made for one account can't be used to
  // join another.
  if (json::get_text(body, "id") != client.id)
    throw Error::literal("the proof is for another account");

  // Only a key whose hash the link code carried may receive the account's secrets.
  std::optional<Bytes> hpke;
  if (approval.hash) {
    const JsonValue* member = json::get(body, "hpke");
    std::optional<Bytes> key = member ? json::as_bytes(*member) : std::nullopt;
    // A missing or malformed key fails in the same way as one with the wrong hash.
    if (!key || identity::sha256(*key) != *approval.hash)
      throw Error::literal("the key the new device left on the server doesn't match its link code");
    hpke = std::move(key);
  }

  if (!approval.code.empty()) {
    // The new device posts a first proof without a code and a second one once the user has typed
    // it, so a missing code means waiting, while a different code is an error.
    if (!json::get(body, "code")) return false;
    if (normalize_code(json::get_text(body, "code")) != normalize_code(approval.code))
      throw Error::composed(
          fill("the code typed on the new device doesn't match {}; check it and try again there",
               {approval.code}));
  }

  // A repeated call after a failed bundle finds the device on the chain already.
  const identity::ChainState state = own_state(client);
  if (!state.devices.contains(approval.device))
    append_chain_entry(client, state,
                       {identity::op::add_device(
                           approval.device, approval.name.empty() ? "New device" : approval.name)});
  // A link code without a hash ends with the device on the chain and no bundle sent.
  if (hpke) send_link_bundle(client, *hpke);
  return true;
}

// The caller must have matched `hpke_public` to the link code first: it isn't checked again here,
// and whoever holds its private half can read the account key.
void send_link_bundle(Client& client, std::span<const std::uint8_t> hpke_public) {
  const crypto::Secret key = backup::account_key(client);

  json::Array contacts;
  for (const auto& [id, peer] : client.peers)
    if (peer.state == PeerState::contact) contacts.emplace_back(id);
  json::Array groups;
  // Skips chats that have no group yet and groups this account has left.
  for (const auto& [chat_key, chat] : client.chats)
    if (chat.group && !chat.left) groups.push_back(JsonValue::bytes(*chat.group));

  JsonValue bundle = JsonValue::object();
  bundle.set("id", client.id);
  bundle.set("contacts", std::move(contacts));
  bundle.set("groups", std::move(groups));
  bundle.set("account-key", JsonValue::bytes(key.view()));

  // A header line alone holds no history worth a file.
  const std::string history = history::export_(client);
  // Counts line breaks: a header line alone gives 1 and is skipped, a header and one message line,
  // each ended by a break, give 2 and are uploaded.
  if (std::count(history.begin(), history.end(), '\n') >= 2) {
    std::vector<JsonValue> refs =
        history::upload_media(client, text_bytes(history), "history.jsonl", "application/jsonl");
    bundle.set("history", json::Array(std::make_move_iterator(refs.begin()),
                                      std::make_move_iterator(refs.end())));
  }

  // Signed, so that the new device can tell it from one the server sealed to the same key.
  signed_::SignedRecord record = signed_::sign("link-bundle", bundle, client.device);
  std::string plain = signed_::to_text(record);
  // The info string and the account ID are inputs of the seal, so the new device needs the same
  // two values to open it.
  const Bytes sealed =
      mls::hpke_seal(hpke_public, link_bundle_info, text_bytes(client.id), text_bytes(plain));
  // The text and the record's body both carry the account key, so they are overwritten once the
  // sealed copy exists.
  crypto::wipe(plain.data(), plain.size());
  crypto::wipe(record.b.data(), record.b.size());

  JsonValue delivery = JsonValue::object();
  delivery.set("id", JsonValue::bytes(crypto::random_bytes(16)));
  delivery.set("kind", "link");
  // Addressed to the account, not to one device; the seal decides who can read it.
  delivery.set("to", json::Array{JsonValue(client.id)});
  delivery.set("data", JsonValue::bytes(sealed));
  // No result at all is no confirmation either.
  if (const auto refused = chats::post_delivery(client, std::move(delivery),
                                                Error::composed("the link bundle wasn't sent: ")))
    throw Error::composed(fill("the link bundle wasn't sent: {}", {*refused}));
}

}  // namespace corvane::client::devices
