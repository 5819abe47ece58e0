/*
 * Asks the homeserver for an invite code and joins it to this account's handle, in the form
 * `split_invite_code` reads back.
 */
#include "core/client/contacts/invites.h"

namespace corvane::client::contacts {

std::string create_invite(Client& client, std::optional<std::uint64_t> uses, bool public_code) {
  json::JsonValue body = json::JsonValue::object();
  body.set("public", public_code);
  if (uses) {
    // Checked before the post, since a larger count has no JSON integer form.
    if (*uses > static_cast<std::uint64_t>(json::max_int))
      throw Error::literal("an invite code can't be used that many times");
    body.set("uses", *uses);
  }
  const json::JsonValue answer = client.api.request("POST", "invites/create", body);
  return fill("@{}::{}", {client.handle, json::get_text(answer, "code")});
}

}  // namespace corvane::client::contacts
