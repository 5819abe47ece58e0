#include "core/platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "crypto/aead.h"
#include "crypto/random.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::uint8_t, 4> magic = {'C', 'V', 'P', '1'};
constexpr std::size_t key_size = 32;
constexpr std::size_t header_size = magic.size() + crypto::aes_gcm::nonce_size;
constexpr std::size_t smallest_encrypted = header_size + crypto::aes_gcm::tag_size;

// Plain contents that themselves begin with the magic would read back as an encrypted file, so
// a folder without a key stores them behind the magic and this marker in the nonce's place.
// The writer never draws it as a nonce, and a file beginning with the magic never read as
// plain before, so no file changes meaning.
constexpr std::array<std::uint8_t, crypto::aes_gcm::nonce_size> plain_marker = {
    '(', 'p', 'l', 'a', 'i', 'n', ' ', 'f', 'i', 'l', 'e', ')'};

// A folder as the list of its components, so that "/p/a", "/p/a/" and "/p/./a" are one
// folder and "/p/ab" is never inside "/p/a".
using Components = std::vector<fs::path>;

Components components(const fs::path& path) {
  Components out;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    out.push_back(part);
  }
  return out;
}

bool is_prefix(const Components& folder, const Components& file) {
  return folder.size() <= file.size() && std::equal(folder.begin(), folder.end(), file.begin());
}

// The process-wide list of (folder, key). The shell's interface thread sets keys while
// account threads look them up, so every access goes through the mutex.
class ProfileKeyRegistry {
 public:
  void set(const fs::path& folder, std::optional<crypto::Secret> key) {
    Components wanted = components(folder);
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.folder == wanted; });
    if (key) entries_.push_back({std::move(wanted), std::move(*key)});
  }

  std::optional<crypto::Secret> key_for(const fs::path& file) const {
    Components path = components(file);
    std::lock_guard lock(mutex_);
    const Entry* best = nullptr;
    for (const auto& e : entries_) {
      // ">=" so that a later entry wins between equally deep folders.
      if (is_prefix(e.folder, path) && (!best || e.folder.size() >= best->folder.size())) {
        best = &e;
      }
    }
    if (!best) return std::nullopt;
    return best->key;
  }

 private:
  struct Entry {
    Components folder;
    crypto::Secret key;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

ProfileKeyRegistry& registry() {
  static ProfileKeyRegistry instance;
  return instance;
}

Error io_error(int err) {
  std::error_code code(err, std::system_category());
  return Error::system(code, code.message());
}

// The associated data of a file: its name as UTF-8. Names on Linux are bytes, so each invalid
// sequence becomes one U+FFFD, where an invalid sequence is the longest run that could still
// have begun a valid character (a truncated three-byte character is one replacement, a stray
// continuation byte another).
std::string associated_data(const fs::path& file) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  const std::string name = file.filename().native();
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  const auto size = static_cast<utf8proc_ssize_t>(name.size());
  std::string out;
  out.reserve(name.size());
  utf8proc_ssize_t i = 0;
  while (i < size) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(bytes + i, size - i, &cp);
    if (n > 0) {
      out.append(name, static_cast<std::size_t>(i), static_cast<std::size_t>(n));
      i += n;
      continue;
    }
    // Find how many bytes the broken character took: the longest prefix of 2 or 3 bytes that
    // utf8proc accepts once completed with continuation bytes. Only the first continuation
    // byte is ever restricted, and a prefix of 2 or more already holds it, so 0x80 completes
    // every prefix that can be completed.
    utf8proc_ssize_t bad = 1;
    for (utf8proc_ssize_t k = std::min<utf8proc_ssize_t>(3, size - i); k >= 2; --k) {
      std::array<utf8proc_uint8_t, 4> probe = {0x80, 0x80, 0x80, 0x80};
      std::copy_n(bytes + i, k, probe.begin());
      if (utf8proc_iterate(probe.data(), probe.size(), &cp) >= k) {
        bad = k;
        break;
      }
    }
    out += replacement;
    i += bad;
  }
  return out;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Closes a descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result, since a close can be where a write's failure shows.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The whole file, or no value when it doesn't exist.
std::optional<Bytes> read_all(const fs::path& file) {
  Fd fd(open_retrying(file.c_str(), O_RDONLY));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw io_error(errno);
  }
  Bytes out;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  std::array<std::uint8_t, 64 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw io_error(errno);
    }
    if (n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  return out;
}

