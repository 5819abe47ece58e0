// Two loopback homeservers for the move tests: Ann's old home "hs1.test", which serves her
// chain and takes appended entries, and "hs2.test", which checks and takes move
// registrations the way a strict server would (the chain must validate and end in the
// entry the signed move record names as its head). Each can be told to fail in the ways a
// move has to survive.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/client/mod.h"
#include "core/client/store/store.h"
#include "core/platform/clock.h"
#include "tests/support/http_stub.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_chain.h"

namespace corvane::test {

// The last member stays unset for an answer that arrives whole; the two places that lose an answer
// on purpose put an empty string there instead.
inline StubResponse json_answer(int status, const std::string& body) {
  return StubResponse{status, body, {}, std::nullopt};
}
inline StubResponse refusal(int status, const std::string& code) {
  // The code is pasted in without escaping, so it has to be text that needs none inside a JSON
  // string.
  return json_answer(status, R"({"error":")" + code + R"(","msg":"refused"})");
}

inline json::JsonValue chain_answer(const identity::Chain& chain) {
  json::JsonValue entries = json::JsonValue::array();
  for (const auto& e : chain) entries.push(signed_::to_value(e));
  json::JsonValue body = json::JsonValue::object();
  body.set("entries", std::move(entries));
  return body;
}

// Both stubs call back into this one object from their own threads, so old_answer, new_answer and
// set_document take the same mutex. The public fields are both the switches a test sets and the
// record it can read afterwards.
class TwoHomes {
 public:
  // What the old home does with "chain/append".
  enum class Append { take, refuse, take_then_fail };

  // The handlers capture this, so the object must stay where it was built. set_document is called
  // in the body because it needs new_home's URL, and new_home is constructed last.
  TwoHomes() : chain("hs1.test", "ann.hs1.test", platform::now() - 1000) {
    old_home.set_handler([this](const StubRequest& r) { return old_answer(r); });
    new_home.set_handler([this](const StubRequest& r) { return new_answer(r); });
    set_document(R"("name":"hs2.test","handles":"hs2.test","invite":"door")");
  }

  // The folder has to exist before the client gets it. The id, the first device's key and the
  // group context come from the same chain, so the client starts out as Ann on the old home and is
  // told nothing of the new one.
  client::Client make_client(const std::filesystem::path& folder) {
    client::store::create_private_folder(folder);
    const auto state = chain.state();
    auto context = mls::new_context(state.id, chain.dev1, pub(chain.dev1));
    return client::Client(folder, api::ApiClient(old_home.url(), old_home.url() + "/client/v1/"),
                          "hs1.test", state.id, "ann.hs1.test", chain.dev1, std::move(context));
  }

  // The new home's server document: its members besides "apis".
  void set_document(const std::string& members) {
    // Takes the lock, so it can't be called from inside a handler, where the mutex is already
    // held. The members are raw JSON without braces; an empty string drops the comma too and
    // leaves just the "apis" array.
    std::lock_guard lock(mutex);
    document = R"({"apis":[{"v":1,"client":")" + new_home.url() + R"(/client/v1/"}])" +
               (members.empty() ? "" : "," + members) + "}";
  }

  // ---- The old home ----

  StubResponse old_answer(const StubRequest& r) {
    std::lock_guard lock(mutex);
    // substr throws when it is told to start beyond the end, so the start is held to the target's
    // size: "/x" gives an empty path, which falls through to the 404. The prefix is cut by length,
    // not compared.
    const std::string path = r.target.substr(std::min(r.target.size(), prefix.size()));
    if (r.method == "GET" && path.starts_with("chain/")) {
      if (old_chain_down) return refusal(502, "peer-unreachable");
      return json_answer(200, json::to_text(chain_answer(chain.chain)));
    }
    if (r.method == "POST" && path == "chain/append") {
      // Counts the attempt before deciding on it, so refused and invalid entries are in the number
      // too.
      ++appends;
      if (append == Append::refuse) return refusal(500, "internal");
      // Works on a copy, so an entry that fails to parse or breaks the chain leaves the stored
      // chain as it was.
      identity::Chain grown = chain.chain;
      try {
        const auto body = json::parse(std::string_view(r.body));
        grown.push_back(signed_::parse(*json::get(body, "entry")));
        identity::validate_chain(grown);
      } catch (const std::exception&) {
        return refusal(400, "bad-chain");
      }
      chain.chain = std::move(grown);
      // The entry is already stored at this point: the client sees a failure, yet the next GET of
      // the chain shows the entry.
      if (append == Append::take_then_fail) return StubResponse{200, "", {}, std::string()};
      return json_answer(200, R"({"seq":1})");
    }
    if (r.method == "GET" && path == "inbox") return json_answer(200, R"({"items":[]})");
    if (r.method == "GET" && path == "account/keys") return keys;
    if (path == "auth/challenge") return challenge();
    if (path == "auth/session") return json_answer(200, R"({"token":"old-token"})");
    if (path == "keypackages/upload") return json_answer(200, "{}");
    return refusal(404, "not-found");
  }

