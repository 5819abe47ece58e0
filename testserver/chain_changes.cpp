// Changes to an account's own chain after registration: the next entry from a signed-in
// device (chain/append), and a recovery after every device is lost (recover).
//
// Which signer may make which change is the chain's rule, checked by `identity::validate_chain`
// on what the chain would become; this file only decides where the entry goes. Once an entry
// is in, the account's devices are those of the new state: a device that left loses its
// sessions, challenge, key packages and inbox (store.h), and its open streams are closed when
// the request commits, because the chain-update notice wakes the account's streams and
// `Streams::notify` closes those of devices that are gone. Everyone who would fetch the chain
// again hears of it through that "chain-update" notice: the account's own devices and every
// account that has it as a contact (or a pending one), here or on a peer.

#include <set>

#include "core/identity/identity.h"
#include "testserver/body.h"
#include "testserver/endpoints.h"
#include "testserver/relay.h"

namespace corvane::testserver {
namespace {

// The one chain-entry record of the body of both endpoints.
signed_::SignedRecord read_entry(const Request& request) {
  allow_query(request, {});
  json::JsonValue body = parse_body(request);
  Fields fields(body);
  signed_::SignedRecord entry = fields.record("entry");
  fields.done();
  if (entry.t != "chain-entry") {
    throw HttpError(400, "bad-record", "the entry must be a chain-entry record");
  }
  return entry;
}

// The entry's `id` and `seq`, when they are of their kinds; the chain's rules judge the rest.
struct Names {
  std::optional<std::string> id;
  std::optional<std::uint64_t> seq;
};

Names names_of(const signed_::SignedRecord& entry) {
  Names names;
  try {
    const json::JsonValue body = json::parse(entry.b);
    if (const json::JsonValue* id = json::get(body, "id"); id && id->as_text()) {
      names.id = *id->as_text();
    }
    if (const json::JsonValue* seq = json::get(body, "seq");
        seq && seq->as_int() && *seq->as_int() >= 0) {
      names.seq = static_cast<std::uint64_t>(*seq->as_int());
    }
  } catch (const Error&) {
    // Not JSON: validation says so.
  }
  return names;
}

std::vector<identity::ChainStep> validate(const identity::Chain& records) {
  try {
    return identity::validate_chain(records, identity::served_chain_bounds);
  } catch (const Error& e) {
    throw HttpError(400, "bad-chain", e.message());
  }
}

// The accounts that keep this account's chain and should fetch it again: those that have it
// as a contact in any state but blocked. For a local account its own side of the relation
// says so; for one on a peer this account's side stands in for it, since a side that was
// removed or blocked there was removed here too.
std::vector<std::string> watchers(Context& ctx, std::string_view account) {
  std::set<std::string> ids;
  {
    Statement s =
        ctx.db().prepare("SELECT account FROM contacts WHERE peer = ?1 AND state != 'blocked'");
    s.bind(1, account);
    while (s.step()) ids.insert(s.text(0));
  }
  Statement s =
      ctx.db().prepare("SELECT peer FROM contacts WHERE account = ?1 AND state != 'blocked'");
  s.bind(1, account);
  while (s.step()) {
    std::string peer = s.text(0);
    if (!ctx.store().account_exists(peer)) ids.insert(std::move(peer));
  }
  return {ids.begin(), ids.end()};
}

// Keeps `entry` as the chain's entry after `base` (dropping any stored ones after it), makes
// the new state's devices current and tells everyone concerned.
void take_entry(Context& ctx, const Request& request, const std::string& account,
                std::uint64_t base, const signed_::SignedRecord& entry,
                const identity::ChainState& state) {
  Store& store = ctx.store();
  store.drop_entries_after(account, base);
  store.append_entry(account, state.seq, entry);
  store.replace_devices(account, state.devices);

  json::JsonValue notice = json::JsonValue::object();
  notice.set("t", "chain-update");
  notice.set("id", account);
  json::JsonValue item = json::JsonValue::object();
  item.set("notice", std::move(notice));
  deliver_item(ctx, account, item);
  std::vector<Outbound> out;
  deliver_or_queue(ctx, watchers(ctx, account), item, out);
  // A notice that no peer takes is lost; the contact still sees the change on its next fetch.
  // A request a peer sent never calls a peer back (peers.h).
  if (!request.forwarded) relay_to_peers(ctx, out);
}

Response seq_answer(std::uint64_t seq) {
  json::JsonValue answer = json::JsonValue::object();
  answer.set("seq", seq);
  return json_response(answer);
}

Response post_append(Context& ctx, Request& request) {
  const Session session = ctx.session(request);
  const signed_::SignedRecord entry = read_entry(request);
  const Names names = names_of(entry);
  if (names.id && *names.id != session.account) {
    throw HttpError(403, "wrong-account", "the entry is for another account than yours");
  }
  identity::Chain records = ctx.store().chain(session.account);
  const std::uint64_t base = records.size() - 1;
  records.push_back(entry);
  const std::vector<identity::ChainStep> steps = validate(records);
  const identity::ChainState& state = steps.back().state;
  ctx.check_time(state.ts, "the entry's time");
  take_entry(ctx, request, session.account, base, entry, state);
  return seq_answer(state.seq);
}

Response post_recover(Context& ctx, Request& request) {
  const signed_::SignedRecord entry = read_entry(request);
  const Names names = names_of(entry);
  if (!names.id) throw HttpError(400, "bad-chain", "the entry names no account");
  if (!identity::is_identity_id(*names.id))
    bad_request(quoted(*names.id) + " isn't an identity ID");
  const std::string& account = *names.id;
  Store& store = ctx.store();
  if (!store.account_exists(account)) not_found("no-account", "no account " + account);

  const identity::Chain stored = store.chain(account);
  if (!names.seq || *names.seq == 0 || *names.seq > stored.size()) {
    throw HttpError(400, "bad-chain", "the entry doesn't follow an entry of the account's chain");
  }
  const std::size_t base = static_cast<std::size_t>(*names.seq - 1);
  identity::Chain records(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(base) + 1);
  records.push_back(entry);
  const std::vector<identity::ChainStep> steps = validate(records);
  if (!steps.back().recovery_signed) {
    throw HttpError(400, "bad-chain", "a recovery must be signed by the recovery key");
  }
  const std::vector<identity::ChainStep> held = validate(stored);
  for (std::size_t i = base + 1; i < held.size(); ++i) {
    if (held[i].recovery_signed) {
      throw HttpError(400, "bad-chain",
                      "entry " + std::to_string(i) +
                          " is a recovery already; a recovery can't undo an earlier one");
    }
  }
  const identity::ChainState& state = steps.back().state;
  ctx.check_time(state.ts, "the entry's time");
  take_entry(ctx, request, account, base, entry, state);
  return seq_answer(state.seq);
}

}  // namespace

void add_chain_change_routes(Router& router, Context& ctx) {
  router.add("POST", "chain/append", [&ctx](Request& r) { return post_append(ctx, r); });
  router.add("POST", "recover", [&ctx](Request& r) { return post_recover(ctx, r); });
}

}  // namespace corvane::testserver