void write_fully(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw io_error(errno);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

std::atomic<WriteProbe> write_probe{nullptr};

void probe(const fs::path& file, WriteStep step) {
  if (WriteProbe p = write_probe.load(std::memory_order_acquire)) p(file, step);
}

// The bytes of one stored file, handed to the temporary file in chunks as they are made:
// encrypted a chunk at a time when there is a key, so neither the whole plaintext joined nor
// the whole ciphertext ever exists in memory. Halfway through the stored bytes it tells the
// write probe, so that a crash test can stop the writer with a partial file on disk.
class ChunkedFile {
 public:
  // A small file gets buffers of its own size: a whole chunk allocated and cleared for every
  // file costs more than writing the few files of a small save.
  ChunkedFile(int fd, const fs::path& file, std::size_t stored_size,
              crypto::aes_gcm::Sealer* sealer)
      : fd_(fd),
        file_(file),
        half_(stored_size / 2),
        chunk_(std::clamp<std::size_t>(stored_size, 1, chunk)),
        sealer_(sealer) {
    plain_.reserve(chunk_);
    if (sealer_) sealed_.resize(chunk_);
    at_half();
  }

  // Stored bytes as they are (the header and the tag).
  void stored(std::span<const std::uint8_t> bytes) {
    flush();
    emit(bytes);
  }

  // Content bytes: encrypted first when there is a key.
  void content(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const std::size_t n = std::min(bytes.size(), chunk_ - plain_.size());
      plain_.insert(plain_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      bytes = bytes.subspan(n);
      if (plain_.size() == chunk_) flush();
    }
  }

  void flush() {
    if (plain_.empty()) return;
    if (sealer_) {
      sealer_->update(plain_, sealed_);
      emit(std::span(sealed_).first(plain_.size()));
    } else {
      emit(plain_);
    }
    plain_.clear();
  }

 private:
  static constexpr std::size_t chunk = 1 << 20;

  void emit(std::span<const std::uint8_t> bytes) {
    if (written_ < half_ && written_ + bytes.size() >= half_) {
      const std::size_t first = half_ - written_;
      write_fully(fd_, bytes.first(first));
      written_ += first;
      bytes = bytes.subspan(first);
      at_half();
    }
    write_fully(fd_, bytes);
    written_ += bytes.size();
  }

  void at_half() {
    if (!told_ && written_ == half_) {
      told_ = true;
      probe(file_, WriteStep::half_written);
    }
  }

  int fd_;
  const fs::path& file_;
  std::size_t half_;
  std::size_t chunk_;
  std::size_t written_ = 0;
  bool told_ = false;
  crypto::aes_gcm::Sealer* sealer_;
  Bytes plain_, sealed_;
};

// What a write stores: the contents, in pieces, and how they are framed.
struct Framing {
  std::optional<crypto::Secret> key;
  std::span<const std::string_view> pieces;
  std::size_t content_size = 0;
  bool marked_plain = false;  // plain contents that begin with the magic
};

// Writes the temporary file and brings it to stable storage. On any failure the temporary file
// is removed, so a failed write leaves only the previous file.
void write_temporary(const fs::path& file, const fs::path& tmp, const Framing& framing,
                     bool durable = true) {
  // The nonce is drawn and the cipher set up before the file is touched, so a failure there
  // leaves nothing behind.
  std::array<std::uint8_t, crypto::aes_gcm::nonce_size> nonce{};
  std::optional<crypto::aes_gcm::Sealer> sealer;
  std::size_t stored_size = framing.content_size;
  if (framing.key) {
    try {
      // Drawing the plain marker is a chance of 2^-96, but it would make the file read as
      // plain where the key is missing.
      do {
        crypto::random_fill(nonce);
      } while (nonce == plain_marker);
    } catch (const std::runtime_error& e) {
      defect(std::string("the random source failed: ") + e.what());
    }
    try {
      sealer.emplace(framing.key->view(), nonce, as_bytes(associated_data(file)));
    } catch (const std::runtime_error&) {
      throw Error::literal("encrypting a profile file");
    }
    stored_size += header_size + crypto::aes_gcm::tag_size;
  } else if (framing.marked_plain) {
    stored_size += header_size;
  }

  // Always a new file: one left behind (by a write that failed at its rename, or by someone
  // else) keeps its own mode through O_TRUNC, which may let others read what is written next,
  // and may be a link to somewhere else.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) throw io_error(errno);
  Fd fd(open_retrying(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
  if (fd.get() < 0) throw io_error(errno);
  try {
    probe(file, WriteStep::opened);
    ChunkedFile out(fd.get(), file, stored_size, sealer ? &*sealer : nullptr);
    if (sealer) {
      out.stored(magic);
      out.stored(nonce);
    } else if (framing.marked_plain) {
      out.stored(magic);
      out.stored(plain_marker);
    }
    for (std::string_view piece : framing.pieces) out.content(as_bytes(piece));
    out.flush();
    if (sealer) {
      std::array<std::uint8_t, crypto::aes_gcm::tag_size> tag;
      try {
        tag = sealer->finish();
      } catch (const std::runtime_error&) {
        throw Error::literal("encrypting a profile file");
      }
      out.stored(tag);
    }
    if (durable && ::fsync(fd.get()) != 0) throw io_error(errno);
    if (fd.close() != 0) throw io_error(errno);
  } catch (const Error&) {
    ::unlink(tmp.c_str());
    throw;
  } catch (const std::runtime_error&) {
    ::unlink(tmp.c_str());
    throw Error::literal("encrypting a profile file");
  }
}

// Makes a rename inside `folder` durable: without this, a crash can bring back the old file.
void sync_folder(const fs::path& folder) {
  Fd fd(open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY));
  if (fd.get() < 0) throw io_error(errno);
  if (::fsync(fd.get()) != 0) throw io_error(errno);
}

bool has_magic(std::span<const std::uint8_t> data) {
  return data.size() >= magic.size() && std::equal(magic.begin(), magic.end(), data.begin());
}

bool has_plain_marker(std::span<const std::uint8_t> data) {
  return data.size() >= header_size && has_magic(data) &&
         std::equal(plain_marker.begin(), plain_marker.end(), data.begin() + magic.size());
}

// A plain file in a folder that has a key is one somebody put there: reading it would let
// whoever can write the folder choose the profile's state without knowing the key.
[[noreturn]] void refuse_plain() {
  throw Error::literal("a profile file isn't encrypted, though this profile has a key");
}

}  // namespace

void set_profile_key(const fs::path& folder, std::optional<crypto::Secret> key) {
  if (key && key->size() != key_size) defect("a profile key is 32 bytes");
  registry().set(folder, std::move(key));
}

std::optional<crypto::Secret> profile_key_for(const fs::path& file) {
  return registry().key_for(file);
}

std::optional<Bytes> read_profile_file(const fs::path& file) {
  std::optional<Bytes> data = read_all(file);
  if (!data) return data;
  std::optional<crypto::Secret> key = profile_key_for(file);
  if (!has_magic(*data)) {
    if (key) refuse_plain();
    return data;
  }
  const bool marked_plain = has_plain_marker(*data);
  if (!key) {
    if (marked_plain) return Bytes(data->begin() + header_size, data->end());
    // The missing key is reported before the size: whatever else is wrong with the file, the
    // user's first step is to unlock the profile.
    throw Error::literal("this profile is encrypted, and its key isn't available");
  }
  if (data->size() < smallest_encrypted) {
    if (marked_plain) refuse_plain();
    throw Error::literal("a profile file is truncated");
  }
  auto all = std::span<const std::uint8_t>(*data);
  std::optional<Bytes> plain =
      crypto::aes_gcm::open(key->view(), all.subspan(magic.size(), crypto::aes_gcm::nonce_size),
                            as_bytes(associated_data(file)), all.subspan(header_size));
  if (!plain) {
    if (marked_plain) refuse_plain();
    throw Error::literal("a profile file doesn't decrypt with this profile's key");
  }
  return plain;
}

std::optional<StoredFile> read_stored_profile_file(const fs::path& file) {
  std::optional<Bytes> data = read_all(file);
  if (!data) return std::nullopt;
  StoredFile stored;
  if (has_plain_marker(*data))
    stored.contents.assign(data->begin() + header_size, data->end());
  else if (has_magic(*data))
    stored.encrypted = true;
  else
    stored.contents = std::move(*data);
  return stored;
}

namespace {

Framing framing_of(std::span<const std::string_view> pieces, std::optional<crypto::Secret> key) {
  Framing framing;
  framing.key = std::move(key);
  framing.pieces = pieces;
  std::array<std::uint8_t, magic.size()> start{};
  std::size_t seen = 0;
  for (std::string_view piece : pieces) {
    for (std::size_t i = 0; i < piece.size() && seen < start.size(); ++i)
      start[seen++] = static_cast<std::uint8_t>(piece[i]);
    framing.content_size += piece.size();
  }
  framing.marked_plain = !framing.key && seen == start.size() && start == magic;
  return framing;
}

void write_pieces(const fs::path& file, std::span<const std::string_view> pieces,
                  std::optional<crypto::Secret> key) {
  Framing framing = framing_of(pieces, std::move(key));

  // "state.json" is written as "state.tmp" beside it, then renamed over it.
  fs::path tmp = file;
  tmp.replace_extension("tmp");
  probe(file, WriteStep::start);
  write_temporary(file, tmp, framing);
  probe(file, WriteStep::written);
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    // The temporary file stays: it is a complete copy of the new contents.
    throw io_error(errno);
  }
  probe(file, WriteStep::renamed);
  fs::path folder = file.parent_path();
  sync_folder(folder.empty() ? fs::path(".") : folder);
  probe(file, WriteStep::done);
}

std::string_view as_text(std::span<const std::uint8_t> contents) {
  return {reinterpret_cast<const char*>(contents.data()), contents.size()};
}

}  // namespace

