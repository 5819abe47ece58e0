#include "core/client/store/encrypt.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/client/store/layout.h"
#include "core/json/json.h"
#include "core/platform/files.h"
#include "crypto/hash.h"
#include "crypto/hkdf.h"

namespace corvane::client::store {

namespace fs = std::filesystem;
using json::JsonValue;

namespace {

// Every file a profile folder may hold beside the parts folder, in the order they are
// rewritten: the caches first, "state.json" last, so that until the very end the folder's
// state is the one it had. "mls.json", "chains.json" and "profiles.json" are those of a
// profile of format 4 or before.
constexpr std::array<std::string_view, 9> profile_files = {
    "drafts.json", "link.json",   "history.json",  "mls.json",  "chats.json",
    "log.json",    "chains.json", "profiles.json", "state.json"};
constexpr std::array<std::string_view, 2> cache_folders = {"files", "avatars"};

constexpr std::string_view mac_label = "corvane: a plain profile's files to encrypt\n";

// A cache entry is named by the SHA-256 of what it holds, in lower-case hex.
bool is_cache_name(std::string_view name) {
  return name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A file of the parts folder, a chat's part or a whole store's: "chats/" and its name.
bool is_part_path(std::string_view name) {
  const std::string prefix = std::string(parts_folder) + "/";
  if (!name.starts_with(prefix)) return false;
  const std::string_view rest = name.substr(prefix.size());
  return rest.ends_with(".json") && is_part_name(rest);
}

// Where a listed name stands in the rewrite order, or none for a name no profile file has.
std::optional<std::size_t> rank_of(std::string_view name) {
  // The parts folder's files go before "state.json", which names them; their own order
  // doesn't matter.
  if (is_part_path(name)) return 0;
  for (std::string_view folder : cache_folders) {
    if (name.size() > folder.size() && name.starts_with(folder) && name[folder.size()] == '/' &&
        is_cache_name(name.substr(folder.size() + 1)))
      return 0;
  }
  for (std::size_t i = 0; i < profile_files.size(); ++i)
    if (name == profile_files[i]) return i + 1;
  return std::nullopt;
}

Bytes mac_of(const crypto::Secret& key, const JsonValue& files) {
  std::string data(mac_label);
  data += json::to_text(files);
  return crypto::hkdf::hmac(
      crypto::hkdf::Hash::sha256, key.view(),
      std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::optional<platform::StoredFile> read_stored(const fs::path& file) {
  try {
    return platform::read_stored_profile_file(file);
  } catch (const Error& e) {
    throw e.context(fill("can't read {}", {file.string()}), true);
  }
}

// The profile's plain files, by the names the list uses.
std::vector<std::pair<std::string, Bytes>> plain_files(const fs::path& folder) {
  std::vector<std::pair<std::string, Bytes>> found;
  const auto take = [&](const std::string& name) {
    std::optional<platform::StoredFile> stored = read_stored(folder / name);
    if (stored && !stored->encrypted) found.emplace_back(name, std::move(stored->contents));
  };
  for (std::string_view cache : cache_folders) {
    std::error_code ec;
    for (fs::directory_iterator it(folder / cache, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      const std::string name = it->path().filename().string();
      if (is_cache_name(name) && fs::is_regular_file(it->symlink_status(type_ec)))
        take(std::string(cache) + "/" + name);
    }
  }
  {
    std::error_code ec;
    for (fs::directory_iterator it(folder / parts_folder, ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code type_ec;
      const std::string name = std::string(parts_folder) + "/" + it->path().filename().string();
      if (is_part_path(name) && fs::is_regular_file(it->symlink_status(type_ec))) take(name);
    }
  }
  for (std::string_view name : profile_files) take(std::string(name));
  return found;
}

}  // namespace

bool begin_encrypting(const fs::path& folder, const crypto::Secret& key) {
  const std::vector<std::pair<std::string, Bytes>> found = plain_files(folder);
  if (found.empty()) return false;
  JsonValue files = JsonValue::object();
  for (const auto& [name, contents] : found)
    files.set(name, JsonValue::bytes(crypto::sha256(contents)));
  JsonValue list = JsonValue::object();
  list.set("mac", JsonValue::bytes(mac_of(key, files)));
  list.set("files", std::move(files));
  const std::string text = json::to_text(list);
  platform::write_plain_profile_file(
      folder / encrypting_file,
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return true;
}

void cancel_encrypting(const fs::path& folder) {
  std::error_code ec;
  fs::remove(folder / encrypting_file, ec);
}

void finish_encrypting(const fs::path& folder) {
  const fs::path list_file = folder / encrypting_file;
  const std::optional<crypto::Secret> key = platform::profile_key_for(list_file);
  if (!key) return;
  const std::optional<platform::StoredFile> stored = read_stored(list_file);
  if (!stored || stored->encrypted) return;

  // Only a list made with this key counts; anything else in its place changes nothing.
  std::vector<std::pair<std::size_t, std::pair<std::string, Bytes>>> listed;
  try {
    const JsonValue list = json::parse(stored->contents);
    const JsonValue* files = json::get(list, "files");
    const JsonValue* mac = json::get(list, "mac");
    const std::optional<Bytes> mac_bytes = mac ? json::as_bytes(*mac) : std::nullopt;
    if (!files || !files->as_object() || !mac_bytes) return;
    if (!(crypto::Secret(*mac_bytes) == crypto::Secret(mac_of(*key, *files)))) return;
    for (const auto& [name, hash] : *files->as_object()) {
      const std::optional<std::size_t> rank = rank_of(name);
      const std::optional<Bytes> digest = json::as_bytes(hash);
      if (!rank || !digest || digest->size() != 32) return;
      listed.push_back({*rank, {name, *digest}});
    }
  } catch (const Error&) {
    return;
  }
  std::stable_sort(listed.begin(), listed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  for (const auto& [rank, entry] : listed) {
    const auto& [name, digest] = entry;
    const fs::path file = folder / name;
    std::optional<platform::StoredFile> now = read_stored(file);
    if (!now) continue;  // a cache entry trimmed, say: nothing of it to keep
    if (now->encrypted) {
      // Rewritten before the conversion stopped; it must open under the key like any other.
      try {
        platform::read_profile_file(file);
      } catch (const Error& e) {
        throw e.context(fill("can't read {}", {file.string()}), true);
      }
      continue;
    }
    const crypto::Digest32 hash = crypto::sha256(now->contents);
    if (!std::equal(hash.begin(), hash.end(), digest.begin(), digest.end()))
      throw Error::literal("a profile file changed while it was being encrypted")
          .context(fill("can't read {}", {file.string()}), true);
    platform::write_profile_file(file, now->contents);
  }
  std::error_code ec;
  fs::remove(list_file, ec);
}

}  // namespace corvane::client::store
