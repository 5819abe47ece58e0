/*
 * Turns account events into JSON by visiting the event variant: the type it holds picks a branch
 * at compile time, and that branch writes the kind and the fields that go with it. Both functions
 * take their argument by value and empty it, moving strings into the JSON instead of copying them.
 * The list form sends its elements one by one through the single form, so an event gives the same
 * object either way.
 */
#include "core/app/updates.h"

#include <type_traits>

#include "core/diag.h"
#include "core/error.h"

namespace corvane::app {

Json update_to_json(client::ClientEvent event) {
  namespace ev = client::event;
  return std::visit(
      [](auto& e) -> Json {
        using T = std::decay_t<decltype(e)>;
        Json o = Json::object();
        if constexpr (std::is_same_v<T, ev::ContactRequest>) {
          o["kind"] = "contact-request";
          o["handle"] = std::move(e.handle);
        } else if constexpr (std::is_same_v<T, ev::Joined>) {
          o["kind"] = "joined";
          o["chat"] = std::move(e.chat);
        } else if constexpr (std::is_same_v<T, ev::Message>) {
          o["kind"] = "message";
          o["chat"] = std::move(e.chat);
          o["from"] = std::move(e.from);
          o["body"] = std::move(e.body);
          o["ts"] = e.ts;
        } else if constexpr (std::is_same_v<T, ev::Sent>) {
          o["kind"] = "sent";
          o["chat"] = std::move(e.chat);
          o["body"] = std::move(e.body);
          o["ts"] = e.ts;
        } else if constexpr (std::is_same_v<T, ev::ChatEvent>) {
          o["kind"] = "chat-event";
          o["chat"] = std::move(e.chat);
        } else if constexpr (std::is_same_v<T, ev::Typing>) {
          o["kind"] = "typing";
          o["chat"] = std::move(e.chat);
          o["from"] = std::move(e.from);
          o["on"] = e.on;
        } else if constexpr (std::is_same_v<T, ev::Declined>) {
          // Shares its kind with AccountAlert, with the level fixed and the sentence made here:
          // the handle "ann" gives "@ann declined your contact request."
          o["kind"] = "account-alert";
          o["level"] = "notice";
          o["text"] = fill("@{} declined your contact request.", {e.handle});
        } else if constexpr (std::is_same_v<T, ev::Verify>) {
          o["kind"] = "verify";
          o["chat"] = std::move(e.chat);
        } else if constexpr (std::is_same_v<T, ev::AccountAlert>) {
          o["kind"] = "account-alert";
          o["level"] = std::move(e.level);
          o["text"] = std::move(e.text);
        } else if constexpr (std::is_same_v<T, ev::Presence>) {
          o["kind"] = "presence";
          o["id"] = std::move(e.id);
        } else if constexpr (std::is_same_v<T, ev::Call>) {
          o["kind"] = "call";
          o["chat"] = std::move(e.chat);
          o["state"] = std::move(e.state);
        } else {
          // An event type added to the variant without a branch of its own stops the build here,
          // rather than going out as a note.
          static_assert(std::is_same_v<T, ev::Note>);
          // Logged before the text is moved into the object.
          diag::log(e.text);
          o["kind"] = "note";
          o["text"] = std::move(e.text);
        }
        return o;
      },
      event);
}

Json updates_to_json(std::vector<client::ClientEvent> events) {
  Json out = Json::array();
  for (auto& e : events) out.push_back(update_to_json(std::move(e)));
  return out;
}

}  // namespace corvane::app
