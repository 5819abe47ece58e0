#include "core/diag.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>

namespace corvane::diag {
namespace {

constexpr std::size_t ring_size = 400;

struct DiagEntry {
  std::string text;
  std::uint64_t time;   // Unix seconds of the latest occurrence
  std::uint32_t count;  // consecutive occurrences, at least 1
};

struct Ring {
  std::mutex mutex;
  std::deque<DiagEntry> entries;
};

// Never destroyed: threads of the call engine or the shell may still log while the process
// exits, and static initialisers elsewhere may log before main.
Ring& the_ring() {
  static Ring* ring = new Ring;
  return *ring;
}

std::uint64_t system_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// A diagnostics line is the last thing that should stop a command: when standard error is
// closed, full or gone, the line is simply not printed there.
void write_stderr(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out += line;
  out += '\n';
  std::string_view rest = out;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_word(char c) { return is_alnum(c) || c == '-' || c == '_'; }
bool is_handle(char c) { return is_alnum(c) || c == '-' || c == '.'; }
bool is_base32(char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

}  // namespace

void log(std::string_view line) {
  write_stderr(line);
  record(line, system_now());
}

void log_from_shell(std::string_view line) { log(line); }

void record(std::string_view line, std::uint64_t now) {
  Ring& r = the_ring();
  std::lock_guard lock(r.mutex);
  auto& ring = r.entries;
  // Only the newest entry is compared: a line repeating in a burst is one entry, while the
  // order of different lines stays visible.
  if (!ring.empty() && ring.back().text == line) {
    ring.back().time = now;
    ++ring.back().count;
    return;
  }
  if (ring.size() >= ring_size) ring.pop_front();
  ring.push_back({std::string(line), now, 1});
}

std::string dump() {
  Ring& r = the_ring();
  std::lock_guard lock(r.mutex);
  std::string out;
  for (const auto& e : r.entries) {
    std::uint64_t of_day = e.time % 86400;
    char clock[16];
    std::snprintf(clock, sizeof clock, "%02u:%02u:%02u  ", static_cast<unsigned>(of_day / 3600),
                  static_cast<unsigned>(of_day % 3600 / 60), static_cast<unsigned>(of_day % 60));
    out += clock;
    out += redact(e.text);
    if (e.count >= 2) {
      out += " (\xC3\x97";  // U+00D7 MULTIPLICATION SIGN
      out += std::to_string(e.count);
      out += ", last at this time)";
    }
    out += '\n';
  }
  return out;
}

// Every character the rules look at is ASCII, and no byte of a multi-byte UTF-8 character is
// ASCII, so walking bytes treats each non-ASCII character as one non-word character copied
// unchanged, exactly as walking characters would.
std::string redact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto run_end = [&](std::size_t from, bool (*in_run)(char)) {
    while (from < n && in_run(text[from])) ++from;
    return from;
  };
  while (i < n) {
    char c = text[i];
    bool starts_word = i == 0 || !is_word(text[i - 1]);
    if (c == '@' && i + 1 < n && is_handle(text[i + 1])) {
      out += "@<handle>";
      i = run_end(i + 1, is_handle);
    } else if (c == 'q' && starts_word && text.substr(i + 1, 2) == "d:" && i + 3 < n &&
               is_base32(text[i + 3])) {
      out += "qd:<id>";
      i = run_end(i + 3, is_base32);
    } else if (starts_word && is_word(c)) {
      std::size_t end = run_end(i, is_word);
      if (end - i >= 20) {
        out += "\xE2\x80\xA6";  // U+2026 HORIZONTAL ELLIPSIS
      } else {
        out.append(text, i, end - i);
      }
      i = end;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

void clear_for_tests() {
  Ring& r = the_ring();
  std::lock_guard lock(r.mutex);
  r.entries.clear();
}

}  // namespace corvane::diag