void write_profile_pieces(const fs::path& file, std::span<const std::string_view> pieces) {
  write_pieces(file, pieces, profile_key_for(file));
}

void write_new_profile_pieces(const fs::path& file, std::span<const std::string_view> pieces,
                              bool durable) {
  Framing framing = framing_of(pieces, profile_key_for(file));
  probe(file, WriteStep::start);
  write_temporary(file, file, framing, durable);
  probe(file, WriteStep::written);
}

void sync_profile_folder(const fs::path& folder) { sync_folder(folder); }

void sync_profile_file_system(const fs::path& folder) {
  Fd fd(open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY));
  if (fd.get() < 0) throw io_error(errno);
  if (::syncfs(fd.get()) != 0) throw io_error(errno);
}

bool remove_profile_file(const fs::path& file) {
  if (::unlink(file.c_str()) != 0) return false;
  probe(file, WriteStep::removed);
  return true;
}

void write_profile_file(const fs::path& file, std::span<const std::uint8_t> contents) {
  const std::string_view whole = as_text(contents);
  write_profile_pieces(file, std::span(&whole, 1));
}

void write_plain_profile_file(const fs::path& file, std::span<const std::uint8_t> contents) {
  const std::string_view whole = as_text(contents);
  write_pieces(file, std::span(&whole, 1), std::nullopt);
}

