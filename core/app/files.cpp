/*
 * Turns attachment bytes into base64 text for the interface and writes them to disk, either over a
 * path the caller gives or under a free name in Downloads. Both writers hold the descriptor in an
 * `Fd`, push the bytes through `write_all`, then take the descriptor back and close it themselves,
 * so that a failing close is reported like a failing write. System errors are thrown with their
 * code and a message naming the path.
 */
#include "core/app/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "core/app/args.h"
#include "core/unicode.h"

namespace corvane::app {

namespace {

namespace fs = std::filesystem;

// Later calls may change errno, so this belongs directly after the call that failed.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Closes the descriptor however the write ends.
struct Fd {
  explicit Fd(int fd_) : fd(fd_) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same number twice, and the second close could hit a descriptor opened
  // in the meantime.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd;
};

// Writes everything, going on after interrupted writes; a write that moves nothing is a
// failure rather than a loop without end.
std::error_code write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take less than it was offered: if 4 of 10 bytes go out, the next round starts at
    // offset 4 and offers 6.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

bool valid_utf8(std::string_view text) {
  bool ok = true;
  unicode::for_each_code_point(text, [&](std::int32_t cp, std::string_view) {
    if (cp < 0) ok = false;
  });
  return ok;
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> home_folder() {
  // A HOME that is unset or not UTF-8 falls through to `home_env`, whose answer must pass the same
  // UTF-8 check.
  if (auto home = env_text("HOME")) return home;
  if (auto other = home_env(); other && valid_utf8(*other)) return other;
  return std::nullopt;
}

// A sender chose the name; whatever cleaning happened before, it must name one file inside
// Downloads and nothing above or beside it.
bool plain_file_name(std::string_view name) {
  // The length 3 is spelled out because the set contains a NUL, at which a view of the bare
  // literal would end.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

std::string encode_file_data(std::span<const std::uint8_t> bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of three bytes becomes four characters: 4 bytes reserve (4 + 2) / 3 * 4 =
  // 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, read as four 6-bit indexes from the top: "Man" is 0x4D616E, which
    // gives 19, 22, 5, 46 and so "TWFu".
    const std::uint32_t v =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // A lone byte fills 8 of the 12 bits that two characters carry, the rest being zero: "M" becomes
  // "TQ==".
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

void save_to_path(const fs::path& path, std::span<const std::uint8_t> bytes) {
  const auto failed = [&](std::error_code code) {
    return Error::system(code, fill("couldn't save to {}: {}", {path.string(), code.message()}));
  };
  // O_TRUNC empties an existing file at the open, so its old contents are gone even when the write
  // then fails.
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.fd < 0) throw failed(last_error());
  if (const std::error_code code = write_all(file.fd, bytes)) throw failed(code);
  // The descriptor leaves `file` before the close, so the destructor can't close it again; some
  // file systems report a failed write only at this point.
  const int fd = file.fd;
  file.fd = -1;
  if (::close(fd) != 0) throw failed(last_error());
}

std::string save_file(std::string_view name, std::span<const std::uint8_t> bytes) {
  const std::string whole(name);
  if (!plain_file_name(whole)) throw Error::composed(fill("can't save a file called {}", {whole}));
  const std::optional<std::string> home = home_folder();
  if (!home) throw Error::literal("no home folder");
  const fs::path folder = fs::path(*home) / "Downloads";
  std::error_code made;
  fs::create_directories(folder, made);
  if (made)
    throw Error::system(made, fill("couldn't make {}: {}", {folder.string(), made.message()}));

  // Only the last full stop splits; one that starts the name belongs to the stem.
  const std::size_t dot = whole.rfind('.');
  // "a.tar.gz" splits into "a.tar" and ".gz", while ".profile" has no extension and its first
  // numbered copy is ".profile (1)".
  const bool has_ext = dot != std::string::npos && dot != 0;
  const std::string stem = has_ext ? whole.substr(0, dot) : whole;
  const std::string ext = has_ext ? whole.substr(dot) : std::string();

  for (int n = 0; n <= 999; ++n) {
    const std::string candidate = n == 0 ? whole : stem + " (" + std::to_string(n) + ")" + ext;
    const fs::path path = folder / candidate;
    // O_EXCL makes the test for a free name and the creation one step, so an existing file is
    // never overwritten, even if another program takes the name at the same moment.
    Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (file.fd < 0) {
      // Only a taken name is worth another number; other errors end the search at once.
      if (errno == EEXIST) continue;
      const std::error_code code = last_error();
      throw Error::system(code, fill("couldn't save to {}: {}", {path.string(), code.message()}));
    }
    const auto failed = [&](std::error_code code) {
      return Error::system(code, fill("couldn't save to {}: {}", {path.string(), code.message()}));
    };
    if (const std::error_code code = write_all(file.fd, bytes)) throw failed(code);
    const int fd = file.fd;
    file.fd = -1;
    if (::close(fd) != 0) throw failed(last_error());
    return path.string();
  }
  throw Error::composed(fill("too many files called {} in Downloads", {whole}));
}

}  // namespace corvane::app
