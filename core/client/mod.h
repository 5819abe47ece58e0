// The client object: one signed-in account, with everything its profile folder keeps.
//
// Every client module (sign-in and sync, messaging, groups, contacts, devices) is a set of
// plain synchronous operations on a `Client`. The client is written back by the profile saver
// after every state-changing operation, and read back by the loader; the fields marked
// "memory only" below start empty at every load. The chat map and the history log mark the
// entries an operation reaches for writing (marked_map.h), so the saver serialises and writes
// again only what may have changed.
//
// The `events` queue is the one road from the core to the interface: modules push events
// while they work and the sync passes drain them, in push order, into their result.
//
// Threads: a client is used by one thread at a time, under its account's core mutex. Caches
// that read-only operations update (chains, handles, homes, device times, events) are plain
// members changed through the non-const client those operations take.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include "core/api/api.h"
#include "core/client/backup/account_data.h"
#include "core/client/calls/record.h"
#include "core/client/profiles/card.h"
#include "core/client/profiles/picture_cache.h"
#include "core/client/records.h"
#include "core/client/store/saved.h"
#include "core/client/verify/state.h"
#include "core/error.h"
#include "core/identity/identity.h"
#include "core/json/json.h"
#include "core/mls/mls.h"
#include "core/signed.h"
#include "crypto/secret.h"

namespace corvane::client {

enum class PeerState : std::uint8_t { pending_out = 0, pending_in = 1, contact = 2, blocked = 3 };

// "pending-out", "pending-in", "contact" or "blocked".
std::string_view peer_state_name(PeerState state);
// The state a stored text names; any other text counts as a contact.
PeerState peer_state_from(std::string_view text);

// A contact's record: the handle it was met under, the digest of a pending contact request.
struct Peer {
  std::string handle;
  std::optional<Bytes> request;
  PeerState state = PeerState::contact;
  bool operator==(const Peer&) const = default;
};

// The devices a contact had when the user verified them.
struct VerifiedDevices {
  std::set<identity::DeviceKey> devices;
  std::uint64_t ts = 0;
  bool changed = false;
  bool operator==(const VerifiedDevices&) const = default;
};

// An account move that has begun and not finished.
struct PendingMove {
  std::string url;
  std::string server;
  std::string handle;
  std::string invite;
  Bytes entry;  // 32 bytes
  std::optional<json::JsonValue> keys;
  bool operator==(const PendingMove&) const = default;
};

struct BackupState {
  bool on = false;
  std::uint64_t last = 0;
  std::uint64_t since_snapshot = 0;
  std::vector<std::string> pending;
  bool operator==(const BackupState&) const = default;
};

struct Presence {
  std::string state = "online";
  std::string status;
  bool operator==(const Presence&) const = default;
};

struct ContactPresence {
  std::string state;
  std::string status;
  std::uint64_t ts = 0;
};

// When an approved add whose person had no key packages is tried next, and how long the
// wait before that try was (it grows at every try that finds none).
struct AddRetry {
  std::uint64_t next = 0;
  std::uint64_t delay = 0;
  bool operator==(const AddRetry&) const = default;
};

// ---- Events for the interface --------------------------------------------------------------

namespace event {
struct ContactRequest {
  std::string handle;
};
struct Joined {
  std::string chat;
};
struct Message {
  std::string chat, from, body;
  std::uint64_t ts = 0;
};
struct Sent {
  std::string chat, body;
  std::uint64_t ts = 0;
};
struct ChatEvent {
  std::string chat;
};
struct Typing {
  std::string chat, from;
  bool on = false;
};
struct Declined {
  std::string handle;
};
struct Verify {
  std::string chat;
};
struct AccountAlert {
  std::string level;  // "notice" or "alarm"
  std::string text;
};
struct Presence {
  std::string id;
};
struct Call {
  std::string chat, state;
};
struct Note {
  std::string text;
};
}  // namespace event

// The variant's index is the event's number: the order is part of the interface.
using ClientEvent = std::variant<event::ContactRequest, event::Joined, event::Message, event::Sent,
                                 event::ChatEvent, event::Typing, event::Declined, event::Verify,
                                 event::AccountAlert, event::Presence, event::Call, event::Note>;

// The "kind" text of the update object an event becomes.
std::string_view event_kind(const ClientEvent& event);

// ---- The client -----------------------------------------------------------------------------

class Client {
 public:
  // A new client: every map and list empty except `device_sync`, which holds the own ID.
  Client(std::filesystem::path folder, api::ApiClient api, std::string server, std::string id,
         std::string handle, crypto::Secret device_seed, mls::MlsContext mls);

