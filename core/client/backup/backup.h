// The account key and its wraps on the homeserver.
//
// The account key (16 random bytes) encrypts the account's shared data and its history
// backup. Devices keep it in their profile; the homeserver keeps only wrapped copies under
// "account/keys", one of them wrapped under a key derived from the recovery secret so that
// the 12 recovery words bring it back.
//
// Threads: called under the account's core mutex; every call blocks on the server.
#pragma once
#include "core/account.h"
#include "core/client/mod.h"

namespace corvane::client::backup {

// The held account key; without one, a new key when the server holds no wrap at all (saved
// at once), else "your account key is on your other devices…".
crypto::Secret account_key(Client& client);

// The "recovery" wrap of `key` under the recovery secret, as the server stores it.
account::WrappedAccountKey recovery_wrap(const Client& client,
                                         const crypto::Secret& recovery_secret,
                                         const crypto::Secret& key);

// Stores the recovery wrap of `key` with the homeserver (POST "account/keys" {set}).
void wrap_with_recovery(Client& client, const crypto::Secret& recovery_secret,
                        const crypto::Secret& key);

// Makes a new account key and stores its recovery wrap; only when that succeeds does the
// client hold the key.
void wrap_new_account_key(Client& client, const crypto::Secret& recovery_secret);

// Stores a fresh recovery wrap of the held key and drops any "recovery-next" wrap; fails with
// "no account key" when none is held.
void rewrap_for_recovery(Client& client, const crypto::Secret& recovery_secret);

// After a recovery: takes the account key from the server's recovery wrap made with this
// code (re-wrapping it when the wrap was a "recovery-next" one or named no code). Refuses
// when the server's wraps belong to another code or don't open. A new key is made only when
// the server holds no wrap of any code for an account that never had a key (its registration
// never got the wrap there), or only a passphrase wrap; when the server holds nothing but the
// account shows it had a key (changes on its chain beyond the one this recovery just made,
// or account data written under a key), it refuses rather than lose that key's data.
void unwrap_with_recovery(Client& client, const crypto::Secret& recovery_secret);

// Whether the server holds a "recovery" wrap of the account key.
bool is_recoverable(Client& client);

// Makes sure the server holds a recovery wrap made with these words: they must be the
// chain's recovery code (any generation), checked before anything is written.
void protect_account_key(Client& client, std::string_view words);

// Sends a wrap made earlier and kept in the profile (registration keeps one until the server
// has taken it), then forgets it.
void send_pending_wrap(Client& client);

}  // namespace corvane::client::backup
