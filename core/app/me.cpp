#include "core/app/me.h"

namespace corvane::app {

Json me_json(const client::Client& client) {
  Json o = Json::object();
  o["handle"] = client.handle;
  o["id"] = client.id;
  o["server"] = client.api.server();  // the URL; `client.server` is its name
  return o;
}

}  // namespace corvane::app
