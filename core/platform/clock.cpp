#include "core/platform/clock.h"

#include <atomic>
#include <chrono>
#include <limits>

#include "core/diag.h"
#include "core/error.h"

namespace corvane::platform {

namespace {

// Relaxed is enough: the offset orders nothing else, and a reader that sees the old value
// for a moment only stamps one more message with the old time.
std::atomic<std::int64_t> offset{0};

}  // namespace

std::int64_t clock_offset() noexcept { return offset.load(std::memory_order_relaxed); }

void set_clock_offset(std::int64_t seconds) noexcept {
  offset.store(seconds, std::memory_order_relaxed);
}

bool correct_clock(std::int64_t server_minus_local, std::string_view source) {
  if (server_minus_local > max_server_offset || server_minus_local < -max_server_offset)
    return false;
  // Every sign-in measures the offset again; only a change is worth a line.
  if (offset.exchange(server_minus_local, std::memory_order_relaxed) == server_minus_local)
    return true;
  // Within the bound, so negating can't overflow.
  diag::log(fill("clock: {} puts this device's clock {} its own; using an offset of {} s",
                 {source, skew_words(-server_minus_local), std::to_string(server_minus_local)}));
  return true;
}

std::uint64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  if (since.count() < 0) defect("the system clock is before the Unix epoch");
  return static_cast<std::uint64_t>(seconds);
}

std::uint64_t now() {
  auto local = static_cast<std::int64_t>(unix_now());
  std::int64_t sum = 0;
  // An offset restored from a damaged profile could be anything; saturate rather than wrap.
  if (__builtin_add_overflow(local, clock_offset(), &sum)) {
    return clock_offset() > 0 ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                              : 0;
  }
  return sum > 0 ? static_cast<std::uint64_t>(sum) : 0;
}

std::string skew_words(std::int64_t local_minus_server) {
  // The magnitude in unsigned arithmetic, so that the most negative value has one too.
  std::uint64_t n = local_minus_server < 0 ? 0 - static_cast<std::uint64_t>(local_minus_server)
                                           : static_cast<std::uint64_t>(local_minus_server);
  std::string words;
  if (n < 90) {
    words = std::to_string(n) + (n == 1 ? " second" : " seconds");
  } else if (n < 5'400) {
    words = std::to_string((n + 30) / 60) + " minutes";
  } else if (n < 129'600) {
    words = std::to_string((n + 1'800) / 3'600) + " hours";
  } else {
    words = std::to_string((n + 43'200) / 86'400) + " days";
  }
  words += local_minus_server > 0 ? " ahead of" : " behind";
  return words;
}

}  // namespace corvane::platform
