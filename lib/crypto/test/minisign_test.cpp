// The minisign reader and verifier against the minisign tool itself: it makes the key pairs and
// the signatures, so the format is checked against an implementation other than ours.
#include "crypto/minisign.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "crypto/hash.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace crypto::minisign {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Runs a program found through PATH with no input; true when it exited with status 0.
bool run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

class Minisign : public ::testing::Test {
 protected:
  fs::path dir;

  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "minisign-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir = templ;
  }
  void TearDown() override { fs::remove_all(dir); }

  // A fresh key pair without a password; answers the public key file's text.
  std::string make_keys(const std::string& name) {
    const std::string pub = (dir / (name + ".pub")).string();
    const std::string sec = (dir / (name + ".key")).string();
    EXPECT_TRUE(run({"minisign", "-G", "-W", "-p", pub, "-s", sec})) << "minisign -G";
    return read_text(pub);
  }
  // The signature file's text for `data`, signed with the named key.
  std::string sign(const std::string& key, const std::string& data, bool legacy = false) {
    const fs::path file = dir / "data";
    std::ofstream(file, std::ios::binary) << data;
    const fs::path sig = dir / "data.minisig";
    fs::remove(sig);
    std::vector<std::string> args = {
        "minisign", "-S",          "-s", (dir / (key + ".key")).string(),
        "-m",       file.string(), "-x", sig.string()};
    if (legacy) args.push_back("-l");
    EXPECT_TRUE(run(args)) << "minisign -S";
    return read_text(sig);
  }
};

TEST_F(Minisign, APrehashedSignatureOfTheToolVerifies) {
  const PublicKey key = read_public_key(make_keys("release"));
  const std::string data = "a package\n";
  const Signature sig = read_signature(sign("release", data));
  EXPECT_EQ(sig.algorithm, Algorithm::prehashed);
  EXPECT_EQ(sig.key_id, key.key_id);
  EXPECT_NE(sig.trusted_comment.find("file:data"), std::string::npos) << sig.trusted_comment;
  EXPECT_TRUE(verify(key, sig, bytes_of(data)));
  EXPECT_FALSE(verify(key, sig, bytes_of("a package.\n"))) << "other data";
}

TEST_F(Minisign, RefusedSignatures) {
  const PublicKey key = read_public_key(make_keys("release"));
  const PublicKey other = read_public_key(make_keys("other"));
  const std::string data = "a package\n";
  const Signature good = read_signature(sign("release", data));

  const Signature legacy = read_signature(sign("release", data, true));
  EXPECT_EQ(legacy.algorithm, Algorithm::legacy);
  EXPECT_FALSE(verify(key, legacy, bytes_of(data))) << "legacy signature";

  EXPECT_FALSE(verify(key, read_signature(sign("other", data)), bytes_of(data)))
      << "another key's signature";
  EXPECT_FALSE(verify(other, good, bytes_of(data))) << "checked against another key";

  // Another key's id on this key's signature: the id must match as well.
  PublicKey same_key_other_id = key;
  same_key_other_id.key_id = other.key_id;
  EXPECT_FALSE(verify(same_key_other_id, good, bytes_of(data))) << "key id";

  Signature comment = good;
  comment.trusted_comment += " changed";
  EXPECT_FALSE(verify(key, comment, bytes_of(data))) << "trusted comment changed";

  Signature global = good;
  global.global_signature[0] ^= 1;
  EXPECT_FALSE(verify(key, global, bytes_of(data))) << "global signature changed";
}

TEST_F(Minisign, CarriageReturnsAndTrailingEmptyLinesAreRead) {
  std::string pub = make_keys("release");
  std::string sig = sign("release", "x");
  auto crlf = [](std::string text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out + "\r\n";
  };
  EXPECT_TRUE(verify(read_public_key(crlf(pub)), read_signature(crlf(sig)), bytes_of("x")));
}

TEST(MinisignFormat, UnreadableTexts) {
  const std::string key_line = "RWRLkdTi/Ckud4gwVbTiwHJY8FReWmQqKxGHXVvGcIDLbVAB8S4x/gke";
  const std::string comment = "untrusted comment: minisign public key 772E29FCE2D4914B\n";
  struct Case {
    std::string text, message;
  };
  const std::vector<Case> keys = {
      {"", "a public key is two lines"},
      {key_line + "\n", "a public key is two lines"},
      {"comment\n" + key_line + "\n", "the first line isn't an untrusted comment"},
      {comment + key_line.substr(1) + "\n", "the key line isn't base64"},
      {comment + "RWRL\n", "the key line holds 3 bytes, not 42"},
      // "Ex" in place of "Ed".
      {comment + "RXhLkdTi/Ckud4gwVbTiwHJY8FReWmQqKxGHXVvGcIDLbVAB8S4x/gke\n",
       "the key isn't an Ed25519 key"},
      {comment + key_line + "\nmore\n", "a public key is two lines"},
  };
  for (const Case& c : keys) {
    try {
      read_public_key(c.text);
      ADD_FAILURE() << "read: " << c.text;
    } catch (const FormatError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.text;
    }
  }
  EXPECT_NO_THROW(read_public_key(comment + key_line + "\n"));

  const std::string sig_line =
      "RUTTXX4oTInbkfXsmF4qGsHuv0FZyvB51gZeQ3seGOU1nojZQ6L66ciyQhWfK0vKeuMXjysM6qYyPha1LMB4nBPgb"
      "O4//YoB4wI=";
  const std::string global =
      "uTlC12qIiqo1gCtQgYLUL7GAtFbo8HWiYDPY+Kz3PznFcWZSELfT3KLxgT/+WqJIqyEYLZkila0NJQJ5nF3XBw==";
  const std::string head = "untrusted comment: signature\n";
  const std::string trusted = "trusted comment: timestamp:1\n";
  const std::vector<Case> sigs = {
      {head + sig_line + "\n" + trusted, "a signature is four lines"},
      {"x\n" + sig_line + "\n" + trusted + global, "the first line isn't an untrusted comment"},
      {head + "RUTT*X4o\n" + trusted + global, "the signature line isn't base64"},
      {head + global + "\n" + trusted + global, "the signature line holds 64 bytes, not 74"},
      {head + sig_line + "\ncomment: x\n" + global, "the third line isn't a trusted comment"},
      {head + sig_line + "\n" + trusted + "uTlC", "the global signature holds 3 bytes, not 64"},
      {head + sig_line + "\n" + trusted + "uTlC=", "the global signature isn't base64"},
  };
  for (const Case& c : sigs) {
    try {
      read_signature(c.text);
      ADD_FAILURE() << "read: " << c.text;
    } catch (const FormatError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.text;
    }
  }
  const Signature read = read_signature(head + sig_line + "\n" + trusted + global + "\n\n");
  EXPECT_EQ(read.trusted_comment, "timestamp:1");
}

TEST(Blake2b, KnownDigest) {
  // BLAKE2b-512 of "abc" (RFC 7693, appendix A).
  const Digest64 d = blake2b512(bytes_of("abc"));
  EXPECT_EQ(d[0], 0xBA);
  EXPECT_EQ(d[1], 0x80);
  EXPECT_EQ(d[63], 0x23);
}

}  // namespace
}  // namespace crypto::minisign
