#include "core/client/signin.h"

#include <cstdlib>
#include <system_error>

#include "core/client/backup/backup.h"
#include "core/client/chains.h"
#include "core/client/moving/finish.h"
#include "core/client/moving/rejoin.h"
#include "core/client/store/store.h"
#include "core/identity/recovery.h"
#include "core/platform/clock.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"

namespace corvane::client {

namespace fs = std::filesystem;
using json::JsonValue;

namespace {

constexpr std::string_view device_name = "Corvane";

bool is_clock_skew(const Error& e) {
  const api::ApiError* api_error = e.api_error();
  return api_error && api_error->code == "clock-skew";
}

std::uint64_t corrected_ts() {
  const std::uint64_t ts = platform::now();
  if (ts > static_cast<std::uint64_t>(json::max_int)) defect("the corrected time is out of range");
  return ts;
}

}  // namespace

void note_clock_offset(Client& client, std::int64_t offset) {
  const std::int64_t d = offset < 0 ? -offset : offset;
  if (d <= 60) {
    client.noted_clock_offset.reset();
    return;
  }
  if (client.noted_clock_offset) {
    const std::int64_t held = *client.noted_clock_offset;
    const std::int64_t gap = held > offset ? held - offset : offset - held;
    if (gap <= 60) return;
  }
  client.noted_clock_offset = offset;
  client.alert("notice",
               fill("Your computer's clock is {} your homeserver's ({}). Corvane uses the "
                    "server's time, so it keeps working, but other apps may not: set the "
                    "date and time in your system settings.",
                    {platform::skew_words(-offset), client.server}));
}

namespace {

// A batch of fresh key packages for "keypackages/upload"; their private keys stay in the
// MLS store.
JsonValue key_package_upload(Client& client, bool replace) {
  json::Array packages;
  Bytes last_resort;
  // `new_key_package` names its own failures "key package: …"; another prefix here would
  // say it twice.
  for (int i = 0; i < 10; ++i)
    packages.push_back(JsonValue::bytes(mls::new_key_package(client.mls, false)));
  last_resort = mls::new_key_package(client.mls, true);
  JsonValue body = JsonValue::object();
  body.set("packages", std::move(packages));
  body.set("last-resort", JsonValue::bytes(last_resort));
  if (replace) body.set("replace", true);
  return body;
}

// The steps registration couldn't finish, and the key packages a re-join or a move owes its
// new key or home, taken up again by every sign-in until they're done.
void finish_setup(Client& client) {
  if (!client.needs_key_packages && !client.pending_recovery_wrap) return;
  if (client.needs_key_packages) {
    const JsonValue upload = key_package_upload(client, true);
    // Only the MLS store holds the packages' private keys: it is on disk before the server
    // can hand a package out, or a quit right after the upload would leave a Welcome made
    // with one that this device could never open.
    store::save_profile(client);
    client.api.request("POST", "keypackages/upload", upload);
    client.needs_key_packages = false;
  }
  backup::send_pending_wrap(client);
  store::save_profile(client);
}

// A client for a server named by its address as the user typed it, before any account.
api::ApiClient server_client(std::string_view server_url, const api::Cancel* cancel) {
  std::string url(server_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  api::check_server_url(url);
  api::ApiClient api(url, "");
  api.set_cancel(cancel);
  return api;
}

}  // namespace

ServerNames server_names(std::string_view server_url, const api::Cancel* cancel) {
  api::ApiClient api = server_client(server_url, cancel);
  const JsonValue document =
      with_context("fetching the server document", [&] { return api.discover(); });
  ServerNames names{json::get_text(document, "name"), json::get_text(document, "handles")};
  if (!api::is_server_name(names.name) || !api::is_server_name(names.handles))
    throw Error::literal("the server document names no server");
  return names;
}

PostedGenesis post_register(const crypto::Secret& device, std::string_view server_name,
                            std::string_view handle, std::span<const std::uint8_t, 16> entropy,
                            api::ApiClient& api, std::string_view invite) {
  const crypto::Secret secret = identity::recovery_secret(entropy);
  const identity::Digest commitment = identity::recovery_commitment(secret, 1);
  PostedGenesis posted{
      identity::genesis_entry(device, device_name, server_name, handle, commitment, corrected_ts()),
      JsonValue()};
  JsonValue body = JsonValue::object();
  body.set("genesis", signed_::to_value(posted.genesis));
  body.set("invite", std::string(invite));
  posted.answer = api.request("POST", "register", body, api::ClockSkew::correct);
  return posted;
}

Registration register_account(const fs::path& folder, std::string_view server_url,
                              std::string_view name, std::optional<std::string_view> invite,
                              const api::Cancel* cancel) {
  std::error_code ec;
  if (fs::exists(folder / "state.json", ec) || fs::is_symlink(folder / "state.json", ec))
    throw Error::composed(fill("{} already holds an identity", {folder.string()}));

  api::ApiClient api = server_client(server_url, cancel);
  const JsonValue document =
      with_context("fetching the server document", [&] { return api.discover(); });

  const std::string server_name = json::get_text(document, "name");
  std::string domain;
  try {
    domain = json::get_text(document, "handles");
  } catch (const Error& e) {
    throw e.context("this server doesn't give out handles");
  }
  const std::string handle = fill("{}.{}", {name, domain});

  crypto::Secret device = crypto::ed25519::generate();
  std::array<std::uint8_t, 16> entropy{};
  crypto::random_fill(entropy);

  std::string code;
  if (invite) {
    code = std::string(*invite);
  } else if (const JsonValue* offered = json::get(document, "invite");
             offered && offered->as_text()) {
    code = *offered->as_text();
  } else {
    const JsonValue* registration = json::get(document, "registration");
    if (registration && registration->as_text() && *registration->as_text() == "closed")
      throw Error::composed(fill("{} isn't taking new accounts", {server_name}));
    throw Error::composed(fill("{} needs a registration invite code", {server_name}));
  }

  // The save right after the server takes the account must not fail for want of a folder.
  store::create_private_folder(folder);
  PostedGenesis posted = [&] {
    try {
      return post_register(device, server_name, handle, entropy, api, code);
    } catch (const Error& e) {
      // The refusal has already corrected the clock; one more genesis carries the right time.
      if (!is_clock_skew(e)) throw;
      return post_register(device, server_name, handle, entropy, api, code);
    }
  }();
  const std::string answered_id = json::get_text(posted.answer, "id");
  const std::string id = identity::id_of(signed_::to_text(posted.genesis));
  if (answered_id != id)
    throw Error::literal("server returned an identity ID that doesn't match the genesis entry");

  // The account exists now: nothing from here on is given up, and the client outlives the
  // caller's cancel.
  api.set_cancel(nullptr);
  const auto public_key = crypto::ed25519::public_key(device);
  mls::MlsContext context = mls::new_context(id, device, public_key);
  Client client(folder, std::move(api), server_name, id, handle, std::move(device),
                std::move(context));

  // The server has the account now. Keep it here before anything else can fail: the account
  // key is made and its recovery wrap prepared locally, and the key packages and the wrap are
  // marked as still to send, so whichever sign-in first succeeds finishes the setup.
  const crypto::Secret secret = identity::recovery_secret(entropy);
  crypto::Secret account_key = crypto::random_secret(16);
  client.pending_recovery_wrap =
      account::wrapped_key_json(backup::recovery_wrap(client, secret, account_key));
  client.account_key = std::move(account_key);
  client.needs_key_packages = true;
  store::save_profile(client);

  try {
    resume_session(client);
  } catch (const Error& e) {
    client.alert("notice", fill("Your account is made, but Corvane couldn't finish setting it up "
                                "({}). It tries again the next time it signs in.",
                                {e.message()}));
  }

  Registration result{std::move(client), id, handle, identity::recovery_words(entropy)};
  crypto::wipe(entropy.data(), entropy.size());
  return result;
}

void sign_in(Client& client) {
  const std::uint64_t t0 = platform::unix_now();
  JsonValue challenge_body = JsonValue::object();
  challenge_body.set("id", client.id);
  challenge_body.set("key", JsonValue::bytes(client.device_key));
  const JsonValue challenge =
      client.api.request("POST", "auth/challenge", challenge_body, api::ClockSkew::correct);
  const std::uint64_t server_now = json::get_uint(challenge, "now");
  const std::uint64_t t1 = platform::unix_now();
  const std::uint64_t midpoint = (t0 + t1) / 2;
  // `get_uint` keeps to the JSON integer range, so neither cast nor the difference overflows.
  const std::int64_t offset =
      static_cast<std::int64_t>(server_now) - static_cast<std::int64_t>(midpoint);
  if (!platform::correct_clock(offset, fill("{}'s sign-in challenge", {client.server})))
    throw Error::composed(
        fill("{} says this device's clock is {} its own, more than 3 days off, so Corvane "
             "didn't sign in with its time. Check the date and time in your system settings, "
             "then sign in again",
             {client.server, platform::skew_words(-offset)}));
  note_clock_offset(client, offset);

  const Bytes nonce = json::get_bytes(challenge, "nonce");
  JsonValue body = JsonValue::object();
  body.set("id", client.id);
  body.set("nonce", JsonValue::bytes(nonce));
  body.set("server", client.server);
  body.set("ts", corrected_ts());
  body.set("name", std::string(device_name));
  const signed_::SignedRecord record = signed_::sign("auth", body, client.device);
  JsonValue session_body = JsonValue::object();
  session_body.set("auth", signed_::to_value(record));
  const JsonValue session =
      client.api.request("POST", "auth/session", session_body, api::ClockSkew::correct);
  client.api.set_token(json::get_text(session, "token"));

  try {
    const PeerChain own = fetch_peer_chain(client, client.id, "", false);
    if (!own.state.handle.empty()) client.handle = own.state.handle;
  } catch (const Error&) {
  }

  finish_setup(client);
}

void resume_session(Client& client) {
  // A re-join cut short after its chain entry went out decides which key signs in; finished,
  // it has signed in with the new one.
  const bool signed_in = moving::settle_rotation(client);
  if (client.pending_move) {
    try {
      // A completed move has signed in at the new home already.
      if (moving::finish_move(client)) return;
    } catch (const Error& e) {
      client.alert("alarm", e.message() + ".");
    }
  }
  if (!signed_in) sign_in(client);
}

void upload_key_packages(Client& client, bool replace) {
  client.api.request("POST", "keypackages/upload", key_package_upload(client, replace));
}

}  // namespace corvane::client
