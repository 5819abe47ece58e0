#include "tests/testserver/support/deliveries.h"

#include "core/identity/identity.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"

namespace corvane::test {
namespace {

json::JsonValue text_array(std::vector<std::string> texts) {
  json::JsonValue a = json::JsonValue::array();
  for (std::string& t : texts) a.push(std::move(t));
  return a;
}

Bytes as_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace

TestGroup::TestGroup() : id(crypto::random_bytes(32)) {
  keys.push_back(crypto::ed25519::generate());
}

Bytes TestGroup::key(std::uint64_t e) const {
  const auto pub = crypto::ed25519::public_key(keys.at(e));
  return Bytes(pub.begin(), pub.end());
}

json::JsonValue TestGroup::create_body(std::string_view kind) const {
  json::JsonValue body = json::JsonValue::object();
  body.set("group", json::JsonValue::bytes(id));
  body.set("kind", kind);
  body.set("epoch-key", json::JsonValue::bytes(key(epoch)));
  if (epoch != 0) body.set("epoch", static_cast<std::int64_t>(epoch));
  return body;
}

json::JsonValue message_delivery(const TestGroup& group, std::vector<std::string> to,
                                 std::string_view data, std::string_view mls) {
  json::JsonValue d = json::JsonValue::object();
  d.set("id", json::JsonValue::bytes(crypto::random_bytes(16)));
  d.set("kind", "mls");
  d.set("to", text_array(std::move(to)));
  d.set("group", json::JsonValue::bytes(group.id));
  d.set("epoch", static_cast<std::int64_t>(group.epoch));
  d.set("mls", mls);
  d.set("data", json::JsonValue::bytes(as_bytes(data)));
  return d;
}

json::JsonValue commit_delivery(TestGroup& group, std::vector<std::string> to,
                                std::string_view data, std::optional<Welcome> welcome) {
  while (group.keys.size() < group.epoch + 2) group.keys.push_back(crypto::ed25519::generate());
  const identity::Digest hash = identity::sha256(as_bytes(data));
  json::JsonValue request = json::JsonValue::object();
  request.set("group", json::JsonValue::bytes(group.id));
  request.set("epoch", static_cast<std::int64_t>(group.epoch));
  request.set("hash", json::JsonValue::bytes(hash));
  request.set("next", json::JsonValue::bytes(group.key(group.epoch + 1)));
  json::JsonValue d = message_delivery(group, std::move(to), data, "commit");
  d.set("commit",
        signed_::to_value(signed_::sign("commit-request", request, group.keys[group.epoch])));
  if (welcome) {
    json::JsonValue w = json::JsonValue::object();
    w.set("id", json::JsonValue::bytes(crypto::random_bytes(16)));
    w.set("to", text_array(welcome->to));
    w.set("data", json::JsonValue::bytes(welcome->data));
    d.set("welcomes", json::Array{std::move(w)});
  }
  return d;
}

void advance(TestGroup& group) { ++group.epoch; }

std::string send_one(TestAccount& from, const json::JsonValue& delivery) {
  json::JsonValue body = json::JsonValue::object();
  body.set("deliveries", json::Array{delivery});
  const json::JsonValue answer = from.api.request("POST", "send", body);
  return json::get_text(json::get_array(answer, "results").at(0), "status");
}

}  // namespace corvane::test
