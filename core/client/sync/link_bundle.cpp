#include "core/client/sync/link_bundle.h"

#include "core/client/backup/data_sync.h"
#include "core/client/chains.h"
#include "core/client/history/history.h"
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

// What a bundle brings, read and checked in full before any of it is applied.
struct Bundle {
  crypto::Secret account_key;
  std::vector<std::string> contacts;  // identity IDs this device has no peer for yet
  std::optional<std::vector<JsonValue>> history;
};

Bundle read_bundle(const Client& client, std::span<const std::uint8_t> data) {
  const Bytes plain = mls::hpke_open(crypto::Secret(*client.link_secret), link_bundle_info,
                                     text_bytes(client.id), data);
  const JsonValue bundle = json::parse(std::span<const std::uint8_t>(plain));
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
  if (const json::Array* history = optional_array(bundle, "history")) read.history = *history;
  return read;
}

}  // namespace

void handle_link_bundle(Client& client, std::string_view from, std::span<const std::uint8_t> data,
                        std::vector<ClientEvent>& events) {
  if (from != client.id) throw Error::literal("a link bundle from another account");
  if (!client.link_secret) return;
  Bundle bundle = read_bundle(client, data);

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
    const history::ImportCounts counts = history::import_from_device(client, *bundle.history);
    message += fill(" and {} messages", {std::to_string(counts.imported)});
  }
  store::save_profile(client);
  events.push_back(event::AccountAlert{"notice", message + "."});
}

}  // namespace corvane::client::sync
