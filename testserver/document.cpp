// The server document: where the client API is, the server's name, handles, registration
// and receipt key.

#include "testserver/endpoints.h"

namespace corvane::testserver {

json::JsonValue server_document(const Context& ctx) {
  const Config& config = ctx.config();
  json::JsonValue api = json::JsonValue::object();
  api.set("v", 1);
  api.set("client", config.client_base());
  json::JsonValue key = json::JsonValue::object();
  key.set("kid", ctx.key().kid);
  key.set("pub", json::JsonValue::bytes(std::span<const std::uint8_t>(ctx.key().pub)));

  json::JsonValue doc = json::JsonValue::object();
  doc.set("apis", json::Array{std::move(api)});
  doc.set("name", config.name);
  doc.set("handles", config.handles);
  if (config.invite_only) {
    doc.set("registration", "invite");
  } else {
    doc.set("invite", ctx.open_invite());
  }
  doc.set("keys", json::Array{std::move(key)});
  return doc;
}

}  // namespace corvane::testserver