  // ---- The new home ----

  StubResponse new_answer(const StubRequest& r) {
    std::lock_guard lock(mutex);
    // Matched by its whole target, before the cut below, because the server document lives outside
    // the API prefix.
    if (r.target == "/.well-known/quendary/server")
      return document_down ? refusal(500, "internal") : json_answer(200, document);
    const std::string path = r.target.substr(std::min(r.target.size(), prefix.size()));
    if (r.method == "GET" && path.starts_with("resolve/")) return resolve;
    if (r.method == "POST" && path == "register") return take_registration(r.body);
    if (r.method == "GET" && path.starts_with("chain/")) {
      if (!registered) return refusal(404, "no-account");
      return json_answer(200, json::to_text(chain_answer(*registered)));
    }
    if (path == "auth/challenge") {
      // Counts down, so a value of 2 gives two 503 answers and then real challenges.
      if (challenge_failures > 0) {
        --challenge_failures;
        return refusal(503, "unavailable");
      }
      return challenge();
    }
    if (path == "auth/session") return json_answer(200, R"({"token":"new-token"})");
    if (path == "keypackages/upload") {
      ++new_key_uploads;
      return json_answer(200, "{}");
    }
    if (path == "account/data") {
      json::JsonValue out = json::JsonValue::object();
      if (r.method == "POST") {
        const json::JsonValue body = json::parse(std::string_view(r.body));
        // A write must name the version it replaces: the first one sends 0 and leaves version 1,
        // and sending 0 once more then gets a 409.
        if (json::get_uint(body, "replaces") != data_version)
          return refusal(409, "version-conflict");
        data_ct = json::get_bytes(body, "ct");
        ++data_version;
      } else {
        out.set("version", data_version);
        // Nothing has been written at version 0, so the version goes out alone.
        if (data_version > 0) out.set("ct", json::JsonValue::bytes(data_ct));
      }
      return json_answer(200, json::to_text(out));
    }
    if (r.method == "POST" && path == "backup/put") {
      const json::JsonValue body = json::parse(std::string_view(r.body));
      const json::JsonValue* mark = json::get(body, "snapshot");
      // A missing or non-boolean mark counts as false. A second upload with the same seq
      // overwrites the earlier mark.
      segments[json::get_uint(body, "seq")] = mark && mark->as_bool() && *mark->as_bool();
      return json_answer(200, "{}");
    }
    if (r.method == "GET" && path == "backup/list") {
      json::Array list;
      // The map iterates by key, so segments are listed by rising seq whatever order they were
      // uploaded in.
      for (const auto& [seq, snapshot] : segments) {
        json::JsonValue item = json::JsonValue::object();
        item.set("seq", seq);
        if (snapshot) item.set("snapshot", true);
        list.push_back(std::move(item));
      }
      json::JsonValue out = json::JsonValue::object();
      out.set("segments", std::move(list));
      return json_answer(200, json::to_text(out));
    }
    if (r.method == "POST" && path == "account/keys") {
      offered_keys.push_back(*json::get(json::parse(std::string_view(r.body)), "set"));
      return json_answer(200, "{}");
    }
    return refusal(404, "not-found");
  }

