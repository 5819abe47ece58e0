#include "core/client/verify/state.h"

#include <algorithm>
#include <span>

#include "core/error.h"

namespace corvane::client::verify {
namespace {

using json::JsonValue;

// Bytes of exactly N, from either stored form; none for anything else.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> fixed_bytes(const JsonValue* member) {
  if (member == nullptr) return std::nullopt;
  const std::optional<Bytes> b = json::as_bytes(*member);
  if (!b || b->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out;
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

bool flag(const JsonValue& value, std::string_view key) {
  const JsonValue* member = json::get(value, key);
  const bool* b = member ? member->as_bool() : nullptr;
  return b != nullptr && *b;
}

// A non-negative integer member, else 0: a damaged counter must not cost the round.
std::uint64_t count(const JsonValue& value, std::string_view key) {
  const JsonValue* member = json::get(value, key);
  const std::int64_t* i = member ? member->as_int() : nullptr;
  return i != nullptr && *i >= 0 ? static_cast<std::uint64_t>(*i) : 0;
}

const std::string* text_member(const JsonValue& value, std::string_view key) {
  const JsonValue* member = json::get(value, key);
  return member ? member->as_text() : nullptr;
}

JsonValue stored_uint(std::uint64_t n) {
  // A larger value would come out of the int64 cast as some other number in range.
  if (n > static_cast<std::uint64_t>(json::max_int)) defect("round counter outside I-JSON range");
  return JsonValue(n);
}

}  // namespace

std::optional<VerifyState> read_rounds(const JsonValue& value) {
  const auto id = fixed_bytes<16>(json::get(value, "id"));
  const JsonValue* mine_member = json::get(value, "mine");
  std::optional<Bytes> mine = mine_member ? json::as_bytes(*mine_member) : std::nullopt;
  if (!id || !mine || mine->size() != 32) return std::nullopt;

  VerifyState round;
  round.id = *id;
  round.mine = crypto::Secret(*mine);
  crypto::wipe(mine->data(), mine->size());
  round.revealed = flag(value, "revealed");
  round.epoch = count(value, "epoch");
  round.started = count(value, "started");
  round.retry = flag(value, "retry");
  round.restarts =
      static_cast<std::uint8_t>(std::min<std::uint64_t>(count(value, "restarts"), max_restarts));
  round.theirs = fixed_bytes<32>(json::get(value, "theirs"));
  if (const std::string* code = text_member(value, "code")) {
    round.outcome = Code{*code};
  } else if (const std::string* failed = text_member(value, "failed")) {
    round.outcome = Failed{*failed};
  }
  return round;
}

JsonValue write_rounds(const VerifyState& round) {
  JsonValue out = JsonValue::object();
  out.set("id", JsonValue::bytes(std::span<const std::uint8_t>(round.id)));
  out.set("mine", JsonValue::bytes(round.mine.view()));
  out.set("revealed", round.revealed);
  out.set("epoch", stored_uint(round.epoch));
  out.set("started", stored_uint(round.started));
  out.set("retry", round.retry);
  out.set("restarts", static_cast<std::int64_t>(round.restarts));
  if (round.theirs)
    out.set("theirs", JsonValue::bytes(std::span<const std::uint8_t>(*round.theirs)));
  if (const Code* code = std::get_if<Code>(&round.outcome)) out.set("code", code->text);
  if (const Failed* failed = std::get_if<Failed>(&round.outcome)) out.set("failed", failed->text);
  return out;
}

}  // namespace corvane::client::verify
