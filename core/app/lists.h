// Profile, account and list objects: the shapes in which the account's settings and backup
// state, profile cards, a device link in progress and the lists of devices, group members,
// unconfirmed changes and audio devices reach the interface.
//
// Each builder is a pure conversion of a record another module produced and never fails; a
// method that answers one of these fails only in the step that produces its input.
//
// Threads: pure; called under the account's core mutex where they read a client.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/core.h"
#include "core/client/devices/chain.h"
#include "core/client/groups/state.h"
#include "core/client/link_code.h"
#include "core/client/moving/resign.h"
#include "core/client/profiles/card.h"

namespace corvane::app {

// {"bio", "handle", "has_avatar", "id", "invite", "links", "name", "v"} of `id`'s card.
Json profile_json(const client::Client& client, std::string_view id,
                  const client::profiles::ProfileCard& card);

// One {"domain", "url"} per link, in card order; "domain" is null without a valid https host.
Json profile_links_json(std::span<const std::string> links);

// {"elsewhere", "last", "on", "pending", "seq"}: this device's backup state and the account
// data's backup pointer as the client holds them.
Json backup_status(const client::Client& client);

// {"code", "handle", "qr"} of a device link in progress.
Json link_info_json(client::LinkView link);

// One {"key", "name", "this_device"} per device, "key" as 64 lower-case hex characters.
Json device_item_json(std::span<const client::devices::DeviceListItem> devices);

// One {"admin", "contact", "devices", "handle", "id", "me", "since"} per member; "me" marks
// the row whose ID is `own_id`.
Json member_item_json(std::span<const client::groups::GroupMember> members,
                      std::string_view own_id);

// One {"ts", "what"} per unconfirmed change.
Json resign_item_json(std::span<const client::moving::UnconfirmedChange> changes);

// A row of an audio device list: the device's identifying text, its label and whether the
// list marks it as the default one.
struct AudioDeviceRow {
  std::string id;
  std::string name;
  bool is_default = false;
};

// One {"default", "id", "name"} per audio device.
Json audio_device_item_json(std::span<const AudioDeviceRow> devices);

}  // namespace corvane::app
