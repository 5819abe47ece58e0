// Helpers of the updater's tests: environment settings for one test, stand-in programs on the
// search path, and the real package and signing tools (dpkg-deb, bsdtar, minisign) that make
// the packages and signatures the updater is checked against.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/error.h"
#include "shell/updates/program.h"

namespace corvane::shell::updates::test {

namespace fs = std::filesystem;

// Sets (or, with none, removes) an environment variable until the end of the scope.
class EnvSetting {
 public:
  EnvSetting(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvSetting() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  EnvSetting(const EnvSetting&) = delete;
  EnvSetting& operator=(const EnvSetting&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline Bytes read_bytes(const fs::path& path) {
  const std::string text = read_text(path);
  return Bytes(text.begin(), text.end());
}

inline void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A shell script at `path` with mode `mode`.
inline void write_script(const fs::path& path, const std::string& body, mode_t mode = 0755) {
  write_text(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), mode);
}

// Runs a real tool; fails the test with its standard error when it doesn't succeed.
inline void run_tool(const std::vector<std::string>& args) {
  const ProgramEnd end = run_program(args, Output::capture);
  ASSERT_EQ(end.start_error, 0) << args[0] << " couldn't start";
  ASSERT_EQ(end.exit_status, 0) << args[0] << ": " << end.err;
}

// Standard base64 with padding.
inline std::string base64(std::string_view text) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < text.size(); i += 3) {
    const auto n = (std::uint32_t(std::uint8_t(text[i])) << 16) |
                   (std::uint32_t(std::uint8_t(text[i + 1])) << 8) | std::uint8_t(text[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(n >> s) & 63];
  }
  if (i + 1 == text.size()) {
    const auto n = std::uint32_t(std::uint8_t(text[i])) << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == text.size()) {
    const auto n = (std::uint32_t(std::uint8_t(text[i])) << 16) |
                   (std::uint32_t(std::uint8_t(text[i + 1])) << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Minisign key pairs without a password, in a folder of the test's.
class Signer {
 public:
  explicit Signer(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }
  // Makes the pair; answers the release key setting for it (base64 of the public-key file).
  std::string make_key(const std::string& name) {
    run_tool({"minisign", "-G", "-W", "-p", pub(name), "-s", sec(name)});
    return base64(read_text(pub(name)));
  }
  // The manifest's signature entry for the file: base64 of the signature file's text.
  std::string sign(const std::string& key, const fs::path& file, bool legacy = false) {
    const std::string sig = (dir_ / "out.minisig").string();
    fs::remove(sig);
    std::vector<std::string> args = {"minisign", "-S",          "-s", sec(key),
                                     "-m",       file.string(), "-x", sig};
    if (legacy) args.push_back("-l");
    run_tool(args);
    return base64(read_text(sig));
  }

 private:
  std::string pub(const std::string& name) const { return (dir_ / (name + ".pub")).string(); }
  std::string sec(const std::string& name) const { return (dir_ / (name + ".key")).string(); }
  fs::path dir_;
};

// A .deb of the program at `version`, built with dpkg-deb in `dir`; answers its path.
inline fs::path build_deb(const fs::path& dir, const std::string& version) {
  const fs::path root = dir / ("root-" + version);
  fs::create_directories(root / "DEBIAN");
  fs::create_directories(root / "usr" / "bin");
  write_text(root / "usr" / "bin" / "corvane", "the program at " + version + "\n");
  write_text(root / "DEBIAN" / "control", "Package: corvane\nVersion: " + version +
                                              "\nArchitecture: amd64\n"
                                              "Maintainer: Corvane <dev@corvane.test>\n"
                                              "Description: a messenger\n");
  const fs::path out = dir / ("corvane_" + version + ".deb");
  run_tool({"dpkg-deb", "--root-owner-group", "-Zgzip", "--build", root.string(), out.string()});
  return out;
}

}  // namespace corvane::shell::updates::test
