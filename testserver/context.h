// What every endpoint of the test server shares: its settings, clock, store, receipt key,
// test switches, streams and peers, and the session check.
//
// The whole server runs on one GLib main-loop thread, so none of this is locked. Each request
// runs inside one store transaction (see server.cpp); work that must only happen once the
// request's changes are committed (pushing items to open streams) is queued with
// `after_commit` and run by the server after the commit, and dropped on a rollback. While a
// request waits for a peer, the loop goes on running: `turns` says what may touch the store
// meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/identity/identity.h"
#include "core/signed.h"
#include "crypto/secret.h"
#include "testserver/db.h"
#include "testserver/http.h"
#include "testserver/store.h"
#include "testserver/turns.h"

namespace corvane::testserver {

class Streams;
class Peers;

struct Config {
  std::string name;     // the server's name: every local account's home
  std::string handles;  // the domain of this server's handles
  std::string url;      // "http://host:port", no trailing "/"
  bool invite_only = false;
  std::map<std::string, std::string> peers;  // name -> URL of other instances
  std::string admin_token;

  // The client API base, ending in "/".
  std::string client_base() const { return url + "/client/v1/"; }
};

// The server's clock: the system clock moved by the test switch.
class Clock {
 public:
  std::uint64_t now() const;
  void set_skew(std::int64_t seconds) { skew_ = seconds; }

 private:
  std::int64_t skew_ = 0;
};

// The test switches; all off at start, memory only.
struct Switches {
  // Devices whose next inbox answer says `gap`.
  std::set<std::pair<std::string, identity::DeviceKey>> gap;
  // Deliveries to `send` still to refuse with "stale-epoch".
  std::uint64_t stale_epoch = 0;
  // Accounts whose `backup/list` answers newest first.
  std::set<std::string, std::less<>> backup_descending;

  bool take_gap(const std::string& account, const identity::DeviceKey& device);
  bool take_stale_epoch();
};

// The Ed25519 key that signs this server's commit receipts.
struct ServerKey {
  std::string kid;
  crypto::Secret seed;
  identity::DeviceKey pub{};

  // A record signed with this key and naming it by `kid`, as receipts do.
  signed_::SignedRecord sign(std::string_view type, const json::JsonValue& body) const;
};

// How far a signed time may be from the server's clock.
inline constexpr std::uint64_t skew_window = 300;

class Context {
 public:
  Context(Config config, Db& db);

  const Config& config() const { return config_; }
  Db& db() { return db_; }
  Store& store() { return store_; }
  Clock& clock() { return clock_; }
  Switches& switches() { return switches_; }
  const ServerKey& key() const { return key_; }
  const std::string& open_invite() const { return open_invite_; }

  Streams& streams() { return *streams_; }
  void set_streams(Streams* streams) { streams_ = streams; }
  Peers& peers() { return *peers_; }
  void set_peers(Peers* peers) { peers_ = peers; }
  Turns& turns() { return turns_; }

  // The account and device of the request's bearer token: 401 `no-session` without a known
  // token, 403 `not-a-device` when the device has left the account.
  Session session(const Request& request);

  // 401 `clock-skew` (with `now`) when `ts` is outside the skew window.
  void check_time(std::uint64_t ts, std::string_view what);

  void after_commit(std::function<void()> work) { after_commit_.push_back(std::move(work)); }
  std::vector<std::function<void()>> take_after_commit() { return std::move(after_commit_); }

 private:
  Config config_;
  Db& db_;
  Store store_;
  Clock clock_;
  Switches switches_;
  ServerKey key_;
  std::string open_invite_;
  Streams* streams_ = nullptr;
  Peers* peers_ = nullptr;
  Turns turns_;
  std::vector<std::function<void()>> after_commit_;
};

}  // namespace corvane::testserver
