/*
 * Handles the steps a joining device takes before it has a client. Recovery calls them in order:
 * the folder check first, so an occupied folder fails before a request is made, then the account
 * lookup, then the client, built from the fields the lookup returned. Only the lookup talks to the
 * homeserver. The client comes back with an empty session token, so the caller still has to sign
 * in.
 */
#include "core/client/devices/new_device.h"

#include <system_error>

#include "core/client/store/store.h"
#include "core/identity/identity.h"
#include "crypto/ed25519.h"

namespace corvane::client::devices {

namespace fs = std::filesystem;

void refuse_existing_account(const fs::path& folder) {
  std::error_code ec;
  // A symlink whose target is missing doesn't count as existing, so the second test is what makes
  // such a "state.json" refuse the folder too.
  if (fs::exists(folder / "state.json", ec) || fs::is_symlink(folder / "state.json", ec))
    throw Error::literal("there's already an account here");
}

std::string normalize_handle(std::string_view typed) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto first = typed.find_first_not_of(blanks);
  if (first == std::string_view::npos) return "";
  // A non-blank character is known to exist here, so the last-character search can't fail. For "
  // @@ada " first is 1 and last is 5, which keeps the 5 characters "@@ada"; the loop then leaves
  // "ada".
  typed = typed.substr(first, typed.find_last_not_of(blanks) - first + 1);
  while (typed.starts_with('@')) typed.remove_prefix(1);
  return std::string(typed);
}

ResolvedAccount resolve_account(std::string_view server_url, std::string_view handle) {
  std::string url(server_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  api::check_server_url(url);
  ResolvedAccount account{url, api::ApiClient(url, ""), "", "", normalize_handle(handle)};
  const json::JsonValue document =
      with_context("fetching the server document", [&] { return account.api.discover(); });
  account.server = json::get_text(document, "name");
  json::JsonValue answer;
  try {
    answer = account.api.request("GET", "resolve/" + api::percent_encode(account.handle));
  } catch (const Error& e) {
    throw e.context(fill("no account {} on {}", {account.handle, account.server}), true);
  }
  account.id = json::get_text(answer, "id");
  // The ID comes from the server and goes into later requests and the MLS context, so its form is
  // checked before the account is returned.
  if (!identity::is_identity_id(account.id))
    throw Error::composed(fill("the server answered {} for {}, which isn't an identity ID",
                               {corvane::quoted(account.id), account.handle}));
  return account;
}

Client new_device_client(const fs::path& folder, std::string_view url, std::string server,
                         std::string id, std::string handle, crypto::Secret device_seed) {
  store::create_private_folder(folder);
  const auto public_key = crypto::ed25519::public_key(device_seed);
  // The context must be made before the return statement, which moves the ID and the device seed
  // away.
  mls::MlsContext context = mls::new_context(id, device_seed, public_key);
  return Client(folder, api::ApiClient(url, ""), std::move(server), std::move(id),
                std::move(handle), std::move(device_seed), std::move(context));
}

}  // namespace corvane::client::devices
