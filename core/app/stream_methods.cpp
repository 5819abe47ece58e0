// The live side of the interface: the page's event stream (its address, the items and
// presence frames it brings, whether it is open), the polling sync, and the calls.
#include "core/app/args.h"
#include "core/app/audio.h"
#include "core/app/methods.h"
#include "core/app/session.h"
#include "core/app/stream.h"
#include "core/app/updates.h"
#include "core/client/calls/commands.h"
#include "core/client/calls/view.h"
#include "core/client/inbox.h"
#include "core/client/profiles/presence.h"
#include "core/client/store/store.h"
#include "core/diag.h"
#include "core/error.h"

namespace corvane::app {

namespace {

// Every call command answers the whole call picture, so the page redraws from one state.
Json call_view_of(client::Client& client) {
  return core_to_ui_json(client::calls::view(client), nullptr);
}

// The audio opener goes in before each command that may start a call's engine.
void give_audio_opener(client::Client& client) {
  client::calls::set_audio_opener(client, open_call_audio);
}

Json stream_info(AppCore& core, const Json&) {
  client::Client& client = signed_in(core);
  client::StreamAddress address = client::stream_url(client);
  return Json{{"account", client.id}, {"token", address.token}, {"url", address.url}};
}

Json stream_items(AppCore& core, const Json& args) {
  static const Json none = Json::array();
  const Json* items = member(args, "items");
  client::Client& client = signed_in(core);
  PushedItems pushed = apply_stream_items(client, items && items->is_array() ? *items : none);
  return Json{{"ack", pushed.ack ? Json(*pushed.ack) : Json(nullptr)},
              {"updates", updates_to_json(std::move(pushed.events))}};
}

Json stream_state(AppCore& core, const Json& args) {
  const bool open = opt_bool_arg(args, "open");
  if (open != core.stream_open)
    diag::log(open ? "stream: open" : "stream: closed; syncing by polling");
  // A stream that comes back tells call signalling its path is back, so that connections
  // that went away while signals couldn't travel restart at once.
  if (open && !core.stream_open && core.client) client::calls::signalling_restored(*core.client);
  core.stream_open = open;
  return nullptr;
}

Json presence_frame(AppCore& core, const Json& args) {
  const Json* given = member(args, "frame");
  const Json frame = given ? *given : Json::object();
  client::Client& client = signed_in(core);
  Json updates = Json::array();
  if (auto event = client::profiles::apply_presence_frame(client, ui_to_core_json(frame)))
    updates.push_back(update_to_json(std::move(*event)));
  return updates;
}

Json resume_presence(AppCore& core, const Json&) {
  client::profiles::resume_presence(signed_in(core));
  return nullptr;
}

Json sync(AppCore& core, const Json&) { return sync_once(core); }

Json call_view(AppCore& core, const Json&) { return call_view_of(signed_in(core)); }

// A call command on the chat the page names; those that may start the call's engine get the
// audio opener first.
using ChatCommand = void (*)(client::Client&, std::string_view);
template <ChatCommand command, bool opens_audio>
Json call_in_chat(AppCore& core, const Json& args) {
  client::Client& client = signed_in(core);
  const std::string chat = text_arg(args, "chat");
  if (opens_audio) give_audio_opener(client);
  command(client, chat);
  return call_view_of(client);
}

Json call_hangup(AppCore& core, const Json&) {
  client::Client& client = signed_in(core);
  client::calls::hangup(client);
  return call_view_of(client);
}

Json call_mute(AppCore& core, const Json& args) {
  client::Client& client = signed_in(core);
  client::calls::set_muted(client, opt_bool_arg(args, "on"));
  return call_view_of(client);
}

Json call_settings(AppCore& core, const Json& args) {
  client::Client& client = signed_in(core);
  if (const Json* direct = member(args, "direct"); direct && direct->is_boolean()) {
    client.call_direct = direct->get<bool>();
    client::store::save_profile(client);
  }
  return Json{{"direct", client.call_direct}};
}

// The audio rows answer as the command bridge does, without looking at the account.
Json audio(std::string_view name, const Json& args) {
  CommandResult result = audio_command(name, args);
  if (!result.ok()) throw Error::literal(result.error());
  return result.value();
}
Json audio_test(AppCore&, const Json& args) { return audio("audio_test", args); }
Json call_levels(AppCore&, const Json& args) { return audio("call_levels", args); }
Json audio_meter(AppCore&, const Json& args) { return audio("audio_meter", args); }
Json audio_choose(AppCore&, const Json& args) { return audio("audio_choose", args); }
Json audio_devices(AppCore&, const Json& args) { return audio("audio_devices", args); }

}  // namespace

std::span<const Method> stream_methods() {
  static constexpr Method rows[] = {
      {"stream_info", stream_info},
      {"stream_items", stream_items},
      {"stream_state", stream_state},
      {"presence_frame", presence_frame},
      {"resume_presence", resume_presence},
      {"sync", sync},
      {"call_view", call_view},
      {"call_start", call_in_chat<client::calls::start, true>},
      {"call_join", call_in_chat<client::calls::join, true>},
      {"call_answer", call_in_chat<client::calls::answer, true>},
      {"call_decline", call_in_chat<client::calls::decline, false>},
      {"call_hangup", call_hangup},
      {"call_mute", call_mute},
      {"call_settings", call_settings},
      {"audio_test", audio_test},
      {"call_levels", call_levels},
      {"audio_meter", audio_meter},
      {"audio_choose", audio_choose},
      {"audio_devices", audio_devices},
  };
  return rows;
}

}  // namespace corvane::app
