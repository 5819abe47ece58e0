/*
 * Sets up the state that endpoints share and makes the checks they run before acting. On
 * construction, the signing key and the open invite code are read from the store, or made and
 * saved if missing, so both survive a restart. A request then passes through the session check,
 * which turns its bearer token into an account and device, and signed times are measured against a
 * clock that tests can shift. The test switches live in memory and are used up as they are taken.
 */
#include "testserver/context.h"

#include <ctime>

#include "crypto/ed25519.h"
#include "crypto/random.h"

namespace corvane::testserver {
namespace {

// The receipt key is made at first start and kept, so receipts stay checkable across
// restarts of a try-out server.
ServerKey load_key(Db& db, std::uint64_t now) {
  ServerKey key;
  {
    // The inner block ends this statement, and with it the read, before a new key is inserted.
    Statement s =
        db.prepare("SELECT kid, seed, pub FROM server_keys ORDER BY created DESC LIMIT 1");
    if (s.step()) {
      key.kid = s.text(0);
      key.seed = crypto::Secret(s.blob(1));
      Bytes pub = s.blob(2);
      if (pub.size() != key.pub.size()) defect("server key: a stored key of the wrong size");
      std::copy(pub.begin(), pub.end(), key.pub.begin());
      return key;
    }
  }
  key.seed = crypto::ed25519::generate();
  key.pub = crypto::ed25519::public_key(key.seed);
  const identity::Digest h = identity::sha256(key.pub);
  // Nine bytes of the hash give exactly 12 base64url characters, as 72 bits divide evenly by 6.
  key.kid = json::base64url(std::span<const std::uint8_t>(h).first(9));
  db.prepare("INSERT INTO server_keys (kid, seed, pub, created) VALUES (?1, ?2, ?3, ?4)")
      .bind(1, key.kid)
      .bind(2, key.seed.view())
      .bind(3, key.pub)
      .bind(4, static_cast<std::int64_t>(now))
      .run();
  return key;
}

std::string load_open_invite(Store& store) {
  if (auto code = store.setting("open-invite")) return *code;
  std::string code = json::base64url(crypto::random_bytes(9));
  store.set_setting("open-invite", code);
  return code;
}

}  // namespace

std::uint64_t Clock::now() const {
  const std::int64_t t = static_cast<std::int64_t>(std::time(nullptr)) + skew_;
  // A large negative skew could take the time below zero, which would wrap to a huge unsigned
  // value.
  return t > 0 ? static_cast<std::uint64_t>(t) : 0;
}

bool Switches::take_gap(const std::string& account, const identity::DeviceKey& device) {
  // Taking the mark removes it, so one setting affects one answer.
  return gap.erase({account, device}) > 0;
}

bool Switches::take_stale_epoch() {
  if (stale_epoch == 0) return false;
  --stale_epoch;
  return true;
}

signed_::SignedRecord ServerKey::sign(std::string_view type, const json::JsonValue& body) const {
  signed_::SignedRecord record = signed_::sign(type, body, seed);
  // Receipts name their key by `kid`, so the `k` that signing may have set is taken out.
  record.k.reset();
  record.kid = kid;
  return record;
}

Context::Context(Config config, Db& db) : config_(std::move(config)), db_(db), store_(db) {
  // One transaction covers both, so a failed first start leaves neither a key nor a code behind.
  Transaction tx(db_);
  key_ = load_key(db_, clock_.now());
  open_invite_ = load_open_invite(store_);
  tx.commit();
}

Session Context::session(const Request& request) {
  if (!request.bearer) throw HttpError(401, "no-session", "this needs a session token");
  std::optional<Session> found = store_.session(*request.bearer);
  if (!found) throw HttpError(401, "no-session", "unknown session token");
  // Checked on each request, so removing a device from the account ends its sessions' use at once.
  if (!store_.is_device(found->account, found->device)) {
    throw HttpError(403, "not-a-device", "this session's device is no longer on its account");
  }
  if (const std::optional<std::string> home = store_.moved_home(found->account)) {
    // What an old session still needs to learn of the move and empty its inbox.
    const std::vector<std::string>& path = request.segments;
    const bool reading =
        (request.method == "GET" && path.size() == 1 && path[0] == "inbox") ||
        (request.method == "POST" && path.size() == 2 && path[0] == "inbox" && path[1] == "ack") ||
        (request.method == "GET" && path.size() == 2 && path[0] == "account" &&
         path[1] == "keys") ||
        (request.method == "GET" && path.size() == 2 && path[0] == "chain");
    if (!reading) throw HttpError(403, "moved", "this account moved to " + *home);
  }
  return *found;
}

void Context::check_time(std::uint64_t ts, std::string_view what) {
  const std::uint64_t now = clock_.now();
  // Subtracting the smaller from the larger keeps the unsigned result from wrapping. With now =
  // 1000, a ts of 700 or 1300 is off by 300 and passes; 1301 is refused.
  const std::uint64_t off = ts > now ? ts - now : now - ts;
  if (off <= skew_window) return;
  json::Object extra;
  extra.emplace_back("now", static_cast<std::int64_t>(now));
  throw HttpError(401, "clock-skew",
                  std::string(what) + " is " + std::to_string(off) + " s from the server's clock",
                  std::move(extra));
}

}  // namespace corvane::testserver
