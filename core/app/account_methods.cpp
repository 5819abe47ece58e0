// Methods that manage the account itself: signing in or creating one, linking and approving
// devices, recovery, the device list, the account data and its settings, backups, moves and
// the own identity chain.
//
// Four methods install a new client (register, recover, import_profile, finish_link): the
// handler builds it from the folder, and only once that has worked is the old client, if any,
// dropped for it. A failure leaves the core as it was.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "core/account.h"
#include "core/app/account_chain.h"
#include "core/app/args.h"
#include "core/app/lists.h"
#include "core/app/me.h"
#include "core/app/methods.h"
#include "core/client/backup/account_data_write.h"
#include "core/client/backup/backup.h"
#include "core/client/backup/data_sync.h"
#include "core/client/backup/history_backup.h"
#include "core/client/backup/restore.h"
#include "core/client/devices/approval.h"
#include "core/client/devices/chain.h"
#include "core/client/devices/link.h"
#include "core/client/devices/recover.h"
#include "core/client/moving/move.h"
#include "core/client/moving/resign.h"
#include "core/client/signin.h"
#include "core/client/store/store.h"
#include "core/diag.h"
#include "core/error.h"
#include "core/unicode.h"

namespace corvane::app {

namespace {

// The old client goes only now that the new one exists.
void install(AppCore& core, client::Client fresh) {
  core.client.reset();
  core.client.emplace(std::move(fresh));
  core.open_failure.reset();
}

Json installed_me(AppCore& core, client::Client fresh) {
  install(core, std::move(fresh));
  return me_json(*core.client);
}

std::string trimmed(std::string_view text) { return std::string(unicode::trim_white_space(text)); }

// An environment variable that names a folder; an empty one names none.
std::optional<std::string> folder_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// "~/" stands for the home folder: HOME, else USERPROFILE.
std::filesystem::path expand_home(const std::string& path) {
  if (!path.starts_with("~/")) return path;
  std::optional<std::string> home = folder_env("HOME");
  if (!home) {
    home = home_env();
    if (home && home->empty()) home.reset();
  }
  if (!home) throw Error::literal("neither HOME nor USERPROFILE is set").context("no home folder");
  return std::filesystem::path(*home) / path.substr(2);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hexadecimal digits of either case, two per byte.
Bytes read_hex(std::string_view text) {
  if (text.size() % 2 != 0) throw Error::literal("hex: odd number of digits");
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) throw Error::literal("hex: not a hexadecimal digit");
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

// ---- Sign-in and linking --------------------------------------------------------------------

Json me(AppCore& core, const Json&) {
  if (!core.client) return nullptr;
  return me_json(*core.client);
}

// Why the folder's profile didn't open, for the interface to show instead of a fresh start:
// {"error", "folder"}, or null when it opened or there was none.
Json open_error(AppCore& core, const Json&) {
  if (!core.open_failure) return nullptr;
  Json answer = Json::object();
  answer["error"] = *core.open_failure;
  answer["folder"] = core.folder.string();
  return answer;
}

Json register_(AppCore& core, const Json& args) {
  const std::shared_ptr<const api::Cancel> cancel = std::move(core.sign_up_cancel);
  core.sign_up_cancel.reset();
  std::optional<std::string> invite;
  if (auto typed = opt_text_arg(args, "invite")) {
    std::string t = trimmed(*typed);
    if (!t.empty()) invite = std::move(t);
  }
  const std::string server = trimmed_text_arg(args, "server");
  const std::string name = trimmed_text_arg(args, "name");
  const std::optional<std::string_view> code =
      invite ? std::optional<std::string_view>(*invite) : std::nullopt;
  client::Registration made =
      client::register_account(core.folder, server, name, code, cancel.get());
  Json answer = Json::object();
  answer["handle"] = made.handle;
  answer["id"] = made.id;
  answer["recovery_words"] = made.recovery_words;
  install(core, std::move(made.client));
  return answer;
}

Json recover(AppCore& core, const Json& args) {
  const std::string server = trimmed_text_arg(args, "server");
  const std::string handle = trimmed_text_arg(args, "handle");
  const std::string words = text_arg(args, "words");
  return installed_me(core, client::devices::recover(core.folder, server, handle, words));
}

Json import_profile(AppCore& core, const Json& args) {
  const std::filesystem::path source = expand_home(trimmed_text_arg(args, "path"));
  return installed_me(core, client::store::import_profile(source, core.folder));
}

Json begin_link(AppCore& core, const Json& args) {
  const std::string server = trimmed_text_arg(args, "server");
  const std::string handle = trimmed_text_arg(args, "handle");
  return link_info_json(client::devices::begin_link(core.folder, server, handle));
}

Json pending_link(AppCore& core, const Json&) {
  std::optional<client::LinkView> link = client::devices::pending_link(core.folder);
  if (!link) return nullptr;
  return link_info_json(std::move(*link));
}

Json confirm_link(AppCore& core, const Json& args) {
  client::devices::confirm_link(core.folder, text_arg(args, "code"));
  return nullptr;
}

Json finish_link(AppCore& core, const Json&) {
  std::optional<client::Client> linked = client::devices::finish_link(core.folder);
  if (!linked) return nullptr;  // the other device hasn't approved yet
  return installed_me(core, std::move(*linked));
}

Json cancel_link(AppCore& core, const Json&) {
  client::devices::cancel_link(core.folder);
  return nullptr;
}

// ---- Devices and approvals ------------------------------------------------------------------

Json devices(AppCore& core, const Json&) {
  client::Client& c = signed_in(core);
  return device_item_json(client::devices::list_devices(c));
}

Json start_approval(AppCore& core, const Json& args) {
  const std::string code = text_arg(args, "code");
  const std::string name = text_arg(args, "name");
  const bool scanned = opt_bool_arg(args, "scanned");
  client::Client& c = signed_in(core);
  client::devices::PendingApproval approval =
      client::devices::start_approval(c, code, name, scanned);
  std::string confirmation = approval.code;
  core.approval = std::move(approval);
  return confirmation;
}

Json finish_approval(AppCore& core, const Json&) {
  if (!core.approval) throw Error::literal("no approval in progress");
  client::Client& c = signed_in(core);
  // The interface asks every two seconds: "not yet" and a failure (a proof that isn't there
  // yet, a server that didn't answer) both leave the approval for the next ask. Only a
  // finished one, or a cancel, ends it.
  const bool done = client::devices::finish_approval(c, *core.approval);
  if (done) core.approval.reset();
  return done;
}

Json cancel_approval(AppCore& core, const Json&) {
  core.approval.reset();
  return nullptr;
}

Json remove_device(AppCore& core, const Json& args) {
  const std::string typed = text_arg(args, "key");
  client::Client& c = signed_in(core);
  const Bytes bytes = read_hex(typed);
  if (bytes.size() != 32) throw Error::literal("bad device key");
  identity::DeviceKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  client::devices::remove_device(c, key);
  return nullptr;
}

// ---- Account data and backups ---------------------------------------------------------------

Json account(AppCore& core, const Json&) {
  client::Client& c = signed_in(core);
  try {
    client::backup::fetch_account_data(c);
  } catch (const Error&) {
    // Unreachable or refusing: the object shows what this device already holds.
  }
  Json o = Json::object();
  o["backup"] = backup_status(c);
  o["settings"] = core_to_ui_json(c.account.settings, Json::object());
  try {
    o["recoverable"] = client::backup::is_recoverable(c);
  } catch (const Error&) {
    o["recoverable"] = nullptr;
  }
  return o;
}

Json set_settings(AppCore& core, const Json& args) {
  const Json* given = member(args, "settings");
  const json::JsonValue settings = ui_to_core_json(given ? *given : Json::object());
  client::backup::set_settings(signed_in(core), settings);
  return nullptr;
}

Json suggest_passphrase(AppCore&, const Json&) { return account::suggest_passphrase(); }

Json passphrase_strength(AppCore& core, const Json& args) {
  const std::string passphrase = text_arg(args, "passphrase");
  const std::vector<std::string> inputs{core.client ? core.client->handle : std::string()};
  return account::passphrase_strength(passphrase, inputs);
}

Json enable_backup(AppCore& core, const Json& args) {
  client::Client& c = signed_in(core);
  client::backup::enable_backup(c, text_arg(args, "passphrase"));
  return nullptr;
}

Json change_backup_passphrase(AppCore& core, const Json& args) {
  client::Client& c = signed_in(core);
  client::backup::change_passphrase(c, text_arg(args, "passphrase"));
  return nullptr;
}

Json disable_backup(AppCore& core, const Json&) {
  client::backup::disable_backup(signed_in(core));
  return nullptr;
}

Json backup_now(AppCore& core, const Json&) {
  client::backup::backup_now(signed_in(core));
  return nullptr;
}

Json restore_backup(AppCore& core, const Json& args) {
  std::optional<std::string> passphrase = opt_text_arg(args, "passphrase");
  if (passphrase && unicode::trim_white_space(*passphrase).empty()) passphrase.reset();
  return client::backup::restore_backup(signed_in(core), passphrase);
}

Json protect_account_key(AppCore& core, const Json& args) {
  client::Client& c = signed_in(core);
  client::backup::protect_account_key(c, text_arg(args, "words"));
  return nullptr;
}

// ---- Moves and the chain --------------------------------------------------------------------

Json move_to(AppCore& core, const Json& args) {
  const std::optional<std::string> invite = opt_text_arg(args, "invite");
  const std::string server = trimmed_text_arg(args, "server");
  const std::string name = trimmed_text_arg(args, "name");
  client::Client& c = signed_in(core);
  client::moving::move_account(c, server, name, invite);
  // A stream the page opened at the old home carries nothing from the new one, so the inbox
  // is polled again until the page opens one there.
  if (core.stream_open) {
    core.stream_open = false;
    diag::log("stream: the account moved; syncing by polling");
  }
  return me_json(c);
}

Json resign_summary(AppCore& core, const Json&) {
  return resign_item_json(client::moving::resign_summary(signed_in(core)));
}

Json resign(AppCore& core, const Json& args) {
  client::Client& c = signed_in(core);
  client::moving::resign(c, text_arg(args, "words"));
  return nullptr;
}

Json own_chain(AppCore& core, const Json&) {
  client::Client& c = signed_in(core);
  return chain_view_json(c.id, client::devices::own_chain(c));
}

}  // namespace

std::span<const Method> account_methods() {
  static constexpr Method rows[] = {
      {"me", me},
      {"open_error", open_error},
      {"register", register_},
      {"recover", recover},
      {"import_profile", import_profile},
      {"begin_link", begin_link},
      {"pending_link", pending_link},
      {"confirm_link", confirm_link},
      {"finish_link", finish_link},
      {"cancel_link", cancel_link},
      {"devices", devices},
      {"start_approval", start_approval},
      {"finish_approval", finish_approval},
      {"cancel_approval", cancel_approval},
      {"remove_device", remove_device},
      {"account", account},
      {"set_settings", set_settings},
      {"suggest_passphrase", suggest_passphrase},
      {"passphrase_strength", passphrase_strength},
      {"enable_backup", enable_backup},
      {"change_backup_passphrase", change_backup_passphrase},
      {"disable_backup", disable_backup},
      {"backup_now", backup_now},
      {"restore_backup", restore_backup},
      {"protect_account_key", protect_account_key},
      {"move_to", move_to},
      {"resign_summary", resign_summary},
      {"resign", resign},
      {"own_chain", own_chain},
  };
  return rows;
}

}  // namespace corvane::app
