#include "core/signed.h"

#include <stdexcept>

#include "crypto/ed25519.h"
#include "crypto/hash.h"

namespace corvane::signed_ {
namespace {

constexpr std::string_view envelope_members[] = {"t", "b", "s", "k", "kid"};

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string message(std::string_view type, std::string_view body) {
  std::string out = "[";
  json::write_string(label, out);
  out += ',';
  json::write_string(type, out);
  out += ',';
  json::write_string(body, out);
  out += ']';
  return out;
}

bool verify_ed25519(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> msg,
                    std::span<const std::uint8_t> signature) {
  return crypto::ed25519::verify(public_key, msg, signature);
}

SignedRecord sign(std::string_view type, const json::JsonValue& body, const crypto::Secret& key) {
  SignedRecord r;
  r.t = std::string(type);
  r.b = json::to_text(body);
  try {
    const auto sig = crypto::ed25519::sign(key, bytes_of(message(r.t, r.b)));
    r.s.assign(sig.begin(), sig.end());
    r.k = crypto::ed25519::public_key(key);
  } catch (const std::runtime_error&) {
    defect("signature operation failed");
  }
  return r;
}

SignedRecord parse(const json::JsonValue& value) {
  const json::Object* members = value.as_object();
  if (members == nullptr) throw Error::literal("signed: not an object");
  for (const auto& m : *members) {
    bool known = false;
    for (auto name : envelope_members) known = known || m.first == name;
    if (!known) throw Error::literal("signed: a member that isn't part of the envelope");
  }
  SignedRecord r;
  if (const json::JsonValue* k = json::get(value, "k")) {
    const auto key = json::as_bytes(*k);
    if (!key || key->size() != 32) throw Error::literal("signed: k must be a 32-byte key");
    r.k.emplace();
    std::copy(key->begin(), key->end(), r.k->begin());
  }
  if (const json::JsonValue* kid = json::get(value, "kid")) {
    if (const std::string* text = kid->as_text()) r.kid = *text;
  }
  if (r.k.has_value() == r.kid.has_value())
    throw Error::literal("signed: exactly one of k and kid");
  r.s = json::get_bytes(value, "s");
  if (r.s.size() != 64) throw Error::literal("signed: bad signature length");
  r.b = json::get_text(value, "b");
  with_context("signed body", [&] { json::parse(r.b); });
  r.t = json::get_text(value, "t");
  return r;
}

SignedRecord parse_text(std::string_view text) { return parse(json::parse(text)); }

void verify(const SignedRecord& record, std::string_view type, std::span<const std::uint8_t> key) {
  if (record.t != type)
    throw Error::composed(fill("signed: type {}, want {}", {quoted(record.t), quoted(type)}));
  if (!verify_ed25519(key, bytes_of(message(record.t, record.b)), record.s))
    throw Error::literal("signed: bad signature");
}

PublicKey verify_self(const SignedRecord& record, std::string_view type) {
  if (!record.k) throw Error::literal("signed: k isn't a public key");
  verify(record, type, *record.k);
  return *record.k;
}

json::JsonValue to_value(const SignedRecord& record) {
  json::JsonValue v = json::JsonValue::object();
  v.set("t", record.t);
  v.set("b", record.b);
  v.set("s", json::JsonValue::bytes(record.s));
  if (record.k) v.set("k", json::JsonValue::bytes(std::span<const std::uint8_t>(*record.k)));
  if (record.kid) v.set("kid", *record.kid);
  return v;
}

std::string to_text(const SignedRecord& record) { return json::to_text(to_value(record)); }

Digest digest(const SignedRecord& record) { return crypto::sha256(to_text(record)); }

}  // namespace corvane::signed_
