#include "core/client/devices/link.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "core/api/api.h"
#include "core/client/devices/codes.h"
#include "core/client/devices/new_device.h"
#include "core/client/devices/sync_contacts.h"
#include "core/client/signin.h"
#include "core/client/store/store.h"
#include "core/identity/identity.h"
#include "core/json/json.h"
#include "core/mls/mls.h"
#include "core/platform/clock.h"
#include "core/platform/files.h"
#include "core/signed.h"
#include "crypto/ed25519.h"
#include "crypto/secret.h"

namespace corvane::client::devices {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view file_name = "link.json";

fs::path link_file(const fs::path& folder) { return folder / file_name; }

// The members that hold private keys, in the document and in every copy of its text.
constexpr std::string_view secret_members[] = {"device", "hpke_priv"};

// Overwrites a member's bytes or base64url text in place.
void wipe_member(json::JsonValue& document, std::string_view key) {
  json::JsonValue* member = json::get(document, key);
  if (!member) return;
  // The payloads are the document's own (only exposed read-only), so writing zeros over them
  // is safe; the document is thrown away right after.
  if (const Bytes* b = member->as_raw_bytes()) {
    crypto::wipe(const_cast<Bytes*>(b)->data(), b->size());
  } else if (const std::string* s = member->as_text()) {
    crypto::wipe(const_cast<std::string*>(s)->data(), s->size());
  }
}

// "link.json" as held in memory: its private members are wiped when it goes.
struct LinkDocument {
  json::JsonValue value;

  LinkDocument() = default;
  explicit LinkDocument(json::JsonValue v) : value(std::move(v)) {}
  LinkDocument(const LinkDocument&) = delete;
  LinkDocument& operator=(const LinkDocument&) = delete;
  ~LinkDocument() {
    for (const auto key : secret_members) wipe_member(value, key);
  }
};

// Plain text or bytes that held a secret, wiped when they go.
struct WipedText {
  std::string text;
  ~WipedText() { crypto::wipe(text.data(), text.size()); }
};
struct WipedBytes {
  Bytes bytes;
  ~WipedBytes() { crypto::wipe(bytes.data(), bytes.size()); }
};

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Posts one proof through a client without a session: the device isn't on the chain yet.
void post_proof(api::ApiClient& api, const json::JsonValue& body, const crypto::Secret& seed) {
  const signed_::SignedRecord proof = signed_::sign("link-proof", body, seed);
  json::JsonValue request = json::JsonValue::object();
  request.set("proof", signed_::to_value(proof));
  api.request("POST", "link/proof", request);
}

// The folder, made if missing, and open to the user alone: "link.json" and the profile that
// follows hold the device's private keys.
void prepare_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw Error::system(ec, ec.message());
  if (::chmod(folder.c_str(), S_IRWXU) != 0) {
    const std::error_code code(errno, std::system_category());
    throw Error::system(code, code.message());
  }
}

// Reads and parses "link.json"; a file that can't be read (missing or undecryptable) is "no
// sign-in in progress", one that doesn't parse gives its parser's error.
LinkDocument read_link(const fs::path& folder) {
  WipedBytes raw;
  try {
    std::optional<Bytes> read = platform::read_profile_file(link_file(folder));
    if (!read) {
      const std::error_code code = std::make_error_code(std::errc::no_such_file_or_directory);
      throw Error::system(code, code.message());
    }
    raw.bytes = std::move(*read);
  } catch (const Error& e) {
    throw e.context("no sign-in in progress");
  }
  return LinkDocument(json::parse(raw.bytes));
}

// The device's seed from the document: "missing byte field device", "bad device key".
crypto::Secret device_seed(const json::JsonValue& document) {
  WipedBytes bytes{json::get_bytes(document, "device")};
  if (bytes.bytes.size() != 32) throw Error::literal("bad device key");
  return crypto::Secret(bytes.bytes);
}

void remove_link_files(const fs::path& folder) noexcept {
  std::error_code ec;
  fs::remove(link_file(folder), ec);
  // A write that failed at its rename leaves its complete temporary copy, keys and all.
  fs::path tmp = link_file(folder);
  tmp.replace_extension("tmp");
  fs::remove(tmp, ec);
}

}  // namespace