void set_write_probe(WriteProbe probe) { write_probe.store(probe, std::memory_order_release); }

std::size_t copy_profile_file(const fs::path& source, const fs::path& destination) {
  std::optional<Bytes> plain = read_profile_file(source);
  if (!plain) {
    throw io_error(ENOENT).context(fill("copying {}", {corvane::quoted(source.native())}), true);
  }
  write_profile_file(destination, *plain);
  return plain->size();
}

void trim_folder(const fs::path& folder, std::uint64_t limit) {
  struct Entry {
    fs::path path;
    std::uint64_t size;
    struct timespec mtime;
  };
  std::vector<Entry> entries;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return;
    while (const struct dirent* d = ::readdir(dir.get())) {
      std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      fs::path path = folder / d->d_name;
      // lstat: a symbolic link is an entry of its own, deleted as a link, never followed.
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) continue;
      entries.push_back({std::move(path), static_cast<std::uint64_t>(st.st_size), st.st_mtim});
    }
  }
  std::uint64_t total = 0;
  for (const auto& e : entries) total += e.size;
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::pair(a.mtime.tv_sec, a.mtime.tv_nsec) < std::pair(b.mtime.tv_sec, b.mtime.tv_nsec);
  });
  for (const auto& e : entries) {
    if (total <= limit) break;
    // unlink, not std::filesystem::remove: an empty subfolder is not cache to throw away.
    if (::unlink(e.path.c_str()) == 0) total -= e.size;
  }
}

}  // namespace corvane::platform
