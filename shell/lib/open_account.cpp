/*
 * Builds an account entry in a fixed order: look up the folder's key, register the outcome with
 * the platform layer, create the folder, then open the profile through a new core. The lookup's
 * four outcomes meet in two locals, the optional key and the flag that queues the page's alert. A
 * keychain, folder or opening problem that is caught or returned is printed and the later steps
 * still run.
 */
#include "shell/lib/open_account.h"

#include <iostream>

#include "core/app/session.h"
#include "core/client/store/encrypt.h"
#include "core/platform/files.h"
#include "crypto/random.h"
#include "shell/lib/files.h"

namespace corvane::shell::lib {

namespace {

constexpr std::size_t key_size = 32;

// Inherits the call operators of several lambdas, so std::visit picks the branch by the type of
// the lookup's result.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

AccountEntry open_account(const std::filesystem::path& folder, Keychain& keychain) {
  AccountEntry entry;
  entry.folder = folder;
  const std::string user = path_text(folder);

  std::optional<crypto::Secret> key;
  bool unencrypted = false;
  Keychain::Lookup found = keychain.lookup(user);
  std::visit(
      Overload{
          [&](crypto::Secret& secret) {
            // A 31-byte secret, for instance, leaves `key` empty and queues no alert.
            if (secret.size() == key_size)
              key = std::move(secret);
            else
              std::cerr << "the keychain's profile key is malformed; leaving it alone\n";
          },
          [&](Keychain::Missing) {
            crypto::Secret fresh = crypto::random_secret(key_size);
            // A profile kept plain while no keychain answered is encrypted under the new key
            // as it opens. Its files are listed first, then the key goes into the keychain,
            // and only then is anything written under it: a key that never got there has
            // encrypted nothing.
            bool encrypting = false;
            try {
              encrypting = client::store::begin_encrypting(folder, fresh);
            } catch (const Error& e) {
              std::cerr << "couldn't prepare the profile for encryption (" << e.message()
                        << "): the profile is stored unencrypted\n";
              unencrypted = true;
              return;
            }
            if (const auto failed = keychain.store(user, fresh)) {
              // Undone only when begin_encrypting returned true; `key` stays empty and the fresh
              // one ends with this scope.
              if (encrypting) client::store::cancel_encrypting(folder);
              std::cerr << "couldn't store a profile key in the keychain (" << *failed
                        << "): the profile is stored unencrypted\n";
              unencrypted = true;
            } else {
              key = std::move(fresh);
            }
          },
          [&](Keychain::Unusable& u) {
            std::cerr << "no keychain (" << u.why << "): the profile is stored unencrypted\n";
            unencrypted = true;
          },
          [&](Keychain::ReadFailed& r) {
            // Unlike a missing key, a failed read makes no new one and leaves `unencrypted` false.
            std::cerr << "couldn't read the profile key from the keychain (" << r.why << ")\n";
          },
      },
      found);
  if (unencrypted) entry.alerts->add("alarm", unencrypted_alert);
  // Set before the profile opens below, because a plain profile is encrypted under this key as it
  // opens; an empty one is passed on too.
  platform::set_profile_key(folder, std::move(key));

  try {
    create_private_folders(folder);
  } catch (const std::filesystem::filesystem_error& e) {
    std::cerr << "couldn't create the profile folder " << user << ": " << e.code().message()
              << '\n';
  }

  entry.core = std::make_shared<CoreCell>(folder);
  {
    // The inner block releases the core before the entry is returned.
    auto core = entry.core->lock();
    const app::CommandResult opened = app::open_profile(*core);
    if (!opened.ok())
      std::cerr << "couldn't open the profile in " << user << ": " << opened.error() << '\n';
  }
  return entry;
}

}  // namespace corvane::shell::lib
