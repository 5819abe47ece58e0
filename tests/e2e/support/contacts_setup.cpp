/*
 * Brings client accounts into the states the contact tests start from: signed-in devices with
 * saved profiles, and two accounts that share a direct chat. The work goes through the client
 * library's own calls, so the resulting state is what that library produces. A direct chat depends
 * on a fixed order: invite, request, the answerer's inbox pass, acceptance, then a pass on the
 * joining devices. The helpers that read messages look at the chats held in memory and ask no
 * server.
 */
#include "tests/e2e/support/contacts_setup.h"

#include <algorithm>
#include <stdexcept>

#include "core/client/contacts/contacts.h"
#include "core/client/contacts/invites.h"
#include "core/client/inbox.h"
#include "core/client/signin.h"
#include "core/client/store/store.h"
#include "tests/testserver/support/test_account.h"

namespace corvane::test {

std::vector<client::Client> multi_device(const RunningServer& server,
                                         const std::filesystem::path& dir, std::string_view name,
                                         std::size_t count, bool upload) {
  std::vector<client::Client> clients;
  auto accounts = register_devices(server, name, count);
  // Everything after the handle's first dot is the home server: "ann.example.org" gives
  // "example.org". The first account is read unconditionally, so count must be at least 1.
  const std::string home = accounts.front().handle.substr(accounts.front().handle.find('.') + 1);
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    auto& a = accounts[i];
    // The context is built while the device is still in the account; the emplace below moves the
    // device out.
    auto ctx = mls::new_context(a.id, a.device, a.device_pub);
    const std::filesystem::path folder = dir / (std::string(name) + std::to_string(i));
    // As registration does: the account's folder exists before its first save.
    client::store::create_private_folder(folder);
    clients.emplace_back(folder, std::move(a.api), home,
                         a.id, a.handle, std::move(a.device), std::move(ctx));
    if (upload) client::upload_key_packages(clients.back(), false);
    client::store::save_profile(clients.back());
  }
  return clients;
}

void become_contacts(client::Client& asker, client::Client& answerer,
                     const std::vector<client::Client*>& others) {
  client::contacts::send_request(asker,
                                 client::contacts::create_invite(answerer, std::nullopt, false));
  // The request is checked for before accepting, so a lost request is reported here and not as a
  // failed acceptance.
  const auto asked = client::sync_inbox(answerer, true);
  if (std::none_of(asked.begin(), asked.end(), [](const client::ClientEvent& e) {
        return std::holds_alternative<client::event::ContactRequest>(e);
      }))
    throw std::runtime_error("the contact request didn't arrive");
  client::contacts::accept_request(answerer, asker.id);
  std::vector<client::Client*> joiners = others;
  joiners.push_back(&asker);
  for (client::Client* c : joiners) {
    const auto joined = client::sync_inbox(*c, true);
    if (std::none_of(joined.begin(), joined.end(), [](const client::ClientEvent& e) {
          return std::holds_alternative<client::event::Joined>(e);
        }))
      throw std::runtime_error("a device didn't join the direct chat");
  }
}

std::vector<std::string> bodies(const client::Client& c, const std::string& key) {
  std::vector<std::string> out;
  auto it = c.chats.find(key);
  if (it == c.chats.end()) return out;
  for (const auto& m : it->second.messages)
    if (!m.system)
      out.push_back(m.body + (m.edited ? " (edited)" : "") + (m.deleted ? " (deleted)" : ""));
  return out;
}

bool says(const client::Client& c, const std::string& key, const std::string& body) {
  // The comparison is with the marked text, so an edited "hi" is found as "hi (edited)" and not as
  // "hi".
  const auto all = bodies(c, key);
  return std::find(all.begin(), all.end(), body) != all.end();
}

}  // namespace corvane::test
