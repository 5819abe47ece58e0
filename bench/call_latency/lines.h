// The lines the call latency bench and its peer processes exchange over pipes: a word, a space
// and the rest, one per line. The JSON of descriptions and candidates is compact and holds no
// line break, so it travels as the rest unchanged.
//
//   bench -> peer   call | desc JSON | cand JSON | measure | report | quit
//   peer -> bench   ready encode_us=N | desc JSON | cand JSON | connected | disconnected |
//                   closed | stats key=value ... (one value a list: key=n,n,n) | error TEXT
//
// The peer reads its commands on fd 3 and writes its lines on fd 4.
//
// Threads: a `LineReader` belongs to one thread; `LineWriter::write` may come from any.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bench::call_latency {

inline constexpr int command_fd = 3;
inline constexpr int event_fd = 4;

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next whole line without its line end; none at the end of the stream or on an error.
  std::optional<std::string> next() {
    for (;;) {
      if (const auto end = held_.find('\n'); end != std::string::npos) {
        std::string line = held_.substr(0, end);
        held_.erase(0, end + 1);
        return line;
      }
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      held_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string held_;
};

class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}

  // False once the other end is gone.
  bool write(std::string_view word, std::string_view rest = {}) {
    std::string line(word);
    if (!rest.empty()) line.append(" ").append(rest);
    line += '\n';
    std::lock_guard lock(mutex_);
    std::string_view left = line;
    while (!left.empty()) {
      const ssize_t n = ::write(fd_, left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  std::mutex mutex_;
};

// The word of a line and its rest.
inline std::pair<std::string, std::string> split_line(const std::string& line) {
  const auto space = line.find(' ');
  if (space == std::string::npos) return {line, {}};
  return {line.substr(0, space), line.substr(space + 1)};
}

// "k=v k=v" as a map of numbers; what doesn't read whole as one number is left out.
inline std::map<std::string, double> read_values(const std::string& rest) {
  std::map<std::string, double> values;
  std::istringstream in(rest);
  std::string item;
  while (in >> item) {
    const auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    try {
      std::size_t used = 0;
      const std::string text = item.substr(eq + 1);
      const double v = std::stod(text, &used);
      if (used == text.size()) values[item.substr(0, eq)] = v;
    } catch (const std::exception&) {
    }
  }
  return values;
}

// The numbers of "key=n,n,n" in "k=v k=v"; none for "key=-" or no such key.
inline std::vector<std::int64_t> read_list(const std::string& rest, const std::string& key) {
  std::vector<std::int64_t> list;
  std::istringstream in(rest);
  std::string item;
  while (in >> item) {
    if (item.rfind(key + "=", 0) != 0) continue;
    std::istringstream numbers(item.substr(key.size() + 1));
    std::string n;
    while (std::getline(numbers, n, ',')) {
      try {
        list.push_back(std::stoll(n));
      } catch (const std::exception&) {
      }
    }
  }
  return list;
}

}  // namespace bench::call_latency
