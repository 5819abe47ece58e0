#include "core/client/sync/link_bundle.h"

#include "core/client/backup/data_sync.h"
#include "core/client/chains.h"
#include "core/client/history/history.h"
#include "core/client/history/media.h"
#include "core/client/link_code.h"
#include "core/client/store/store.h"
#include "core/identity/identity.h"

namespace corvane::client::sync {

namespace {

using json::JsonValue;

std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// An optional member that must be an array when it is there.
const json::Array* optional_array(const JsonValue& bundle, std::string_view name) {
  if (!json::get(bundle, name)) return nullptr;
  return &json::get_array(bundle, name);
}

// A bundle that can't be judged or fetched in full now because the server or the network
// failed; nothing in it was found wrong.
class NotNow : public Error {
 public:
  explicit NotNow(Error cause) : Error(std::move(cause)) {}
};

// What a bundle brings, read, checked and fetched in full before any of it is taken in.
struct Bundle {
  crypto::Secret account_key;
  std::vector<std::string> contacts;  // identity IDs this device has no peer for yet
  std::optional<history::CheckedHistory> history;
};

// The sealed bundle opened: the record a device of the account signed, its signer, its body.
struct Opened {
  identity::DeviceKey signer{};
  JsonValue body;
};

Opened open_bundle(const Client& client, std::span<const std::uint8_t> data) {
  const Bytes plain = mls::hpke_open(crypto::Secret(*client.link_secret), link_bundle_info,
                                     text_bytes(client.id), data);
  const signed_::SignedRecord record = signed_::parse_text(
      std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  Opened opened;
  opened.signer = signed_::verify_self(record, "link-bundle");
  opened.body = json::parse(record.b);
  return opened;
}

// The server seals nothing it can't read, but it saw this device's HPKE key and writes the
// delivery's sender itself: only the signature of a current device of the account, on a chain
// that hashes to the account's ID, says a bundle came from one of the user's devices.
void check_signer(Client& client, const identity::DeviceKey& signer) {
  identity::ChainState state;
  try {
    state = peer_account(client, client.id);
  } catch (const Error& e) {
    throw NotNow(e.context("the account's chain can't be read"));
  }
  if (!state.devices.contains(signer))
    throw Error::literal("a link bundle signed by a device that isn't on the account");
}

history::CheckedHistory fetch_history(Client& client, const json::Array& refs) {
  Bytes text;
  try {
    text = history::download_from_device(client, std::vector<JsonValue>(refs.begin(), refs.end()));
  } catch (const history::FetchFailed& e) {
    throw NotNow(e.context("the history can't be downloaded"));
  }
  return history::check(client, text);
}

Bundle read_bundle(Client& client, std::span<const std::uint8_t> data) {
  const Opened opened = open_bundle(client, data);
  const JsonValue& bundle = opened.body;
  if (json::get_text(bundle, "id") != client.id)
    throw Error::literal("a link bundle for another account");
  const Bytes key = json::get_bytes(bundle, "account-key");
  if (key.size() != 16) throw Error::literal("bad account key");

  Bundle read{crypto::Secret(key), {}, std::nullopt};
  if (const json::Array* contacts = optional_array(bundle, "contacts"))
    for (const JsonValue& element : *contacts) {
      // Anything that isn't an identity ID could never be a contact; it is passed over.
      const std::string* id = element.as_text();
      if (!id || !identity::is_identity_id(*id) || *id == client.id || client.peers.contains(*id))
        continue;
      read.contacts.push_back(*id);
    }
  // The groups come by Welcome from the device sync; the list is only checked for its form.
  optional_array(bundle, "groups");
  const json::Array* history = optional_array(bundle, "history");

  check_signer(client, opened.signer);
  if (history) read.history = fetch_history(client, *history);
  return read;
}

// Takes the bundle in whole, or keeps it for the next pass (in place of any kept before) when
// the server or the network failed on the way, or throws what is wrong with it, having taken
// nothing of it in; a refused bundle leaves one kept before where it is.
void take_bundle(Client& client, const Bytes& data, std::vector<ClientEvent>& events) {
  Bundle bundle;
  try {
    bundle = read_bundle(client, data);
  } catch (const NotNow& e) {
    client.link_bundle = data;
    events.push_back(
        event::Note{fill("the link bundle waits for the next pass: {}", {e.message()})});
    return;
  }

  client.link_bundle.reset();
  client.link_secret.reset();
  client.account_key = std::move(bundle.account_key);
  try {
    backup::fetch_account_data(client);
  } catch (const Error&) {
    // The account data is read again at the next sync; the link goes on without it.
  }
  for (const std::string& id : bundle.contacts) {
    std::string handle = id;
    try {
      const PeerChain chain = fetch_peer_chain(client, id, "", false);
      if (!chain.state.handle.empty()) handle = chain.state.handle;
    } catch (const Error&) {
    }
    client.peers.try_emplace(id, Peer{handle, std::nullopt, PeerState::contact});
  }
  std::string message = "Signed in. Your other device sent your settings";
  if (bundle.history) {
    const history::ImportCounts counts =
        history::import_checked_from_device(client, *bundle.history);
    message += fill(" and {} messages", {std::to_string(counts.imported)});
  }
  store::save_profile(client);
  events.push_back(event::AccountAlert{"notice", message + "."});
}

}  // namespace

void handle_link_bundle(Client& client, std::string_view from, std::span<const std::uint8_t> data,
                        std::vector<ClientEvent>& events) {
  if (from != client.id) throw Error::literal("a link bundle from another account");
  if (!client.link_secret) return;
  take_bundle(client, Bytes(data.begin(), data.end()), events);
}

void retry_link_bundle(Client& client, std::vector<ClientEvent>& events) {
  if (!client.link_bundle) return;
  if (!client.link_secret) {
    client.link_bundle.reset();
    return;
  }
  const Bytes data = *client.link_bundle;
  try {
    take_bundle(client, data, events);
  } catch (const Error& e) {
    client.link_bundle.reset();
    events.push_back(event::Note{fill("skipped the kept link bundle: {}", {e.message()})});
  }
}

}  // namespace corvane::client::sync