LinkView begin_link(const fs::path& folder, std::string_view server, std::string_view handle) {
  refuse_existing_account(folder);
  ResolvedAccount account = resolve_account(server, handle);

  const crypto::Secret seed = crypto::ed25519::generate();
  mls::HpkeKeyPair hpke = mls::hpke_keypair();

  json::JsonValue first = json::JsonValue::object();
  first.set("id", account.id);
  first.set("hpke", json::JsonValue::bytes(hpke.public_key));
  first.set("ts", platform::now());
  post_proof(account.api, first, seed);

  prepare_folder(folder);
  LinkDocument document(json::JsonValue::object());
  document.value.set("url", std::string(server));
  document.value.set("server", account.server);
  document.value.set("id", account.id);
  document.value.set("handle", account.handle);
  document.value.set("device", json::JsonValue::bytes(seed.view()));
  document.value.set("hpke_pub", json::JsonValue::bytes(hpke.public_key));
  document.value.set("hpke_priv", json::JsonValue::bytes(hpke.private_key.view()));
  {
    WipedText text{json::to_text(document.value)};
    platform::write_profile_file(link_file(folder), text.text);
  }
  std::optional<LinkView> view = link_state(document.value);
  if (!view) defect("the link just written doesn't describe itself");
  return std::move(*view);
}

std::optional<LinkView> pending_link(const fs::path& folder) {
  try {
    WipedBytes raw;
    std::optional<Bytes> read = platform::read_profile_file(link_file(folder));
    if (!read) return std::nullopt;
    raw.bytes = std::move(*read);
    const LinkDocument document(json::parse(raw.bytes));
    return link_state(document.value);
  } catch (const Error&) {
    return std::nullopt;
  }
}

void confirm_link(const fs::path& folder, std::string_view code) {
  const LinkDocument document = read_link(folder);
  const crypto::Secret seed = device_seed(document.value);
  const std::string normal = normalize_code(code);
  if (normal.size() != 8)
    throw Error::literal("the confirmation code has 8 characters, like ABCD-1234");

  json::JsonValue second = json::JsonValue::object();
  second.set("id", json::get_text(document.value, "id"));
  second.set("code", normal);
  second.set("ts", platform::now());
  if (json::get(document.value, "hpke_pub"))
    second.set("hpke", json::JsonValue::bytes(json::get_bytes(document.value, "hpke_pub")));

  const std::string url = without_trailing_slashes(json::get_text(document.value, "url"));
  // The address was checked when the link began; the file is checked again all the same, since
  // the proof goes wherever it names.
  api::check_server_url(url);
  api::ApiClient api(url, "");
  post_proof(api, second, seed);
}

std::optional<Client> finish_link(const fs::path& folder) {
  const LinkDocument document = read_link(folder);
  crypto::Secret seed = device_seed(document.value);
  std::string id = json::get_text(document.value, "id");
  // It goes into request paths once signed in; begin_link only ever stores a checked one.
  if (!identity::is_identity_id(id))
    throw Error::composed(fill("{} isn't an identity ID", {corvane::quoted(id)}));
  const std::string url = without_trailing_slashes(json::get_text(document.value, "url"));
  api::check_server_url(url);
  std::string server = json::get_text(document.value, "server");
  std::string handle = json::get_text(document.value, "handle");
  WipedBytes hpke_priv;
  const bool has_hpke = json::get(document.value, "hpke_priv") != nullptr;
  if (has_hpke) hpke_priv.bytes = json::get_bytes(document.value, "hpke_priv");

  Client client = new_device_client(folder, url, std::move(server), std::move(id),
                                    std::move(handle), std::move(seed));
  try {
    resume_session(client);
  } catch (const Error& e) {
    if (const api::ApiError* refusal = e.api_error(); refusal && refusal->status == 403)
      return std::nullopt;
    throw;
  }
  // The inbox opens the link bundle with it, once the approving device has sent one.
  if (has_hpke) client.link_secret = hpke_priv.bytes;
  upload_key_packages(client, true);
  sync_contacts(client);
  store::save_profile(client);
  remove_link_files(folder);
  return client;
}

void cancel_link(const fs::path& folder) noexcept { remove_link_files(folder); }

}  // namespace corvane::client::devices
