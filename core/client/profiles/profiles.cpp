#include "core/client/profiles/profiles.h"

#include <algorithm>

#include "core/client/chains.h"
#include "core/client/contacts/invites.h"
#include "core/client/handles/handles.h"
#include "core/client/mod.h"
#include "core/client/store/store.h"
#include "core/identity/identity.h"
#include "core/platform/clock.h"

namespace corvane::client::profiles {
namespace {

using json::JsonValue;

// The links as they go on a card: trimmed, blanks left out, "https://" put in front of a link
// typed without a scheme. The link that fails is named in the form that was tested.
std::vector<std::string> card_links(const std::vector<std::string>& typed) {
  std::vector<std::string> out;
  for (const std::string& link : typed) {
    std::string tested = trim(link).text;
    if (tested.empty()) continue;
    if (tested.find("://") == std::string::npos) tested.insert(0, "https://");
    if (!handles::https_host(tested))
      throw Error::composed(fill("{} isn't an https link", {tested}));
    out.push_back(std::move(tested));
  }
  if (out.size() > max_links) throw Error::literal("at most 5 links");
  return out;
}

bool is_picture_type(std::string_view mime) {
  return mime == "image/png" || mime == "image/jpeg" || mime == "image/webp" || mime == "image/gif";
}

// Uploads a new picture in the clear and answers the media object the card will carry. The
// hash the server names must be the picture's: a card pointing at other bytes would show
// whatever the server chose.
JsonValue upload_picture(Client& client, const PictureChange::New& picture) {
  if (!is_picture_type(picture.mime))
    throw Error::literal("a profile picture is a PNG, JPEG, WebP, or GIF");
  if (picture.bytes.size() > max_picture) throw Error::literal("a profile picture is at most 1 MB");
  const JsonValue answer =
      client.api.post_bytes("media/upload-public", picture.mime, picture.bytes);
  const JsonValue* media = json::get(answer, "media");
  if (media == nullptr) throw Error::literal("no media in the answer");
  const Bytes hash = json::get_bytes(*media, "sha256");
  const identity::Digest want = identity::sha256(picture.bytes);
  if (!std::equal(hash.begin(), hash.end(), want.begin(), want.end()))
    throw Error::literal("the server stored a different picture");
  // Showing the own new picture then needs no download.
  client.avatars.put(hash, picture.bytes);
  return *media;
}

// A new public invite code that never runs out; it replaces the account's earlier public one.
std::string new_public_invite(Client& client) {
  const std::string text = contacts::create_invite(client, std::nullopt, true);
  const auto split = text.find("::");
  return split == std::string::npos ? std::string() : text.substr(split + 2);
}

JsonValue card_body(const Client& client, std::uint64_t v, const std::string& name,
                    const std::string& bio, const std::vector<std::string>& links,
                    const std::optional<JsonValue>& avatar, const std::string& invite) {
  JsonValue body = JsonValue::object();
  body.set("id", client.id);
  body.set("v", v);
  body.set("ts", platform::now());
  if (!name.empty()) body.set("name", name);
  if (!bio.empty()) body.set("bio", bio);
  if (!links.empty()) {
    json::Array array(links.begin(), links.end());
    body.set("links", std::move(array));
  }
  if (avatar) body.set("avatar", *avatar);
  if (!invite.empty()) body.set("invite", invite);
  return body;
}

bool is_status(const Error& error, std::uint16_t status) {
  const api::ApiError* refusal = error.api_error();
  return refusal != nullptr && refusal->status == status;
}

}  // namespace

ProfileCard publish(Client& client, std::string_view name, std::string_view bio,
                    const std::vector<std::string>& links, const PictureChange& picture,
                    bool public_invite) {
  const Trimmed card_name = trim(name);
  if (card_name.length > max_name) throw Error::literal("a name is at most 64 characters");
  const Trimmed card_bio = trim(bio);
  if (card_bio.length > max_bio) throw Error::literal("a bio is at most 500 characters");
  const std::vector<std::string> checked_links = card_links(links);

  const std::optional<ProfileCard> current = fetch_profile(client, client.id, true);
  std::uint64_t base = current ? current->v : 0;

  std::optional<JsonValue> avatar;
  if (std::holds_alternative<PictureChange::Keep>(picture.change)) {
    if (current) avatar = current->avatar;
  } else if (const auto* upload = std::get_if<PictureChange::New>(&picture.change)) {
    avatar = upload_picture(client, *upload);
  }

  std::string invite;
  bool make_invite = false;
  if (public_invite) {
    if (current && !current->invite.empty())
      invite = current->invite;
    else
      make_invite = true;
  }

  // A 409 means the server holds a newer card than this device saw (another device of the
  // account published meanwhile); a 400 with an invite on the card is most likely that invite
  // having been replaced by a newer public code. Each gets its retry, at most two in all.
  for (unsigned attempt = 0;; ++attempt) {
    if (make_invite) {
      invite = new_public_invite(client);
      make_invite = false;
    }
    if (base >= static_cast<std::uint64_t>(json::max_int))
      throw Error::literal("the profile card's version can't go any higher");
    const std::uint64_t v = base + 1;
    const signed_::SignedRecord record = signed_::sign(
        "profile",
        card_body(client, v, card_name.text, card_bio.text, checked_links, avatar, invite),
        client.device);
    JsonValue request = JsonValue::object();
    request.set("profile", signed_::to_value(record));
    try {
      client.api.request("POST", "profile", request);
    } catch (const Error& e) {
      if (attempt < 2 && is_status(e, 409)) {
        const std::optional<ProfileCard> held = fetch_profile(client, client.id, true);
        base = held ? std::max(v, held->v) : v;
        continue;
      }
      if (attempt < 2 && public_invite && is_status(e, 400)) {
        make_invite = true;
        continue;
      }
      throw;
    }

    ProfileCard card = parse_card(record);
    client.profiles[client.id] = card;
    store::save_profile(client);
    return card;
  }
}

std::optional<ProfileCard> fetch_profile(Client& client, std::string_view id, bool fresh) {
  const std::string key(id);
  if (!fresh) {
    if (auto cached = cached_profile(client, id)) return cached;
  }
  check_identity_id(id);
  const auto known = client.chain_homes.find(key);
  const std::string home = known == client.chain_homes.end() ? std::string() : known->second;
  check_server_name(home, true);

  JsonValue answer;
  try {
    answer = client.api.request(
        "GET", "profile/" + api::percent_encode(id) + "?home=" + api::percent_encode(home));
  } catch (const Error& e) {
    if (!is_status(e, 404)) throw;
    return cached_profile(client, id);
  }
  const JsonValue* value = json::get(answer, "profile");
  if (value == nullptr) throw Error::literal("no profile in the answer");
  const signed_::SignedRecord record = signed_::parse(*value);
  if (!record.k) throw Error::literal("signed: k isn't a public key");
  signed_::verify(record, "profile", *record.k);
  if (json::get_text(json::parse(record.b), "id") != id)
    throw Error::literal("the server sent someone else's profile");
  // The card names its own signer; only the owner's chain says whether that key speaks for
  // them.
  const PeerChain chain = fetch_peer_chain(client, id, home, false);
  if (!chain.state.devices.contains(*record.k))
    throw Error::literal("that profile isn't signed by one of their devices");
  ProfileCard card = parse_card(record);

  // A server replaying an old card mustn't undo a newer one this device has already seen.
  auto [slot, added] = client.profiles.try_emplace(key, card);
  if (!added) {
    if (slot->second.v > card.v) return slot->second;
    slot->second = card;
  }
  return card;
}

std::optional<ProfileCard> cached_profile(const Client& client, std::string_view id) {
  const auto it = client.profiles.find(std::string(id));
  if (it == client.profiles.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> display_name(const Client& client, std::string_view id) {
  const auto it = client.profiles.find(std::string(id));
  if (it == client.profiles.end() || it->second.name.empty()) return std::nullopt;
  return it->second.name;
}

}  // namespace corvane::client::profiles
