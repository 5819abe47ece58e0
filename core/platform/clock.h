// The corrected clock: local time moved by what the homeserver last said about it.
//
// A homeserver that finds this device's clock wrong tells its own time; from then on every
// protocol time in the core (message times, record times, expiry checks) is read from
// `now()`, which adds the process-wide `ClockOffset` to the system clock. `unix_now()` is the
// bare system clock, used only to measure the offset.
//
// The offset is one atomic word shared by every account and thread of the process; it is
// read and written without a lock and without further ordering, and the last writer wins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::platform {

// `ClockOffset`: server time minus local time, in seconds; 0 until someone sets it.
std::int64_t clock_offset() noexcept;
void set_clock_offset(std::int64_t seconds) noexcept;

// The furthest a server's word may move the clock, either way: three days. A wrong time zone
// or a wrong date is well within it; a server that claims more is either broken or trying to
// make this device accept stale records or refuse fresh ones, for every account at once.
inline constexpr std::int64_t max_server_offset = 259'200;

// Sets `ClockOffset` to `offset` (server time minus local time) when it is within
// `max_server_offset` either way and, when that changes it, logs a diagnostics line that says
// so and names `source` (who told the time). Answers false, changing and logging nothing,
// when the offset is further off.
bool correct_clock(std::int64_t offset, std::string_view source);

// Whole seconds since the Unix epoch by the system clock plus `ClockOffset`; 0 when the sum
// is not positive. A system clock before the epoch is a defect.
std::uint64_t now();

// Whole seconds since the Unix epoch by the system clock alone. A system clock before the
// epoch is a defect.
std::uint64_t unix_now();

// How far this device's clock is off, in words that complete the sentence "this device's
// clock is ... the server's": "1 second ahead of", "2 minutes behind", "36 hours ahead of".
// `local_minus_server` above 0 is "ahead of"; 0 or below is "behind".
std::string skew_words(std::int64_t local_minus_server);

}  // namespace corvane::platform
