#include "core/diag.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace corvane::diag {
namespace {

// The ring is process-wide, so every test starts and ends with it empty.
class DiagLog : public ::testing::Test {
 protected:
  void SetUp() override { clear_for_tests(); }
  void TearDown() override { clear_for_tests(); }
};

TEST(Redact, MasksHandlesIdentityIdsAndLongTokens) {
  struct Case {
    const char* name;
    std::string text;
    std::string redacted;
  } cases[] = {
      {"a handle with dots and hyphens is masked whole", "from @ana.b-c: hi", "from @<handle>: hi"},
      {"an @ at the end stays", "mail me @", "mail me @"},
      {"an @ before a space stays", "a @ b", "a @ b"},
      {"an @ before _ stays and the _ run is a word", "@_abcdefghijklmnopqrstu x", "@\u2026 x"},
      {"a handle stops at _ and the rest of that word is copied", "@ana_abcdefghijklmnopqrstu",
       "@<handle>_abcdefghijklmnopqrstu"},
      {"an address's domain is a handle", "ana@example.org", "ana@<handle>"},
      {"an identity ID", "peer qd:abcdefghijklmnopqrstuvwx left", "peer qd:<id> left"},
      {"an identity ID at the start", "qd:ab2 joined", "qd:<id> joined"},
      {"an identity ID needs a base32 character after the colon", "qd:Z qd:", "qd:Z qd:"},
      {"an identity ID inside a word is part of that word", "xqd:abc", "xqd:abc"},
      {"an identity ID ends at a non-base32 character, the rest copied",
       "qd:abc1abcdefghijklmnopqrstuvwxyz", "qd:<id>1abcdefghijklmnopqrstuvwxyz"},
      {"a token of 19 characters is kept", "t=abcdefghij012345678", "t=abcdefghij012345678"},
      {"a token of 20 characters is masked", "t=abcdefghij0123456789", "t=\u2026"},
      {"a 20-character token split by a dot is two short words", "abcdefghij.0123456789",
       "abcdefghij.0123456789"},
      {"hyphens and underscores belong to a token", "key a-b_c-d_e-f_g-h_i-j-k end",
       "key \u2026 end"},
      {"non-ASCII letters end a word and are kept", "\u00e9abcdefghijklmnopqrst\u00e9",
       "\u00e9\u2026\u00e9"},
      {"an empty text", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact(c.text), c.redacted);
  }
}

TEST_F(DiagLog, DumpShowsEachEntryWithItsTimeOfDayAndCount) {
  constexpr std::uint64_t midnight = 19'000 * 86'400;  // some day, 00:00:00 UTC
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::uint64_t>> lines;  // text, Unix seconds
    std::string dump;
  } cases[] = {
      {"an empty ring", {}, ""},
      {"five seconds after midnight", {{"started", midnight + 5}}, "00:00:05  started\n"},
      {"the last second of the day", {{"late", midnight + 86'399}}, "23:59:59  late\n"},
      {"before 1970 the clock reads 0", {{"early", 0}}, "00:00:00  early\n"},
      {"the same line three times is one entry at the third time",
       {{"sync failed", midnight + 10},
        {"sync failed", midnight + 20},
        {"sync failed", midnight + 3'661}},
       "01:01:01  sync failed (\u00d73, last at this time)\n"},
      {"only the newest entry is merged",
       {{"A", midnight + 1}, {"B", midnight + 2}, {"A", midnight + 3}, {"A", midnight + 4}},
       "00:00:01  A\n00:00:02  B\n00:00:04  A (\u00d72, last at this time)\n"},
      {"lines that differ only in case are not merged",
       {{"a", midnight + 1}, {"A", midnight + 2}},
       "00:00:01  a\n00:00:02  A\n"},
      {"the dump is redacted", {{"@ana joined", midnight + 7}}, "00:00:07  @<handle> joined\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_for_tests();
    for (const auto& [text, now] : c.lines) record(text, now);
    EXPECT_EQ(dump(), c.dump);
  }
}

TEST_F(DiagLog, TheRingKeepsTheNewest400Lines) {
  for (int i = 0; i <= 400; ++i) record("line " + std::to_string(i), 0);
  const std::string all = dump();
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(all.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 400u);
  EXPECT_EQ(lines.front(), "00:00:00  line 1");
  EXPECT_EQ(lines.back(), "00:00:00  line 400");
}

// Points standard error at another file for the life of the object.
class StderrRedirect {
 public:
  // fd < 0 leaves standard error closed.
  explicit StderrRedirect(int fd) : saved_(::dup(STDERR_FILENO)) {
    if (fd >= 0) {
      ::dup2(fd, STDERR_FILENO);
    } else {
      ::close(STDERR_FILENO);
    }
  }
  ~StderrRedirect() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST_F(DiagLog, LogWritesTheLineToStandardErrorAndTheRing) {
  test::TempDir dir;
  const auto file = dir / "stderr";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  {
    StderrRedirect redirect(fd);
    log("account switched");
    log_from_shell("account switched");
  }
  ::close(fd);
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            "account switched\naccount switched\n");
  // The shell's lines share the ring, so its repeat merges with the core's line.
  const std::string all = dump();
  EXPECT_EQ(all.substr(8), "  account switched (\u00d72, last at this time)\n");
}

TEST_F(DiagLog, AStandardErrorThatCantBeWrittenIsIgnored) {
  int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  struct Case {
    const char* name;
    int fd;
  } cases[] = {
      {"a full device", full},
      {"a closed standard error", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_for_tests();
    {
      StderrRedirect redirect(c.fd);
      EXPECT_NO_THROW(log("background sync failed"));
    }
    EXPECT_EQ(dump().substr(8), "  background sync failed\n");
  }
  ::close(full);
}

}  // namespace
}  // namespace corvane::diag
