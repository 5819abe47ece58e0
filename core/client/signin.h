// Registration, sign-in and key-package upload.
//
// `register_account` creates an account on a homeserver and its profile folder. As soon as
// the server has taken the account, the profile is saved, before any later step that could
// fail: a step that fails then (signing in, uploading key packages, storing the account key's
// recovery wrap) is finished by the next sign-in, and the recovery words still reach the user.
// Such a sign-in saves the key packages' private keys before it uploads the packages, so a
// quit in between never leaves the server handing out packages no profile can open.
//
// `sign_in` runs the challenge-response login, corrects the process clock from the server's
// time and tells the user, once per skew, when this computer's clock is off.
//
// Threads: called under the account's core mutex; every call blocks on the server.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/client/mod.h"

namespace corvane::client {

struct Registration {
  Client client;
  std::string id;
  std::string handle;
  std::string recovery_words;
};

// `cancel`, when given, gives the registration up from another thread: it ends with the error
// "cancelled" and leaves no profile, as long as the request that creates the account hasn't
// gone out. Once it has, the registration runs to its end as if never cancelled: the server
// may have made the account, and then its profile and recovery words must not be lost.
Registration register_account(const std::filesystem::path& folder, std::string_view server_url,
                              std::string_view name, std::optional<std::string_view> invite,
                              const api::Cancel* cancel = nullptr);

// What a homeserver calls itself and the domain of the handles it gives out, as its server
// document says, so that a sign-up can show the handle before making the account. `cancel` as
// above. Fails when the server can't be reached or either text isn't a server name.
struct ServerNames {
  std::string name;
  std::string handles;
};
ServerNames server_names(std::string_view server_url, const api::Cancel* cancel = nullptr);

struct PostedGenesis {
  signed_::SignedRecord genesis;
  json::JsonValue answer;
};

// Builds and signs the genesis entry for a new device and POSTs "register".
PostedGenesis post_register(const crypto::Secret& device, std::string_view server_name,
                            std::string_view handle, std::span<const std::uint8_t, 16> entropy,
                            api::ApiClient& api, std::string_view invite);

void sign_in(Client& client);
// The clock-skew notice of a sign-in that measured `offset` (server time minus local time):
// raised when the offset is over a minute and more than a minute away from the one last told.
void note_clock_offset(Client& client, std::int64_t offset);
void resume_session(Client& client);
void upload_key_packages(Client& client, bool replace);

}  // namespace corvane::client
