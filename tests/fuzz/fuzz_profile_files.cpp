// Arbitrary bytes as the content of a stored profile file.
//
// Every input goes through the profile-file reader as it lies on disk, in a folder with a key
// and in one without, and must round-trip through the writer. Its first byte then picks one of
// the profile's files, the rest becomes that file's text: it goes through that file's own
// reader, and the whole loader reads a saved profile with that one file replaced. A reader may
// refuse with an `Error`; anything else escaping (a `Defect`, another exception, a crash) is a
// finding. Whatever loads must save and load again.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "core/client/profiles/profiles.h"
#include "core/client/store/layout.h"
#include "core/client/store/store.h"
#include "core/client/sync/chats_file.h"
#include "core/platform/clock.h"
#include "core/platform/files.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"

using namespace corvane;
namespace fs = std::filesystem;

namespace {

// The loader's server: a closed port on loopback, so nothing an input names is ever reached.
constexpr std::string_view closed_server = "http://127.0.0.1:9";

// "head" is the head of the saved chat's part files, and "mls.json", "chains.json" and
// "profiles.json" stand for the numbered files of those stores in the parts folder;
// "chats.json" and "log.json" are read by a profile of the older whole-file layout,
// "history.json" by one older still.
constexpr const char* file_names[] = {"state.json", "chats.json",    "chains.json", "log.json",
                                      "head",       "profiles.json", "mls.json",    "history.json"};

struct World {
  fs::path root;
  fs::path keyed, plain, profile, resaved;
  std::map<fs::path, Bytes> base_files;   // a saved profile, file by file, by relative path
  fs::path head;                          // the chat's head among them
  std::map<std::string, fs::path> whole;  // and the whole stores' files, by the names above
  std::string own_id;
};

World make_world() {
  World w;
  // A memory file system where there is one: the writer syncs every file, which costs a disk
  // far more than the parsing being fuzzed.
  std::error_code ec;
  const fs::path parent =
      fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string tmpl = (parent / "fuzz_profile_files.XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  w.root = tmpl;
  w.keyed = w.root / "keyed";
  w.plain = w.root / "plain";
  w.profile = w.root / "profile";
  w.resaved = w.root / "resaved";
  fs::create_directories(w.keyed);
  fs::create_directories(w.plain);
  platform::set_profile_key(w.keyed, crypto::random_secret(32));

  // A small profile with something in every file the loader reads.
  const fs::path base = w.root / "base";
  fs::create_directories(base);  // a save never makes the folder it writes into
  crypto::Secret device = crypto::ed25519::generate();
  const auto public_key = crypto::ed25519::public_key(device);
  w.own_id = "qd:aaaaaaaaaaaaaaaaaaaaaaaa";
  auto context = corvane::mls::new_context(w.own_id, device, public_key);
  corvane::mls::GroupExtension extension;
  extension.kind = "group";
  extension.hub = "hs1.test";
  extension.admins = {w.own_id};
  corvane::mls::create_group(context, Bytes(32, 7), extension);
  client::Client c(base, api::ApiClient(closed_server, std::string(closed_server) + "/client/v1/"),
                   "hs1.test", w.own_id, "me.hs1.test", std::move(device), std::move(context));
  const std::string peer = "qd:bbbbbbbbbbbbbbbbbbbbbbbb";
  c.peers[peer] = client::Peer{"bob.hs1.test", std::nullopt, client::PeerState::contact};
  client::Chat& chat = client::direct_chat(c, peer);
  chat.group = Bytes(32, 7);
  chat.messages.push_back(client::note_message("hello", 5));
  chat.seen = 1;
  c.log["d:" + peer] = {"a line"};
  client::store::save_profile(c);
  for (const auto& entry : fs::recursive_directory_iterator(base)) {
    if (!entry.is_regular_file()) continue;
    auto contents = platform::read_profile_file(entry.path());
    if (!contents) std::abort();
    const fs::path relative = entry.path().lexically_relative(base);
    w.base_files[relative] = *contents;
    const std::string name = relative.filename().string();
    if (name.starts_with("head-")) w.head = relative;
    for (const char* store : {"mls", "chains", "profiles"})
      if (name.starts_with(std::string(store) + "-"))
        w.whole[std::string(store) + ".json"] = relative;
  }
  if (w.head.empty() || w.whole.size() != 3) std::abort();
  return w;
}

World& world() {
  static World w = make_world();
  // Registered once the world is complete, so it runs before the world is destroyed.
  static const bool cleanup = [] {
    return std::atexit([] { fs::remove_all(world().root); }) == 0;
  }();
  (void)cleanup;
  return w;
}

void write_raw(const fs::path& file, std::string_view bytes) {
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
}

std::span<const std::uint8_t> span_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The bytes as a file on disk, read in a folder with a key and in one without; then the same
// bytes as contents, which must read back exactly as written in both.
void profile_file_layer(const World& w, std::string_view data) {
  for (const fs::path& folder : {w.keyed, w.plain}) {
    const fs::path file = folder / "chats.json";
    write_raw(file, data);
    try {
      (void)platform::read_profile_file(file);
    } catch (const Error&) {
    }
    platform::write_profile_file(file, data);
    const auto back = platform::read_profile_file(file);
    if (!back ||
        std::string_view(reinterpret_cast<const char*>(back->data()), back->size()) != data)
      std::abort();
  }
}

// Each file's own reader. The chat and chain readers never fail, and what they read writes the
// same text after a second read.
void own_readers(const World& w, std::size_t which, std::string_view text) {
  const std::string name = file_names[which];
  if (name == "chats.json") {
    const std::string once = client::sync::write_chats(client::sync::read_chats(text));
    if (client::sync::write_chats(client::sync::read_chats(once)) != once) std::abort();
  } else if (name == "chains.json") {
    const std::string once = client::sync::write_chains(client::sync::read_chains(text));
    if (client::sync::write_chains(client::sync::read_chains(once)) != once) std::abort();
  } else if (name == "history.json") {
    const std::map<std::string, Bytes> groups = {{"qd:bbbbbbbbbbbbbbbbbbbbbbbb", Bytes(32, 7)}};
    (void)client::sync::write_chats(client::sync::read_history_file(w.own_id, groups, text));
  } else if (name == "head") {
    try {
      (void)client::store::read_head(text);
    } catch (const Error&) {
    }
    try {
      (void)client::store::read_message_segment(text);
    } catch (const Error&) {
    }
  } else if (name == "profiles.json") {
    try {
      const json::JsonValue doc = json::parse(text);
      if (const auto* members = doc.as_object())
        for (const auto& [id, value] : *members) (void)client::profiles::read_stored_card(value);
    } catch (const Error&) {
    }
  } else if (name == "mls.json") {
    corvane::mls::MlsStore store;
    try {
      corvane::mls::load_state(store, text);
      (void)corvane::mls::dump_state(store);
    } catch (const Error&) {
    }
  }
}

// The loader over a saved profile with one file replaced by the input.
void loader(const World& w, std::size_t which, std::string_view text) {
  fs::remove_all(w.profile);
  fs::create_directories(w.profile);
  fs::create_directories(w.profile / client::store::parts_folder);
  for (const auto& [name, contents] : w.base_files) {
    // Written raw: these are plain JSON, which a folder without a key stores as it is.
    write_raw(w.profile / name,
              std::string_view(reinterpret_cast<const char*>(contents.data()), contents.size()));
  }
  const std::string_view name = file_names[which];
  if (name == "history.json" || name == "chats.json" || name == "log.json") {
    // Only an older format reads these.
    json::JsonValue state = json::parse(w.base_files.at("state.json"));
    state.set("v", name == "history.json" ? 2 : 3);
    write_raw(w.profile / "state.json", json::to_text(state));
  }
  std::string stored(text);
  if (which == 0) {
    // The state names the server the loader talks to: keep it on the closed loopback port.
    try {
      json::JsonValue state = json::parse(text);
      if (state.as_object()) {
        state.set("url", std::string(closed_server));
        state.set("client", std::string(closed_server) + "/client/v1/");
        stored = json::to_text(state);
      }
    } catch (const Error&) {
    }
  }
  const auto whole = w.whole.find(std::string(name));
  const fs::path target = name == "head"           ? w.head
                          : whole != w.whole.end() ? whole->second
                                                   : fs::path(name);
  platform::write_profile_file(w.profile / target, span_of(stored));

  std::optional<client::Client> loaded;
  try {
    loaded.emplace(client::store::load_profile(w.profile));
  } catch (const Error&) {
    return;
  }
  fs::remove_all(w.resaved);
  client::store::create_private_folder(w.resaved);
  loaded->folder = w.resaved;
  client::store::save_profile(*loaded);
  (void)client::store::load_profile(w.resaved);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const World& w = world();
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  profile_file_layer(w, all);
  if (size == 0) return 0;
  const std::size_t which = data[0] % std::size(file_names);
  const std::string_view text = all.substr(1);
  own_readers(w, which, text);
  loader(w, which, text);
  platform::set_clock_offset(0);
  return 0;
}
