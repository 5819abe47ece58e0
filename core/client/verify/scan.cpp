#include "core/client/verify/scan.h"

#include "core/client/chats/chats.h"
#include "core/client/store/store.h"
#include "core/client/verify/verified.h"
#include "core/client/verify/verify.h"
#include "core/identity/identity.h"
#include "core/unicode.h"

namespace corvane::client::verify {

std::optional<std::string> parse_qr_text(std::string_view text) {
  const std::string_view trimmed = unicode::trim_white_space(text);
  if (!identity::is_identity_id(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

bool verify_scanned(Client& client, std::string_view chat, std::string_view scanned) {
  const ChatKey key = chats::resolve_chat(client, chat);
  const DirectContact direct = direct_contact(client, key);
  const std::optional<std::string> id = parse_qr_text(scanned);
  if (!id)
    throw Error::literal(
        "That isn't a Corvane verification code. Scan the QR code their app shows under Compare "
        "in person.");
  if (*id != direct.contact) return false;
  mark_verified(client, key, direct.contact,
                fill("You verified @{} in person.", {handle_of(client, direct.contact)}));
  client.rounds.erase(key);
  store::save_profile(client);
  return true;
}

}  // namespace corvane::client::verify
