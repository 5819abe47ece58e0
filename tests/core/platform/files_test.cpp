/*
 * Checks how profile files are read, written, copied and trimmed, and how the key registered for a
 * folder decides whether a file is stored encrypted or plain. The ProfileFolder fixture gives each
 * test a temporary folder and remembers which folders were given keys, because the registry
 * outlives a single test. Bytes go to disk through raw_write and come back through raw_read and
 * open_by_hand, so the stored layout is checked apart from the reader and writer under test. Two
 * tests install a write probe that reports the state of the temporary sibling through a variable
 * at namespace scope, and they unset it when done.
 */
#include "core/platform/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <variant>
#include <vector>

#include "crypto/aead.h"
#include "tests/support/error_of.h"
#include "tests/support/temp_dir.h"

namespace corvane::platform {
namespace {

using test::error_of;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A literal passed here becomes a string_view first, so it ends at its first NUL; tests that need
// zero bytes grow the result with resize() instead.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The same fill gives an equal key each time, so a test can rebuild a key to compare with, and
// different fills stand for different keys.
crypto::Secret key_of(std::uint8_t fill) { return crypto::Secret(Bytes(32, fill)); }

// Bypasses the profile reader, so it shows what is really stored, whether encrypted, marked or
// plain.
Bytes raw_read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // Stream-buffer iterators take each byte as it is; istream_iterator would skip whitespace and
  // change the contents.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file in place with exactly these bytes, with no key, marker or temporary sibling.
// That lets a test plant contents the profile writer would not produce.
void raw_write(const fs::path& file, const Bytes& data) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Opens an encrypted file by hand, so the tests check the layout itself and not only that the
// reader agrees with the writer.
std::optional<Bytes> open_by_hand(const Bytes& file, const crypto::Secret& key,
                                  std::string_view aad) {
  // The smallest valid file is 32 bytes: 4 of magic, 12 of nonce and a 16-byte tag around empty
  // contents. Checking the size first keeps the four-byte comparison and the subspans below within
  // the buffer.
  if (file.size() < 32 || !std::equal(file.begin(), file.begin() + 4, "CVP1")) return std::nullopt;
  auto all = std::span<const std::uint8_t>(file);
  // Bytes 4 to 15 are the nonce and everything from 16 on is ciphertext with its tag. The
  // associated data must be the bare file name the writer used, or authentication fails and no
  // contents come back.
  return crypto::aes_gcm::open(
      key.view(), all.subspan(4, 12),
      std::span(reinterpret_cast<const std::uint8_t*>(aad.data()), aad.size()), all.subspan(16));
}

// A temporary profile folder whose registry entries are removed again after each test.
class ProfileFolder : public ::testing::Test {
 protected:
  // The list can name a folder twice, or one whose key the test has already removed, so removal
  // has to tolerate a folder with no entry.
  void TearDown() override {
    for (const auto& folder : keyed_) set_profile_key(folder, std::nullopt);
  }

  // Tests register keys through this and not through set_profile_key directly; a key set behind
  // its back would stay registered for later tests. Direct calls are used only to remove a key.
  void set_key(const fs::path& folder, const crypto::Secret& key) {
    set_profile_key(folder, key);
    keyed_.push_back(folder);
  }

  // Creates the folder as well as naming it, because the profile writer does not create missing
  // folders. Registry tests build their paths from dir_ instead, since a lookup works on paths
  // that don't exist.
  fs::path folder(const std::string& name) {
    fs::path p = dir_ / name;
    fs::create_directories(p);
    return p;
  }

