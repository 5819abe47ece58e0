#include "core/app/lists.h"

#include "core/error.h"

namespace corvane::app {

Json profile_json(const client::Client&, std::string_view, const client::profiles::ProfileCard&) {
  throw Error::literal("not built yet");
}
Json profile_links_json(std::span<const std::string>) { throw Error::literal("not built yet"); }
Json backup_status(const client::Client&) { throw Error::literal("not built yet"); }
Json link_info_json(client::LinkView) { throw Error::literal("not built yet"); }
Json device_item_json(std::span<const client::devices::DeviceListItem>) {
  throw Error::literal("not built yet");
}
Json member_item_json(std::span<const client::groups::GroupMember>, std::string_view) {
  throw Error::literal("not built yet");
}
Json resign_item_json(std::span<const client::moving::UnconfirmedChange>) {
  throw Error::literal("not built yet");
}
Json audio_device_item_json(std::span<const AudioDeviceRow>) {
  throw Error::literal("not built yet");
}

}  // namespace corvane::app
