#include "core/app/chat_list.h"

#include "core/error.h"

namespace corvane::app {

Json chats_json(client::Client&) { throw Error::literal("not built yet"); }

std::optional<Json> presence_json(const client::Client&, std::string_view) {
  throw Error::literal("not built yet");
}

}  // namespace corvane::app