  test::TempDir dir_;
  std::vector<fs::path> keyed_;
};

using ProfileKeyRegistry = ProfileFolder;

// The lookup compares paths component by component, not as strings: "accounts/xy" begins with the
// text "accounts/x" but is a different folder, so it falls back to the base key. Where several
// entries cover a file, the deepest one decides.
TEST_F(ProfileKeyRegistry, DeepestFolderMatchedByWholeComponentsWins) {
  const fs::path base = dir_ / "B";
  const auto base_key = key_of(0x11);
  const auto account_key = key_of(0x22);
  set_key(base, base_key);
  // Registered with a trailing separator, as a shell may pass it.
  set_key(base / "accounts" / "x" / "", account_key);

  // A null key means that no registered folder covers the file. Otherwise it points to the one
  // local key the lookup must return.
  struct Case {
    const char* name;
    fs::path file;
    const crypto::Secret* key;
  } cases[] = {
      {"a file directly in the base folder", base / "state.json", &base_key},
      {"a file of the account folder below the base", base / "accounts/x/state.json", &account_key},
      {"any depth below the account folder", base / "accounts/x/files/ab/cd.bin", &account_key},
      {"a sibling whose name extends the account folder's", base / "accounts/xy/state.json",
       &base_key},
      {"the same folder written with redundant separators", dir_ / "B//accounts/./x/state.json",
       &account_key},
      {"a folder whose name extends the base's", dir_ / "Bee/state.json", nullptr},
      {"a folder outside every entry", dir_ / "other/state.json", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = profile_key_for(c.file);
    // ASSERT leaves the test here on a mismatch, so the dereference below never touches an empty
    // result.
    ASSERT_EQ(got.has_value(), c.key != nullptr);
    if (c.key) {
      EXPECT_TRUE(*got == *c.key);
    }
  }
}

// Registering a folder twice must leave one entry, not two: if the older key lingered, removing
// the newer one would bring it back, and the last lookup here would still find a key.
TEST_F(ProfileKeyRegistry, SettingAFolderAgainReplacesItsKeyAndNoKeyRemovesIt) {
  const fs::path base = dir_ / "B";
  set_key(base, key_of(0x11));
  set_key(base, key_of(0x22));
  auto got = profile_key_for(base / "state.json");
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == key_of(0x22));

  // The same folder spelled with a trailing separator is the same entry.
  set_profile_key(base / "", std::nullopt);
  EXPECT_FALSE(profile_key_for(base / "state.json"));
}

// The table also pins the order of the reader's checks. Without a key, the plain marker is
// recognised first, and other contents starting with the magic report the missing key before their
// length matters. With a key, a file that is plain or marked plain is refused, then one under 32
// bytes is truncated, and only then is decryption tried.
TEST_F(ProfileFolder, ReadTellsPlainFilesFromEncryptedOnes) {
  const auto key = key_of(0x33);
  const fs::path keyed = folder("keyed");
  const fs::path plain = folder("plain");
  set_key(keyed, key);

  // Zero-filled to 31 bytes in all, one short of the smallest encrypted file, so it must fail on
  // length and not on decryption.
  Bytes truncated = bytes_of("CVP1");
  truncated.resize(31);
  // One byte longer than the truncated sample, which is just enough to pass the length check. Its
  // nonce and tag are all zero bytes, so it gets as far as authentication and fails there.
  Bytes unauthenticated = bytes_of("CVP1");
  unauthenticated.resize(32);
  // The marker "CVP1(plain file)" is 16 bytes and the contents start right after it. They begin
  // with the magic themselves, so the reader must strip the marker once and not look again.
  const Bytes marked = bytes_of("CVP1(plain file)CVP1 and more");
  // 16 bytes of marker and 16 of filler make 32, the size of an empty encrypted file. The refusal
  // therefore has to come from recognising the marker, not from the length.
  Bytes marked_32 = bytes_of("CVP1(plain file)");
  marked_32.resize(32, 'x');

  // Accepting plain contents here would let an unauthenticated file stand in for an encrypted one,
  // so a key turns plain files into errors, even an empty file.
  const std::string refused = "a profile file isn't encrypted, though this profile has a key";
  using Outcome = std::variant<Bytes, std::string>;  // contents, or the error's text
  // The folder member is a reference to one of the two locals above and picks whether the case
  // runs with a key. Both folders outlive the table.
  struct Case {
    const char* name;
    const fs::path& folder;
    Bytes on_disk;
    Outcome expected;
  } cases[] = {
      {"a plain file without a key", plain, bytes_of("{\"v\":1}"), bytes_of("{\"v\":1}")},
      {"three bytes of the magic are still a plain file", plain, bytes_of("CVP"), bytes_of("CVP")},
      {"an empty file", plain, {}, Bytes{}},
      {"marked plain contents that begin with the magic", plain, marked, bytes_of("CVP1 and more")},
      {"the marker alone is empty contents", plain, bytes_of("CVP1(plain file)"), Bytes{}},
      {"a marker cut short is not one", plain, bytes_of("CVP1(plain fil"),
       std::string("this profile is encrypted, and its key isn't available")},
      {"31 bytes after the magic, without the key: the key is looked up first", plain, truncated,
       std::string("this profile is encrypted, and its key isn't available")},
      {"a plain file where the profile has a key", keyed, bytes_of("{\"v\":1}"), refused},
      {"three plain bytes where the profile has a key", keyed, bytes_of("CVP"), refused},
      {"an empty file where the profile has a key", keyed, {}, refused},
      {"marked plain contents where the profile has a key", keyed, marked, refused},
      {"marked plain contents of an encrypted file's size", keyed, marked_32, refused},
      {"31 bytes after the magic, with the key", keyed, truncated,
       std::string("a profile file is truncated")},
      {"32 bytes that don't authenticate", keyed, unauthenticated,
       std::string("a profile file doesn't decrypt with this profile's key")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reuses this name; raw_write truncates, so nothing from the case before remains.
    const fs::path file = c.folder / "state.json";
    raw_write(file, c.on_disk);
    if (const auto* want = std::get_if<Bytes>(&c.expected)) {
      auto got = read_profile_file(file);
      // An empty file must give a value holding no bytes. No value at all means that the file is
      // missing.
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *want);
    } else {
      EXPECT_EQ(error_of([&] { read_profile_file(file); }), std::get<std::string>(c.expected));
      EXPECT_EQ(raw_read(file), c.on_disk) << "a failed read must leave the file untouched";
    }
  }
}

// Whatever the contents, what is written reads back as written, with a key and without one.
TEST_F(ProfileFolder, ContentsThatLookLikeTheLayoutReadBackAsWritten) {
  const fs::path keyed = folder("keyed");
  const fs::path plain = folder("plain");
  set_key(keyed, key_of(0x3c));
  // A real encrypted file made under a key that neither folder below uses. Used as contents, it
  // must be treated as plain data: marked in the folder without a key, and encrypted a second time
  // in the one with a key.
  Bytes sealed_elsewhere;
  {
    const fs::path other = folder("other");
    set_key(other, key_of(0x3d));
    write_profile_file(other / "state.json", std::string_view("{}"));
    sealed_elsewhere = raw_read(other / "state.json");
  }
  struct Case {
    const char* name;
    Bytes contents;
    // False where the contents start with the complete magic. Stored unchanged, the four bytes
    // "CVP1" would be read back as an encrypted file whose key is missing, so the writer has to
    // store them differently.
    bool stored_as_is;  // without a key
  } cases[] = {
      {"ordinary JSON", bytes_of("{\"v\":3}"), true},
      {"exactly the magic", bytes_of("CVP1"), false},
      {"the magic and text", bytes_of("CVP1 is our magic"), false},
      {"the magic and the plain marker", bytes_of("CVP1(plain file)x"), false},
      {"a whole encrypted file as contents", sealed_elsewhere, false},
      {"the start of the magic", bytes_of("CVP"), true},
      {"another version's magic", bytes_of("CVP2...................................."), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_profile_file(plain / "chats.json", c.contents);
    EXPECT_EQ(read_profile_file(plain / "chats.json"), c.contents) << "without a key";
    EXPECT_EQ(raw_read(plain / "chats.json") == c.contents, c.stored_as_is);

    write_profile_file(keyed / "chats.json", c.contents);
    EXPECT_EQ(read_profile_file(keyed / "chats.json"), c.contents) << "with a key";
    // The overhead is 32 bytes for each case, including those that start with the magic: contents
    // inside the encryption can't be mistaken for the layout, so no marker is added to them.
    EXPECT_EQ(raw_read(keyed / "chats.json").size(), 32 + c.contents.size())
        << "the encrypted layout is unchanged";
  }
}

// Missing means that either the file or its folder doesn't exist, and a registered key makes no
// difference to that.
TEST_F(ProfileFolder, OnlyAMissingFileReadsAsNoValue) {
  const fs::path keyed = folder("keyed");
  set_key(keyed, key_of(0x33));
  EXPECT_EQ(read_profile_file(keyed / "state.json"), std::nullopt);
  EXPECT_EQ(read_profile_file(dir_ / "no-such-folder/state.json"), std::nullopt);

  // Files that exist but can't be read are errors carrying the system's code, so that a
  // caller never mistakes them for "nothing stored yet" and writes over them.
  fs::create_directory(keyed / "chats.json");
  // This file is never read itself; it only serves as a path component that isn't a folder.
  raw_write(keyed / "log.json", bytes_of("x"));
  struct Case {
    const char* name;
    fs::path file;
    std::errc code;
  } cases[] = {
      {"a folder where the file should be", keyed / "chats.json", std::errc::is_a_directory},
      {"a path through a file", keyed / "log.json/inner", std::errc::not_a_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      read_profile_file(c.file);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // The message is the system's text alone, without a path, so callers can rely on the code
      // and show the message as it is. copy_profile_file, by contrast, names the file.
      EXPECT_EQ(e.kind(), Error::Kind::system);
      EXPECT_EQ(e.system_code(), c.code);
      EXPECT_EQ(e.message(), std::make_error_code(c.code).message());
    }
  }
}

// Each write is checked three ways: by its size, by decrypting it independently and by reading it
// back. A mistake shared by writer and reader would pass the last check but not the first two.
TEST_F(ProfileFolder, WriteStoresTheEncryptedLayoutOrThePlainContents) {
  const auto key = key_of(0x44);
  const fs::path keyed = folder("keyed");
  const fs::path plain = folder("plain");
  set_key(keyed, key);

  struct Case {
    const char* name;
    Bytes contents;
  } cases[] = {
      {"empty contents", {}},
      {"short text", bytes_of("{\"chats\":[]}")},
      {"larger than one read buffer", Bytes(200'000, 0xa5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_profile_file(keyed / "state.json", c.contents);
    Bytes stored = raw_read(keyed / "state.json");
    EXPECT_EQ(stored.size(), 32 + c.contents.size());
    // The associated data is only the last path component, not the path.
    EXPECT_EQ(open_by_hand(stored, key, "state.json"), c.contents);
    EXPECT_EQ(read_profile_file(keyed / "state.json"), c.contents);

    write_profile_file(plain / "state.json", c.contents);
    EXPECT_EQ(raw_read(plain / "state.json"), c.contents);
    EXPECT_EQ(read_profile_file(plain / "state.json"), c.contents);
  }
  // The writer fills a sibling named after the target and renames it into place, so none may
  // remain after a successful write.
  EXPECT_FALSE(fs::exists(keyed / "state.tmp"));
  EXPECT_FALSE(fs::exists(plain / "state.tmp"));
}

// The halfway point of the last write, as the temporary file's size when the probe saw it.
std::uintmax_t size_at_half = 0;
// The probe receives the target's path, so it derives the temporary name by the same rule as the
// writer: "chats.json" becomes "chats.tmp". Being a plain function, it can only hand its result to
// the test through the variable above.
void note_half(const fs::path& file, WriteStep step) {
  if (step != WriteStep::half_written) return;
  fs::path tmp = file;
  tmp.replace_extension("tmp");
  size_at_half = fs::file_size(tmp);
}

// How the contents are divided must not show in the file: size, plaintext and plain form all have
// to equal those of one joined write.
TEST_F(ProfileFolder, ContentsInPiecesAreStoredAsTheJoinedContents) {
  const auto key = key_of(0x45);
  const fs::path keyed = folder("keyed");
  const fs::path plain = folder("plain");
  set_key(keyed, key);
  // The writer encrypts a mebibyte at a time: pieces end on, around and across those edges.
  constexpr std::size_t mib = 1 << 20;
  // 2,097,155 bytes. Placed after "{", it covers both chunk edges, at 1,048,576 and 2,097,152,
  // within a single piece. The pieces are views into this string, so it has to outlive the table.
  const std::string big(2 * mib + 3, 'b');
  const std::string_view b(big);
  struct Case {
    const char* name;
    std::vector<std::string_view> pieces;
  } cases[] = {
      {"no pieces", {}},
      {"empty pieces only", {"", ""}},
      {"one piece just under a chunk", {b.substr(0, mib - 1)}},
      {"one piece of exactly a chunk", {b.substr(0, mib)}},
      {"one piece just over a chunk", {b.substr(0, mib + 1)}},
      {"pieces meeting at a chunk edge", {b.substr(0, mib - 1), "x", "", b.substr(0, 1)}},
      {"a piece across two edges", {"{", b, "}"}},
      {"many small pieces", std::vector<std::string_view>(5000, "ab,")},
      {"the magic split over pieces", {"CV", "P", "1 plain"}},
  };
  set_write_probe(note_half);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string joined;
    for (auto piece : c.pieces) joined += piece;
    const Bytes want = bytes_of(joined);

    write_profile_pieces(keyed / "chats.json", c.pieces);
    const Bytes stored = raw_read(keyed / "chats.json");
    EXPECT_EQ(stored.size(), 32 + joined.size());
    // The half is rounded down: 1,048,575 bytes of contents are stored as 1,048,607, and the probe
    // must see 524,303. This has to be checked before the plain writes below, which can set the
    // variable again.
    EXPECT_EQ(size_at_half, stored.size() / 2) << "the probe's halfway point";
    EXPECT_EQ(open_by_hand(stored, key, "chats.json"), want);

    write_profile_pieces(plain / "chats.json", c.pieces);
    write_profile_file(plain / "whole.json", want);
    // Matters most for the split magic: "CV", "P" and "1 plain" join to contents starting with
    // "CVP1", so the writer must look across pieces to see that the marker is needed.
    EXPECT_EQ(raw_read(plain / "chats.json"), raw_read(plain / "whole.json"));
    EXPECT_EQ(read_profile_file(plain / "chats.json"), want);
  }
  // The probe stays installed until it is replaced. The loop uses only EXPECT checks, which don't
  // leave the function, so a failed one still reaches this line.
  set_write_probe(nullptr);
  EXPECT_FALSE(fs::exists(keyed / "chats.tmp"));
}

// AES-GCM loses its secrecy and its protection against forgery when a nonce repeats under one key,
// so even identical contents written to the same file need a new one.
TEST_F(ProfileFolder, EveryWriteDrawsAFreshNonce) {
  const fs::path keyed = folder("keyed");
  set_key(keyed, key_of(0x55));
  const fs::path file = keyed / "state.json";
  write_profile_file(file, std::string_view("same"));
  const Bytes first = raw_read(file);
  write_profile_file(file, std::string_view("same"));
  const Bytes second = raw_read(file);
  ASSERT_EQ(first.size(), second.size());
  // Compares only the 12 nonce bytes at offsets 4 to 15. Comparing whole files would not show
  // which part differed.
  EXPECT_FALSE(std::equal(first.begin() + 4, first.begin() + 16, second.begin() + 4));
  EXPECT_EQ(read_profile_file(file), bytes_of("same"));
  // The nonce travels in the file, so an earlier copy put back decrypts without the reader
  // remembering anything about later writes.
  raw_write(file, first);
  EXPECT_EQ(read_profile_file(file), bytes_of("same"));
}

// Binding the name stops one profile file from being passed off as another under the same key.
// Leaving the folder out means that files still open after the profile is moved, as long as the
// key is registered for the new place.
TEST_F(ProfileFolder, TheFileNameIsBoundToTheContentsButTheFolderIsNot) {
  const auto key = key_of(0x66);
  const fs::path keyed = folder("keyed");
  const fs::path other = folder("other");
  set_key(keyed, key);
  set_key(other, key_of(0x67));
  // No key is registered for the subfolder; it is covered by the entry of the folder above it.
  fs::create_directory(keyed / "sub");
  write_profile_file(keyed / "chats.json", std::string_view("[1,2]"));
  const Bytes stored = raw_read(keyed / "chats.json");

  struct Case {
    const char* name;
    fs::path copy_to;
    std::optional<Bytes> reads_as;  // none: doesn't decrypt
  } cases[] = {
      {"renamed in the same folder", keyed / "chats.old", std::nullopt},
      {"moved to a subfolder under the same key", keyed / "sub/chats.json", bytes_of("[1,2]")},
      {"moved to a folder with another key", other / "chats.json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raw_write(c.copy_to, stored);
    if (c.reads_as) {
      EXPECT_EQ(read_profile_file(c.copy_to), c.reads_as);
    } else {
      EXPECT_EQ(error_of([&] { read_profile_file(c.copy_to); }),
                "a profile file doesn't decrypt with this profile's key");
    }
  }
}

TEST_F(ProfileFolder, NamesThatAreNotUtf8AreBoundWithReplacementCharacters) {
  const auto key = key_of(0x77);
  const fs::path keyed = folder("keyed");
  set_key(keyed, key);
  // File names may hold bytes that aren't UTF-8, and the associated data replaces those with
  // U+FFFD. A valid but incomplete start counts once: E2 82 gives one replacement. A byte that
  // can't follow its lead ends the sequence at once: F0 must be followed by 90 to BF, so F0 80 80
  // gives three, and ED A0 80 likewise because ED allows only 80 to 9F.
  struct Case {
    const char* name;
    std::string file_name;
    std::string associated_data;
  } cases[] = {
      {"valid UTF-8 is kept", "caf\xC3\xA9.json", "caf\xC3\xA9.json"},
      {"a byte that never starts a character", "bad\xFF.json", "bad\uFFFD.json"},
      {"a three-byte character cut short is one replacement", "cut\xE2\x82.json", "cut\uFFFD.json"},
      {"a four-byte character cut short at the end", "end\xF0\x9F\x98", "end\uFFFD"},
      {"each stray continuation byte is its own replacement", "\x80\x80x", "\uFFFD\uFFFDx"},
      {"an overlong lead stops at its first byte", "\xF0\x80\x80y", "\uFFFD\uFFFD\uFFFDy"},
      {"an encoded surrogate is not a character", "\xED\xA0\x80z", "\uFFFD\uFFFD\uFFFDz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = keyed / c.file_name;
    write_profile_file(file, std::string_view("contents"));
    // Opening by hand with the expected name pins the exact replacement rule. The read below would
    // pass under any rule that reader and writer share.
    EXPECT_EQ(open_by_hand(raw_read(file), key, c.associated_data), bytes_of("contents"));
    EXPECT_EQ(read_profile_file(file), bytes_of("contents"));
  }
}

// Two files are needed: one shows that reading fails and leaves the stored bytes alone, the other
// that a write replaces an encrypted file without having to read it.
TEST_F(ProfileFolder, RemovingTheKeyLeavesEncryptedFilesUnreadableAndWritesPlain) {
  const fs::path keyed = folder("keyed");
  set_key(keyed, key_of(0x88));
  write_profile_file(keyed / "state.json", std::string_view("secret"));
  write_profile_file(keyed / "chats.json", std::string_view("secret"));
  const Bytes stored = raw_read(keyed / "state.json");

  set_profile_key(keyed, std::nullopt);
  EXPECT_EQ(error_of([&] { read_profile_file(keyed / "state.json"); }),
            "this profile is encrypted, and its key isn't available");
  EXPECT_EQ(raw_read(keyed / "state.json"), stored);

  write_profile_file(keyed / "chats.json", std::string_view("now plain"));
  EXPECT_EQ(raw_read(keyed / "chats.json"), bytes_of("now plain"));
}

TEST_F(ProfileFolder, AFailedWriteLeavesThePreviousFile) {
  const fs::path profile = folder("profile");
  set_key(profile, key_of(0x99));
  // Blocking the temporary sibling with a folder makes the write fail before the rename; which
  // name is blocked also shows which sibling the writer uses.
  struct Case {
    const char* name;
    const char* target;
    const char* temporary;
  } cases[] = {
      {"the extension is replaced", "state.json", "state.tmp"},
      {"a name without an extension gets one", "drafts", "drafts.tmp"},
      {"only the last extension is replaced", "store.mls.json", "store.mls.tmp"},
  };
  // The previous contents must be written before the folder blocks the temporary name, since that
  // write needs the same name. If the writer used some other sibling, the second write would
  // succeed and reach ADD_FAILURE.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = profile / c.target;
    const fs::path tmp = profile / c.temporary;
    write_profile_file(target, std::string_view("previous"));
    fs::create_directory(tmp);
    try {
      write_profile_file(target, std::string_view("next"));
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.system_code(), std::errc::is_a_directory);
    }
    EXPECT_EQ(read_profile_file(target), bytes_of("previous"));

    // Removing the block and writing again shows that the failure left nothing behind that stops
    // later writes.
    fs::remove(tmp);
    write_profile_file(target, std::string_view("next"));
    EXPECT_EQ(read_profile_file(target), bytes_of("next"));
    EXPECT_FALSE(fs::exists(tmp));
  }
}

// The mode of the temporary sibling as the writer holds it open, seen from a write probe.
mode_t temporary_mode = 0;
// Looks both when the file has just been opened and when it is half written, so a file that starts
// out open to others and is tightened later is still noticed.
void note_temporary_mode(const fs::path& file, WriteStep step) {
  if (step != WriteStep::opened && step != WriteStep::half_written) return;
  fs::path tmp = file;
  tmp.replace_extension("tmp");
  struct stat st {};
  // Modes are combined with OR, so a bit seen at either step stays set. lstat looks at the entry
  // itself: a link left in place would show its own mode, not that of the file it points to.
  if (::lstat(tmp.c_str(), &st) == 0) temporary_mode |= st.st_mode & 0777;
}

// A temporary sibling left behind, readable by others or a link elsewhere, is never written
// into: the keys a profile file holds would be readable through it, for the moment of the
// write or (through a link) for good.
TEST_F(ProfileFolder, ALeftoverTemporaryFileIsNeverWrittenInto) {
  const fs::path profile = folder("profile");
  const fs::path outside = dir_ / "outside";
  raw_write(outside, bytes_of("someone else's"));
  const struct {
    const char* name;
    // Plants the leftover at the temporary path before the write. The third case captures the
    // outside file by reference to link to it.
    std::function<void(const fs::path& tmp)> leave;
  } cases[] = {
      {"a file others may read",
       [](const fs::path& tmp) {
         raw_write(tmp, bytes_of("old"));
         // Sets the exact mode whatever the umask is, so the leftover really is readable by
         // others.
         fs::permissions(tmp, fs::perms(0644));
       }},
      {"a file anyone may write",
       [](const fs::path& tmp) {
         raw_write(tmp, bytes_of("old"));
         fs::permissions(tmp, fs::perms(0666));
       }},
      {"a link to another file", [&](const fs::path& tmp) { fs::create_symlink(outside, tmp); }},
  };
  set_write_probe(note_temporary_mode);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.leave(profile / "link.tmp");
    // The probe only adds bits, so what the previous case saw has to be cleared first.
    temporary_mode = 0;
    write_profile_file(profile / "link.json", std::string_view("private keys"));
    // 077 covers the group and everyone else: 0600 leaves 0, while a reused 0644 file would leave
    // 044. The finished file is checked as well, because a rename keeps the mode.
    EXPECT_EQ(temporary_mode & 077, 0u) << std::oct << temporary_mode;
    EXPECT_EQ(fs::status(profile / "link.json").permissions() & fs::perms(077), fs::perms::none);
    EXPECT_EQ(read_profile_file(profile / "link.json"), bytes_of("private keys"));
    // fs::exists on the path alone would follow a link and judge its target; symlink_status asks
    // about the entry itself.
    EXPECT_FALSE(fs::exists(fs::symlink_status(profile / "link.tmp")));
    EXPECT_EQ(raw_read(outside), bytes_of("someone else's"));
  }
  set_write_probe(nullptr);
}

// Caps the size a file may grow to, so a write fails halfway with EFBIG instead of the signal.
class FileSizeCap {
 public:
  // Limit and signal handler belong to the whole process, so an instance should live only around
  // the write under test. Only the soft limit is lowered, which lets an unprivileged process raise
  // it again.
  explicit FileSizeCap(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // By default SIGXFSZ ends the process. It is ignored before the cap takes effect, so that an
    // oversized write returns an error instead.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit capped = saved_;
    capped.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &capped);
  }
  // The limit is lifted before the old handler returns, so there is no moment when the cap applies
  // and the signal could end the process.
  ~FileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_;
  sighandler_t old_handler_;
};

TEST_F(ProfileFolder, AWriteThatFailsHalfwayRemovesItsTemporaryFile) {
  const fs::path profile = folder("profile");
  write_profile_file(profile / "log.json", std::string_view("previous"));
  {
    // 100,000 bytes can't fit under 4,096, so the failure comes after the temporary file exists
    // and part of it may be written. The inner block lifts the cap before the checks below.
    FileSizeCap cap(4096);
    try {
      write_profile_file(profile / "log.json", Bytes(100'000, 'x'));
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::system);
      EXPECT_EQ(e.system_code(), std::errc::file_too_large);
    }
  }
  EXPECT_EQ(read_profile_file(profile / "log.json"), bytes_of("previous"));
  EXPECT_FALSE(fs::exists(profile / "log.tmp"));
}

// A mistyped or deleted profile folder must show up as an error and not be quietly recreated.
TEST_F(ProfileFolder, WritingIntoAMissingFolderFails) {
  try {
    write_profile_file(dir_ / "missing/state.json", std::string_view("x"));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.system_code(), std::errc::no_such_file_or_directory);
  }
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// A byte-for-byte copy would not do: both the key and the file name are bound into an encrypted
// file, so the copy has to be decrypted and then sealed again for its new name and folder.
TEST_F(ProfileFolder, CopyReencryptsForTheDestination) {
  const auto source_key = key_of(0xa1);
  const auto destination_key = key_of(0xa2);
  const fs::path keyed_a = folder("a");
  const fs::path keyed_b = folder("b");
  const fs::path plain = folder("plain");
  set_key(keyed_a, source_key);
  set_key(keyed_b, destination_key);
  const Bytes contents = bytes_of("{\"handle\":\"ana\"}");

  struct Case {
    const char* name;
    fs::path source;
    fs::path destination;
    const crypto::Secret* destination_key;  // null: stored plain
  } cases[] = {
      {"into another key, under another name", keyed_a / "state.json", keyed_b / "imported.json",
       &destination_key},
      {"an old plain profile into an encrypted folder", plain / "state.json",
       keyed_b / "state.json", &destination_key},
      {"an encrypted file into a folder without a key", keyed_a / "state.json", plain / "copy.json",
       nullptr},
  };
  write_profile_file(keyed_a / "state.json", contents);
  write_profile_file(plain / "state.json", contents);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result counts the contents, not the stored bytes: 16 here, even where the encrypted copy
    // takes 48.
    EXPECT_EQ(copy_profile_file(c.source, c.destination), contents.size());
    Bytes stored = raw_read(c.destination);
    if (c.destination_key) {
      // Opening with the destination's own name proves the new binding; "imported.json" would not
      // authenticate if it were still bound to "state.json".
      EXPECT_EQ(open_by_hand(stored, *c.destination_key, c.destination.filename().native()),
                contents);
    } else {
      EXPECT_EQ(stored, contents);
    }
    EXPECT_EQ(read_profile_file(c.destination), contents);
  }
}

// Reading a missing file gives no value, but copying one has nothing to deliver and must fail. The
// message is composed to include the source path, and no destination file is created.
TEST_F(ProfileFolder, CopyingAMissingFileIsAnErrorNamingIt) {
  const fs::path source = dir_ / "gone.json";
  try {
    copy_profile_file(source, dir_ / "copy.json");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.system_code(), std::errc::no_such_file_or_directory);
    EXPECT_TRUE(e.is_composed());
    EXPECT_NE(e.message().find(source.native()), std::string::npos) << e.message();
  }
  EXPECT_FALSE(fs::exists(dir_ / "copy.json"));
}

TEST_F(ProfileFolder, TrimDeletesTheOldestFilesUntilWithinTheLimit) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  struct Entry {
    const char* name;
    std::uint64_t size;  // bytes; files are sparse, so large sizes cost no disk
    int age_hours;
    bool folder = false;
  };
  // In the first case 600 MiB exceeds 512; deleting c.bin leaves 300, so trimming stops. In the
  // third, deleting a.bin leaves 500 MiB of files plus whatever the subfolder counts for, still
  // over the limit, so b.bin goes too. The size given for a folder entry isn't applied.
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::uint64_t limit;
    std::vector<std::string> survivors;  // sorted by name
  } cases[] = {
      {"300, 200 and 100 MiB, oldest first, trimmed to 512 MiB: only the oldest goes",
       {{"c.bin", 300 * MiB, 3}, {"b.bin", 200 * MiB, 2}, {"a.bin", 100 * MiB, 1}},
       512 * MiB,
       {"a.bin", "b.bin"}},
      {"a total exactly at the limit keeps everything",
       {{"c.bin", 300, 3}, {"b.bin", 200, 2}},
       500,
       {"b.bin", "c.bin"}},
      {"a subfolder can't be deleted and still counts, so a newer file goes instead",
       {{"a.bin", 100 * MiB, 4},
        {"sub", 0, 3, true},
        {"b.bin", 200 * MiB, 2},
        {"c.bin", 300 * MiB, 1}},
       500 * MiB,
       {"c.bin", "sub"}},
      {"a limit of 0 deletes every file", {{"a.bin", 10, 2}, {"b.bin", 5, 1}}, 0, {}},
  };
  // Taken once, so that ages within a case differ by whole hours and the order of deletion is
  // certain.
  const auto now = fs::file_time_type::clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, because survivors of an earlier one would count towards the
    // total.
    test::TempDir cache;
    for (const auto& e : c.entries) {
      const fs::path p = cache / e.name;
      if (e.folder) {
        fs::create_directory(p);
      } else {
        // resize_file needs an existing file, so an empty one is created first and then extended.
        raw_write(p, {});
        fs::resize_file(p, e.size);
      }
      // Has to come last: creating and resizing a file update its modification time, which would
      // undo the age.
      fs::last_write_time(p, now - std::chrono::hours(e.age_hours));
    }
    trim_folder(cache.path(), c.limit);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(cache.path())) {
      left.push_back(entry.path().filename());
    }
    // Directory iteration has no defined order, so the names are sorted to match the table.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.survivors);
  }
}

// With a limit of 0 any file that could be listed would be deleted, so the surviving file shows
// that a path to a file isn't treated as an entry to trim.
TEST_F(ProfileFolder, TrimmingAFolderThatCantBeListedDoesNothing) {
  EXPECT_NO_THROW(trim_folder(dir_ / "no-such-folder", 0));
  raw_write(dir_ / "file", bytes_of("x"));
  EXPECT_NO_THROW(trim_folder(dir_ / "file", 0));
  EXPECT_TRUE(fs::exists(dir_ / "file"));
}

}  // namespace
}  // namespace corvane::platform
