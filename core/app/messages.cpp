#include "core/app/messages.h"

#include "core/error.h"

namespace corvane::app {

Json message_json(const client::Client&, const client::Message&) {
  throw Error::literal("not built yet");
}

Json reactions_json(const std::map<std::string, std::set<std::string>>&, const client::Client&) {
  throw Error::literal("not built yet");
}

}  // namespace corvane::app