  // Stored in the profile.
  std::filesystem::path folder;
  api::ApiClient api;
  std::string server;
  std::string id;
  std::string handle;
  crypto::Secret device;           // the 32-byte Ed25519 seed
  identity::DeviceKey device_key;  // its public key
  mls::MlsContext mls;
  backup::AccountData account;
  std::uint64_t account_version = 0;
  std::optional<crypto::Secret> account_key;  // 16 bytes
  std::optional<Bytes> link_secret;
  // A link bundle, as sealed, that couldn't be judged or fetched in full yet (the server or the
  // network failed); tried again at the start of the next pass while the link secret lasts.
  std::optional<Bytes> link_bundle;
  std::optional<Bytes> pending_rotation;  // 32 bytes
  std::optional<PendingMove> pending_move;
  BackupState backup;
  bool call_direct = false;
  Presence presence;
  std::map<std::string, Peer> peers;
  ChatMap chats;
  LogMap log;
  std::map<ChatKey, verify::VerifyState> rounds;
  std::map<std::string, identity::Chain> chains;
  std::map<std::string, VerifiedDevices> verified;
  std::map<std::string, profiles::ProfileCard> profiles;
  // Registration steps that still have to reach the server: key packages to upload and the
  // recovery wrap of the account key. Both are finished by the next sign-in.
  bool needs_key_packages = false;
  std::optional<json::JsonValue> pending_recovery_wrap;
  // When a pass first found this device fallen behind beyond repair (an inbox gap, or a
  // group's commits trimmed from its hub), 0 once a pass finds nothing; and when this device
  // last re-joined its chats as a new device, 0 for never.
  std::uint64_t fell_behind_since = 0;
  std::uint64_t rejoined_at = 0;
  // Application messages saved and posted whose hub answer is still to come, oldest first.
  std::vector<OutboxItem> outbox;

  // Memory only.
  std::map<std::string, std::string> chain_handles;
  std::map<std::string, std::string> chain_homes;
  std::map<std::string, std::uint64_t> device_cache;
  std::map<std::string, ContactPresence> contact_presence;
  // Profile pictures already fetched, and per contact the highest card version a presence
  // frame already made this device fetch, so frames repeating a version fetch it once.
  profiles::PictureCache avatars;
  std::map<std::string, std::uint64_t> presence_fetched;
  std::set<std::string> device_sync;
  std::uint64_t device_sync_at = 0;
  // (group, account) → when the device sync first found that account's only devices in the
  // group rotated away to a device without key packages yet.
  std::map<std::pair<Bytes, std::string>, std::uint64_t> device_sync_state;
  // (chat, add request) → when the approved add may next be tried, and the wait that led
  // there, for approvals whose person had no key packages at the last try.
  std::map<std::pair<ChatKey, std::string>, AddRetry> add_retry;
  std::optional<std::int64_t> noted_clock_offset;
  bool inbox_gap = false;
  // Whether the notice that a due re-join waits for the once-a-day rule was given for the
  // current stretch of fallen-behind passes.
  bool rejoin_held_told = false;
  // The cursor of an inbox batch whose effects are saved but whose acknowledgement failed;
  // the next pull acknowledges it before it asks for more, so the batch isn't handled twice.
  std::optional<std::string> unacked;
  std::vector<ClientEvent> events;
  // The call, its rings and the calls going on in group chats; the call updates queued for
  // the call tick, kept apart from `events`, which the inbox pass drains.
  calls::CallState call_state;
  std::vector<ClientEvent> call_updates;
  // What the last saves wrote of the chats and the log, for the next save to reuse.
  store::SavedParts saved;

  void push(ClientEvent event) { events.push_back(std::move(event)); }
  void alert(std::string level, std::string text) {
    push(event::AccountAlert{std::move(level), std::move(text)});
  }
  // Moves every queued event, in push order, to the end of `out`; the queue is left empty.
  void drain_events(std::vector<ClientEvent>& out);
};

// ---- Shared helpers ---------------------------------------------------------------------------

// The handle to show for an identity: the own handle, a peer's stored handle (even when
// empty), a handle from a stored chain, else the ID itself.
std::string handle_of(const Client& client, std::string_view id);
std::vector<std::string> handle_list(const Client& client, const std::set<std::string>& ids);
// The items joined with ", ", as a note lists people.
std::string comma_list(const std::vector<std::string>& items);
// "you" for the own ID, else "@" and the handle.
std::string mention(const Client& client, std::string_view id);
std::string chat_title(const Client& client, std::string_view key);
// The direct chat with a contact, made with the defaults when there is none yet.
Chat& direct_chat(Client& client, std::string_view contact_id);
Chat* chat_mut(ChatMap& chats, std::string_view key);
std::set<std::string> group_member_ids(Client& client, std::span<const std::uint8_t> group_id);
// The accounts behind a list of group members, each once.
std::set<std::string> people_of(const std::vector<mls::MemberIdentity>& members);
// The content's "target" as the text form of a message ID.
std::string content_target(const json::JsonValue& content);
std::string id_text(std::span<const std::uint8_t> bytes);
std::optional<identity::DeviceKey> key32(std::span<const std::uint8_t> bytes);
bool has_message(const std::vector<Message>& messages, std::string_view id);
const Message* find_message(std::string_view id, const std::vector<Message>& messages);
Message* find_message_mut(std::string_view id, MarkedList<Message>& messages);
const Message* find_message_with_ref(std::string_view id, const std::vector<Message>& messages);
const Message* find_message_by_bytes(std::span<const std::uint8_t> id,
                                     const std::vector<Message>& messages);
bool sha256_matches(std::span<const std::uint8_t, 32> digest, std::span<const std::uint8_t> bytes);
std::string take_resolved_field(profiles::ProfileCard card);
void fail_verify_round(std::map<ChatKey, verify::VerifyState>& rounds, std::string_view key,
                       std::string text);

// Refuses anything that isn't an identity ID before it can reach a request path.
void check_identity_id(std::string_view id);
// Refuses a home or hub name that isn't a server name; an empty text is allowed where the
// caller knows no home.
void check_server_name(std::string_view name, bool allow_empty);

}  // namespace corvane::client
