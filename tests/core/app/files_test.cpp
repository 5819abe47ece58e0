// Files leaving the core: base64 for the interface, a chosen path, and the Downloads folder
// with its free names.
#include "core/app/files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/app/args.h"
#include "tests/support/error_of.h"
#include "tests/support/temp_dir.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using test::error_of;

// Copies char by char, so "\xFB" becomes the single byte 0xFB with no change of encoding.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A file that can't be opened reads as an empty string, so comparing with a non-empty text also
// proves that the file exists.
std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The contents "old" mark a file that was there before the save, which lets a test notice if it
// was overwritten. The parent folder has to exist already.
void touch(const fs::path& file) { std::ofstream(file) << "old"; }

TEST(FileData, EncodesStandardPaddedBase64AndDecodesItBack) {
  // Traced for "f": 0x66 is 01100110, split into 011001 (25, "Z") and 10 filled up to 100000 (32,
  // "g"), then two "=" complete the group of four. The last row's bits split into 62, 63, 62, 63,
  // the two values whose characters differ between the standard and the URL alphabet.
  const struct {
    std::string plain, encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // The bytes that need "+" and "/", never "-" and "_".
      {"\xFB\xFF\xBF", "+/+/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_file_data(bytes_of(c.plain)), c.encoded) << c.plain;
    EXPECT_EQ(decode_file_data(c.encoded), bytes_of(c.plain)) << c.encoded;
  }
}

TEST(SaveToPath, CreatesOrReplacesTheFile) {
  test::TempDir dir;
  const fs::path file = dir / "chosen.txt";
  save_to_path(file, bytes_of("first, longer contents"));
  // Shorter than the first text on purpose: without truncation the file would read "second longer
  // contents".
  save_to_path(file, bytes_of("second"));
  EXPECT_EQ(read_all(file), "second");
  // The parent folder is missing and isn't created here, unlike Downloads in `save_file`. The
  // error names the full path and the system's reason.
  const fs::path nowhere = dir / "missing" / "x.txt";
  EXPECT_EQ(error_of([&] { save_to_path(nowhere, bytes_of("x")); }),
            "couldn't save to " + nowhere.string() + ": No such file or directory");
}

// Each test gets its own home; the variables are put back afterwards.
class Downloads : public ::testing::Test {
 protected:
  // Both values are remembered before either variable changes. USERPROFILE is removed so that only
  // the temporary HOME can decide where files go.
  void SetUp() override {
    keep("HOME");
    keep("USERPROFILE");
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("USERPROFILE");
  }
  // gtest runs this even after a failed assertion, so later tests see the real environment. A
  // variable that was unset is unset again, not left as an empty string.
  void TearDown() override {
    for (const auto& [name, value] : saved) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  // Copies the value at once, because the pointer from `getenv` may not survive a later `setenv`.
  // Null means unset and is stored as `nullopt`.
  void keep(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  fs::path downloads() const { return home / "Downloads"; }

  test::TempDir home;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(Downloads, TakesTheFirstFreeNameNumberingBeforeTheLastDot) {
  struct Case {
    std::string name;
    std::vector<std::string> taken;
    std::string saved_as;
  };
  // The fourth row has a gap at 1, and the lowest free number wins, not the one after the highest.
  // In ".profile" the only dot comes first, so it starts no extension and the number goes at the
  // end; in "ends." the extension is the bare dot.
  const std::vector<Case> cases = {
      {"photo.jpg", {}, "photo.jpg"},
      {"photo.jpg", {"photo.jpg"}, "photo (1).jpg"},
      {"photo.jpg", {"photo.jpg", "photo (1).jpg"}, "photo (2).jpg"},
      {"photo.jpg", {"photo.jpg", "photo (2).jpg"}, "photo (1).jpg"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
      {"notes", {"notes"}, "notes (1)"},
      {".profile", {".profile"}, ".profile (1)"},
      {"ends.", {"ends."}, "ends (1)."},
  };
  for (const Case& c : cases) {
    fs::remove_all(downloads());
    fs::create_directory(downloads());
    for (const std::string& t : c.taken) touch(downloads() / t);
    const std::string path = save_file(c.name, bytes_of("fresh"));
    EXPECT_EQ(path, (downloads() / c.saved_as).string()) << c.name;
    EXPECT_EQ(read_all(path), "fresh") << c.name;
    // The files already there must keep their contents, whichever name the new one got.
    for (const std::string& t : c.taken) EXPECT_EQ(read_all(downloads() / t), "old") << c.name;
  }
}

TEST_F(Downloads, GivesUpAfterNineHundredNinetyNineNumbers) {
  fs::create_directory(downloads());
  touch(downloads() / "a.txt");
  // Together with a.txt this fills all 1000 names that may be tried.
  for (int n = 1; n <= 999; ++n) touch(downloads() / ("a (" + std::to_string(n) + ").txt"));
  EXPECT_EQ(error_of([&] { save_file("a.txt", bytes_of("x")); }),
            "too many files called a.txt in Downloads");
  EXPECT_FALSE(fs::exists(downloads() / "a (1000).txt"));
  // Still exactly 1000 entries, so the refused save left nothing behind under any name.
  EXPECT_EQ(std::distance(fs::directory_iterator(downloads()), fs::directory_iterator()), 1000);
}

TEST_F(Downloads, FindsTheHomeFolderAndMakesDownloadsWithItsParents) {
  test::TempDir other;
  ::setenv("HOME", (other / "deep" / "er").c_str(), 1);
  // Neither "deep" nor "er" exists yet, so the whole chain of folders has to be made, not just
  // Downloads.
  EXPECT_EQ(save_file("x.bin", bytes_of("1")),
            (other / "deep" / "er" / "Downloads" / "x.bin").string());

  ::unsetenv("HOME");
  ::setenv("USERPROFILE", other.path().c_str(), 1);
  // With HOME gone, USERPROFILE supplies the home folder.
  EXPECT_EQ(save_file("y.bin", bytes_of("2")), (other / "Downloads" / "y.bin").string());

  // A home that isn't UTF-8 counts as none.
  ::setenv("USERPROFILE", "/tmp/\xFF", 1);
  // The byte 0xFF can't occur in UTF-8. The error is the same as with no variable set at all.
  EXPECT_EQ(error_of([&] { save_file("z.bin", bytes_of("3")); }), "no home folder");
  ::unsetenv("USERPROFILE");
  EXPECT_EQ(error_of([&] { save_file("z.bin", bytes_of("3")); }), "no home folder");
}

TEST_F(Downloads, ANameThatReachesOutsideDownloadsIsRefused) {
  fs::create_directory(home / "elsewhere");
  // Such names are refused outright, not trimmed to their last part. The backslash counts as a
  // separator too, although POSIX systems allow it in a file name.
  for (const std::string name : {"../escape.txt", "elsewhere/x", "a\\b", "..", ".", ""}) {
    EXPECT_EQ(error_of([&] { save_file(name, bytes_of("x")); }), "can't save a file called " + name)
        << name;
  }
  EXPECT_FALSE(fs::exists(home / "escape.txt"));
  EXPECT_TRUE(fs::is_empty(home / "elsewhere"));
}

}  // namespace
}  // namespace corvane::app
