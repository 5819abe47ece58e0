#include "tests/support/offline_client.h"

#include "core/client/store/store.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"

namespace corvane::test {

std::string fresh_identity_id() {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string id = "qd:";
  for (auto b : crypto::random_bytes(24)) id.push_back(alphabet[b % 32]);
  return id;
}

client::Client offline_client(const std::filesystem::path& folder, std::string handle,
                              const std::string& server) {
  // As registration does: the account's folder exists before its first save.
  client::store::create_private_folder(folder);
  crypto::Secret device = crypto::ed25519::generate();
  const std::string id = fresh_identity_id();
  const auto public_key = crypto::ed25519::public_key(device);
  auto context = mls::new_context(id, device, public_key);
  return client::Client(folder, api::ApiClient(server, server + "/client/v1/"), "hs1.test", id,
                        std::move(handle), std::move(device), std::move(context));
}

}  // namespace corvane::test
