/*
 * Copies client records field by field into the JSON objects the interface reads, without changing
 * the client. Lists start as explicit arrays, so an empty one is [] and not null, and they keep
 * the order of their input. Values that may be absent, such as a link's domain or the backup
 * sequence, are written as null, so their keys are present either way.
 */
#include "core/app/lists.h"

#include "core/client/handles/handles.h"

namespace corvane::app {

Json profile_links_json(std::span<const std::string> links) {
  Json out = Json::array();
  for (const std::string& link : links) {
    // A link without a valid https host stays in the list with its URL and a null domain.
    auto host = client::handles::https_host(link);
    Json o = Json::object();
    o["url"] = link;
    o["domain"] = host ? Json(*host) : Json(nullptr);
    out.push_back(std::move(o));
  }
  return out;
}

Json profile_json(const client::Client& client, std::string_view id,
                  const client::profiles::ProfileCard& card) {
  // The handle comes from the client's look-up by ID, not from the card, and serves both "handle"
  // and the invite text.
  const std::string handle = client::handle_of(client, id);
  Json o = Json::object();
  o["id"] = std::string(id);
  o["handle"] = handle;
  o["v"] = card.v;
  o["name"] = card.name;
  o["bio"] = card.bio;
  o["links"] = profile_links_json(card.links);
  o["has_avatar"] = card.avatar.has_value();
  // With handle "ana" and invite "k7" the text is "@ana::k7"; a card with an empty invite gives
  // null, not a text with nothing after the colons.
  o["invite"] = card.invite.empty() ? Json(nullptr) : Json("@" + handle + "::" + card.invite);
  return o;
}

Json backup_status(const client::Client& client) {
  // Without a pointer `elsewhere` is false and `seq` null; the tests below check for it before
  // reading through it.
  const auto& pointer = client.account.backup;
  Json o = Json::object();
  o["on"] = client.backup.on;
  // Only with backups off here can another device be the one that keeps them.
  o["elsewhere"] = !client.backup.on && pointer && pointer->device != client.device_key;
  o["seq"] = pointer ? Json(pointer->seq) : Json(nullptr);
  o["last"] = client.backup.last;
  // Only the number of pending entries crosses, not the entries.
  o["pending"] = client.backup.pending.size();
  return o;
}

// Taken by value so that its texts can be moved into the answer.
Json link_info_json(client::LinkView link) {
  Json o = Json::object();
  o["code"] = std::move(link.code);
  o["handle"] = std::move(link.handle);
  o["qr"] = std::move(link.qr);
  return o;
}

Json device_item_json(std::span<const client::devices::DeviceListItem> devices) {
  Json out = Json::array();
  for (const auto& device : devices) {
    Json o = Json::object();
    o["key"] = client::handles::hex(device.key);
    o["name"] = device.name;
    o["this_device"] = device.this_device;
    out.push_back(std::move(o));
  }
  return out;
}

Json member_item_json(std::span<const client::groups::GroupMember> members,
                      std::string_view own_id) {
  Json out = Json::array();
  for (const auto& member : members) {
    Json o = Json::object();
    o["id"] = member.id;
    o["handle"] = member.handle;
    o["admin"] = member.admin;
    o["devices"] = member.devices;
    o["since"] = member.since;
    o["contact"] = member.contact;
    // Compared by ID rather than handle, as a handle can change.
    o["me"] = member.id == own_id;
    out.push_back(std::move(o));
  }
  return out;
}

Json resign_item_json(std::span<const client::moving::UnconfirmedChange> changes) {
  Json out = Json::array();
  for (const auto& change : changes) {
    Json o = Json::object();
    o["what"] = change.text;
    o["ts"] = change.ts;
    out.push_back(std::move(o));
  }
  return out;
}

Json audio_device_item_json(std::span<const AudioDeviceRow> devices) {
  Json out = Json::array();
  for (const auto& device : devices) {
    Json o = Json::object();
    o["id"] = device.id;
    o["name"] = device.name;
    o["default"] = device.is_default;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace corvane::app
