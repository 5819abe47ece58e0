/*
 * Each draw creates the group in the local MLS store first, then registers it, and puts the store
 * back before redrawing or passing an error on.
 */
#include "core/client/groups/registration.h"

#include "crypto/random.h"

namespace corvane::client::groups {

Bytes create_registered_group(Client& client, const mls::GroupExtension& extension) {
  for (int draw = 0; draw < max_group_id_draws; ++draw) {
    const Bytes group = crypto::random_bytes(32);
    // The MLS layer keeps nothing on the side: its whole store, as it was, undoes the group.
    const std::map<Bytes, Bytes> before = client.mls.store().entries();
    try {
      // Creation has to come before the request, whose body carries the epoch key it returns.
      const Bytes epoch_key = mls::create_group(client.mls, group, extension);
      json::JsonValue body = json::JsonValue::object();
      body.set("group", json::JsonValue::bytes(group));
      body.set("kind", extension.kind);
      body.set("epoch-key", json::JsonValue::bytes(epoch_key));
      client.api.request("POST", "groups/create", body);
      return group;
    } catch (const Error& e) {
      client.mls.store().replace(before);
      const api::ApiError* refused = e.api_error();
      // An error with no API answer, or any status but 409, ends the loop at once, since another
      // ID wouldn't help.
      if (refused == nullptr || refused->status != 409) throw;
    }
  }
  throw Error::composed(
      fill("the server refused {} group IDs in a row", {std::to_string(max_group_id_draws)}));
}

}  // namespace corvane::client::groups
