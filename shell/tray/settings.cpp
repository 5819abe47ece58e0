#include "shell/tray/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

namespace corvane::shell::tray {
namespace {

std::string errno_text(int code) {
  return std::error_code(code, std::generic_category()).message();
}

// Writes all of `data` to `fd`; the errno of the failure, 0 on success.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Replaces `path` with `data`: temporary sibling, fsync, rename, fsync of the folder.
std::optional<std::string> write_durably(const std::filesystem::path& path, std::string_view data) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::string name = ".";
  name += path.filename().string();
  name += ".XXXXXX";
  std::string temp = (folder / name).string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return errno_text(errno);
  int err = write_all(fd, data);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return errno_text(err);
  }
  // The rename is only durable once the folder's entry is on disk too. The new file is in
  // place either way, so a folder that can't be flushed is not reported as a failed save.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return std::nullopt;
}

}  // namespace

app::Json load_settings(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return app::Json::object();
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return app::Json::object();
  app::Json value = app::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return app::Json::object();
  return value;
}

std::optional<std::string> save_setting(const std::filesystem::path& path, std::string_view key,
                                        bool value) {
  app::Json settings = load_settings(path);
  settings[std::string(key)] = value;
  return write_durably(path, settings.dump());
}

}  // namespace corvane::shell::tray
