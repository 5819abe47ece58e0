#include "core/client/groups/unregister.h"

namespace corvane::client::groups {

void unregister_group(Client& client, const ChatKey& key, std::span<const std::uint8_t> group) {
  json::JsonValue body = json::JsonValue::object();
  body.set("group", json::JsonValue::bytes(group));
  try {
    client.api.request("POST", "groups/unregister", body);
  } catch (const Error&) {
  }
  if (Chat* chat = chat_mut(client.chats, key)) {
    chat->left = true;
    chat->leaving = false;
  }
}

void release_group(Client& client, std::span<const std::uint8_t> group) {
  json::JsonValue body = json::JsonValue::object();
  body.set("group", json::JsonValue::bytes(group));
  try {
    client.api.request("POST", "groups/unregister", body);
  } catch (const Error& e) {
    const api::ApiError* answer = e.api_error();
    if (answer == nullptr || answer->status != 404) throw;
  }
}

void unregister_chat(Client& client, const ChatKey& key, std::span<const std::uint8_t> group) {
  Chat* chat = chat_mut(client.chats, key);
  if (!chat) throw Error::literal("no such chat");
  const std::optional<Bytes> old = chat->group;
  if (group.empty())
    chat->group.reset();
  else
    chat->group = Bytes(group.begin(), group.end());
  chat->left = false;
  chat->leaving = false;
  chat->frozen.clear();
  chat->successor.reset();
  chat->undecided_since = 0;
  chat->fail_since = 0;
  // The old group's commits say nothing about the new one's epochs.
  chat->applied.clear();
  if (!old) return;
  try {
    release_group(client, *old);
  } catch (const Error&) {
    // The chat has moved on either way; a hub that keeps the old group only holds it longer.
  }
}

}  // namespace corvane::client::groups
