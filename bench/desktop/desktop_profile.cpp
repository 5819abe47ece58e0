// desktop_profile: makes a signed-in profile folder for the desktop start bench.
//
//   desktop_profile SERVER_URL FOLDER MESSAGES
//
// Registers "bench{MESSAGES}" on the server into FOLDER, makes one real contact ("peer{MESSAGES}",
// whose own profile goes to FOLDER/../peer) through the dispatcher, and gives their chat MESSAGES
// messages, alternating sides, a reaction on every tenth. The messages are laid into the chat's
// history directly: sending ten thousand through the server would measure the server.
#include <filesystem>
#include <iostream>
#include <string>

#include "core/app/core.h"
#include "core/app/dispatch.h"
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: desktop_profile SERVER_URL FOLDER MESSAGES\n";
    return 2;
  }
  try {
    const std::string server = argv[1];
    const std::filesystem::path folder = argv[2];
    const std::size_t count = std::stoul(argv[3]);
    if (count > 1'000'000) throw std::runtime_error("at most 1,000,000 messages");

    app::AppCore me(folder);
    me.client.emplace(
        client::register_account(folder, server, "bench" + std::to_string(count), std::nullopt)
            .client);
    app::AppCore peer(folder.parent_path() / (folder.filename().string() + "-peer"));
    peer.client.emplace(
        client::register_account(peer.folder, server, "peer" + std::to_string(count), std::nullopt)
            .client);

    const app::Json invite = ok(me, "create_invite", {{"uses", 1}});
    ok(peer, "add", {{"code", invite}});
    test::sync_until_quiet({&*me.client});
    const std::string chat = "d:" + peer.client->id;
    ok(me, "accept", {{"chat", chat}});
    test::sync_until_quiet({&*me.client, &*peer.client});

    client::Client& c = *me.client;
    client::Chat& history = client::direct_chat(c, peer.client->id);
    for (std::size_t i = 0; i < count; ++i) {
      client::Message m;
      m.id = json::base64url(crypto::random_bytes(16));
      m.out = i % 2 == 0;
      m.from = m.out ? c.id : peer.client->id;
      m.body = "message number " + std::to_string(i) + ", about as long as a chat line is";
      m.ts = 1'700'000'000 + i;
      if (i % 10 == 0) m.reactions["\xF0\x9F\x91\x8D"].insert(peer.client->id);
      history.messages.push_back(std::move(m));
    }
    client::store::save_profile(c);
    std::cout << c.handle << " " << history.messages.size() << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "desktop_profile: " << e.what() << "\n";
    return 1;
  }
}