  // Checks a move registration the way a strict server does; refusals set by the test come
  // first.
  StubResponse take_registration(const std::string& text) {
    // Runs with new_answer's lock held, so it must not lock the mutex itself. A body with "check"
    // true goes through the same tests as a registration but leaves registered untouched.
    const json::JsonValue body = json::parse(std::string_view(text));
    const json::JsonValue* check = json::get(body, "check");
    const bool checking = check && check->as_bool() && *check->as_bool();
    (checking ? checks : registrations).push_back(body);
    // check_answer stays in force for later checks, while register_refusals are used up one per
    // attempt: with two queued, the third registration is judged on its merits.
    if (checking && check_answer) return *check_answer;
    if (!checking && !register_refusals.empty()) {
      StubResponse next = register_refusals.front();
      register_refusals.erase(register_refusals.begin());
      return next;
    }
    identity::Chain sent;
    std::vector<identity::ChainStep> steps;
    // An exception in this block, whether from the chain or the move record, is answered as
    // bad-chain; bad-move is for a record that reads well but names another head or server.
    try {
      for (const auto& e : json::get_array(body, "chain")) sent.push_back(signed_::parse(e));
      steps = identity::validate_chain(sent);
      const signed_::SignedRecord move = signed_::parse(*json::get(body, "move"));
      signed_::verify(move, "move", pub(chain.dev1));
      const json::JsonValue notice = json::parse(std::string_view(move.b));
      // Ties the move to this very chain: the head it names must be the digest of the last entry
      // sent, so a record made before a further entry was appended no longer fits.
      const auto digest = signed_::digest(sent.back());
      if (json::get_bytes(notice, "head") != Bytes(digest.begin(), digest.end()) ||
          json::get_text(notice, "server") != "hs2.test" || steps.back().state.home != "hs2.test")
        return refusal(400, "bad-move");
    } catch (const std::exception&) {
      return refusal(400, "bad-chain");
    }
    // The same chain again passes, which lets a client repeat a registration whose answer was
    // lost; a different chain gets a 409.
    if (registered && *registered != sent) return refusal(409, "account-exists");
    if (checking) return json_answer(200, "{}");
    registered = sent;
    // registered is set before the answer is dropped, so the account exists although the client
    // wasn't told.
    if (lost_register_answers > 0) {
      --lost_register_answers;
      return StubResponse{200, "", {}, std::string()};
    }
    return json_answer(200, R"({"id":")" + steps.back().state.id + R"(","handle":")" +
                                steps.back().state.handle + R"("})");
  }

  static StubResponse challenge() {
    return json_answer(200,
                       R"({"nonce":"AAAA","now":)" + std::to_string(platform::unix_now()) + "}");
  }

  // The requests a home was asked, as "METHOD path" without the API prefix.
  static std::vector<std::string> asked(const HttpStub& home) {
    std::vector<std::string> out;
    for (const auto& r : home.requests())
      out.push_back(r.method + " " +
                    (r.target.starts_with(prefix) ? r.target.substr(prefix.size()) : r.target));
    return out;
  }

  static constexpr std::string_view prefix = "/client/v1/";
  TempDir dir;
  // Both the old home's live chain, which an accepted append replaces, and the source of the
  // device key that move records are checked against.
  TestChain chain;
  std::mutex mutex;
  std::string document;
  bool document_down = false;
  bool old_chain_down = false;
  Append append = Append::take;
  int appends = 0;
  StubResponse keys = json_answer(200, R"({"items":[]})");
  StubResponse resolve = refusal(404, "no-account");
  std::optional<StubResponse> check_answer;
  std::vector<StubResponse> register_refusals;
  // Registrations taken whose answer is then lost on the way.
  int lost_register_answers = 0;
  // Whole request bodies, stored before they are judged, so refused attempts are in here too.
  std::vector<json::JsonValue> checks, registrations;
  std::optional<identity::Chain> registered;
  int challenge_failures = 0;
  int new_key_uploads = 0;
  std::vector<json::JsonValue> offered_keys;
  // The new home's account data document and backup segments (seq -> snapshot mark).
  std::uint64_t data_version = 0;
  Bytes data_ct;
  std::map<std::uint64_t, bool> segments;
  // Last, so that their threads stop before anything their handlers use goes away.
  HttpStub old_home, new_home;
};

}  // namespace corvane::test
