// The diagnostics log: the last 400 diagnostic lines of the whole process, kept in memory so
// the user can copy them from the interface when something goes wrong. Nothing is written to
// disk. Every line also goes to standard error.
//
// Promises: logging never fails and never throws (a standard error that can't be written is
// ignored; the line still enters the ring). A line equal to the newest one is merged into it
// with a count. The dump masks handles, identity IDs and long tokens, so a pasted log names
// nobody and leaks no secret.
//
// Threads: any thread may log. One mutex guards the ring; it is held for one compare-and-append
// or one dump, never while writing to standard error, so two threads' lines may reach standard
// error and the ring in different orders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::diag {

// Writes `line` and a line feed to standard error, then records it in the ring at the system
// clock's current time (not the corrected clock: this is about what happened on this machine).
void log(std::string_view line);

// The desktop shell's entry to the same ring; behaves exactly as `log`.
void log_from_shell(std::string_view line);

// Records `line` in the ring at `now` (Unix seconds) without writing to standard error.
// `log` uses it; tests call it to control the time.
void record(std::string_view line, std::uint64_t now);

// The whole ring, oldest first, one line each: "HH:MM:SS  text" in UTC, the text redacted,
// with " (×N, last at this time)" when the line came N ≥ 2 times in a row. Empty when nothing
// was logged.
std::string dump();

// `text` with "@handle" masked as "@<handle>", identity IDs as "qd:<id>" and every word of 20
// or more letters, digits, "-" and "_" as "…".
std::string redact(std::string_view text);

// Empties the ring, so each test starts from nothing.
void clear_for_tests();

}  // namespace corvane::diag
