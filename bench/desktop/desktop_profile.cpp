// desktop_profile: makes a signed-in profile folder for the desktop start bench, and sends into
// it from its contact.
//
//   desktop_profile SERVER_URL FOLDER MESSAGES [OTHERS]
//   desktop_profile send PEER_FOLDER CHAT COUNT FIRST
//
// The first form registers "bench{MESSAGES}" on the server into FOLDER, makes one real contact
// ("peer{MESSAGES}", whose own profile goes to FOLDER-peer) through the dispatcher, and gives
// their chat MESSAGES messages, alternating sides, a reaction on every tenth. The messages are
// laid into the chat's history directly: sending ten thousand through the server would measure
// the server. OTHERS more contacts (profiles FOLDER-other1, ...) get a chat of 20 messages
// each, all older than the first chat's. It prints one line per contact: the contact's profile
// folder, the chat's key in FOLDER and the chat's key in the contact's profile.
//
// The second form opens the contact's profile in PEER_FOLDER and sends COUNT messages into CHAT
// (its key there) through the server, as the contact typing them would, numbered from FIRST.
#include <filesystem>
#include <iostream>
#include <string>

#include "core/app/core.h"
#include "core/app/dispatch.h"
#include "core/app/session.h"
#include "core/client/signin.h"
#include "core/client/store/store.h"
#include "core/json/json.h"
#include "crypto/random.h"
#include "tests/e2e/support/inbox.h"

namespace {

using namespace corvane;

app::Json ok(app::AppCore& core, std::string_view method, const app::Json& args) {
  const app::CommandResult r = app::dispatch(core, method, args);
  if (!r.ok()) throw std::runtime_error(std::string(method) + ": " + r.error());
  return r.value();
}

std::size_t number(const char* text, std::size_t most) {
  const std::size_t n = std::stoul(text);
  if (n > most) throw std::runtime_error("at most " + std::to_string(most));
  return n;
}

// Makes the contact `handle` in peer's folder and the chat between it and `me`, accepted.
void befriend(app::AppCore& me, app::AppCore& peer, const std::string& server,
              const std::string& handle) {
  peer.client.emplace(client::register_account(peer.folder, server, handle, std::nullopt).client);
  const app::Json invite = ok(me, "create_invite", {{"uses", 1}});
  ok(peer, "add", {{"code", invite}});
  test::sync_until_quiet({&*me.client});
  ok(me, "accept", {{"chat", "d:" + peer.client->id}});
  test::sync_until_quiet({&*me.client, &*peer.client});
}

void lay(client::Client& c, const std::string& peer_id, std::size_t count, std::int64_t first_ts) {
  client::Chat& history = client::direct_chat(c, peer_id);
  for (std::size_t i = 0; i < count; ++i) {
    client::Message m;
    m.id = json::base64url(crypto::random_bytes(16));
    m.out = i % 2 == 0;
    m.from = m.out ? c.id : peer_id;
    m.body = "message number " + std::to_string(i) + ", about as long as a chat line is";
    m.ts = first_ts + static_cast<std::int64_t>(i);
    if (i % 10 == 0) m.reactions["\xF0\x9F\x91\x8D"].insert(peer_id);
    history.messages.push_back(std::move(m));
  }
}

int make(const std::string& server, const std::filesystem::path& folder, std::size_t count,
         std::size_t others) {
  const std::string n = std::to_string(count);
  app::AppCore me(folder);
  me.client.emplace(client::register_account(folder, server, "bench" + n, std::nullopt).client);
  app::AppCore peer(folder.parent_path() / (folder.filename().string() + "-peer"));
  befriend(me, peer, server, "peer" + n);
  lay(*me.client, peer.client->id, count, 1'700'000'000);
  std::cout << peer.folder.string() << " d:" << peer.client->id << " d:" << me.client->id << "\n";
  for (std::size_t k = 1; k <= others; ++k) {
    app::AppCore other(folder.parent_path() /
                       (folder.filename().string() + "-other" + std::to_string(k)));
    befriend(me, other, server, "other" + std::to_string(k) + "of" + n);
    lay(*me.client, other.client->id, 20, 1'600'000'000 + static_cast<std::int64_t>(k) * 100);
    std::cout << other.folder.string() << " d:" << other.client->id << " d:" << me.client->id
              << "\n";
  }
  client::store::save_profile(*me.client);
  return 0;
}

int send(const std::filesystem::path& folder, const std::string& chat, std::size_t count,
         std::size_t first) {
  app::AppCore peer(folder);
  if (const auto opened = app::open_profile(peer); !opened.ok())
    throw std::runtime_error("the contact's profile didn't open: " + opened.error());
  for (std::size_t i = first; i < first + count; ++i)
    ok(peer, "send", {{"chat", chat}, {"text", "arriving message " + std::to_string(i)}});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 6 && std::string_view(argv[1]) == "send")
      return send(argv[2], argv[3], number(argv[4], 100'000), number(argv[5], 1'000'000));
    if (argc == 4 || argc == 5)
      return make(argv[1], argv[2], number(argv[3], 1'000'000),
                  argc == 5 ? number(argv[4], 20) : 0);
    std::cerr << "usage: desktop_profile SERVER_URL FOLDER MESSAGES [OTHERS]\n"
                 "       desktop_profile send PEER_FOLDER CHAT COUNT FIRST\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "desktop_profile: " << e.what() << "\n";
    return 1;
  }
}
