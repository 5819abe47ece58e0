// Which package database owns the running program: the stand-in database tools on the search
// path say yes or no, or can't be started.
#include "shell/updates/package_kind.h"

#include <gtest/gtest.h>

#include "tests/shell/updates/tools.h"
#include "tests/support/temp_dir.h"

namespace corvane::shell::updates {
namespace {

namespace fs = std::filesystem;
using test::EnvSetting;

// A tool's stand-in: absent, present but not startable, or exiting with a status.
struct Tool {
  // The default is absent, so `Tool{}` stands for a tool that isn't installed; `status` counts
  // only for `exits`.
  enum class Is { absent, not_executable, exits } is = Is::absent;
  int status = 0;
};

// A fixture that narrows PATH to one folder of scripts. `install` puts a tool there, the code
// under test runs it by name, and `log` keeps what each script was asked.
class Kinds : public ::testing::Test {
 protected:
  corvane::test::TempDir dir;
  fs::path bin = dir / "bin";
  fs::path log = dir / "asked";
  // Optional because an EnvSetting changes the variable as soon as it's built and can't be
  // assigned: SetUp builds it once `bin` exists, and its destructor puts the old PATH back.
  std::optional<EnvSetting> path;

  void SetUp() override {
    fs::create_directories(bin);
    // Only the stand-ins: no real database tool is found.
    path.emplace("PATH", bin.string());
  }
  void install(const std::string& name, Tool tool) {
    // Cases share one folder, so a script left by the case before would otherwise answer for a
    // tool that is absent now.
    fs::remove(bin / name);
    if (tool.is == Tool::Is::absent) return;
    // Each records its name, its arguments and whether it could read any input.
    test::write_script(bin / name,
                       "echo \"" + name + " $*\" >> '" + log.string() +
                           "'\n"
                           "if read -r line; then echo 'had input' >> '" +
                           log.string() + "'; fi\necho noise; echo noise >&2\nexit " +
                           std::to_string(tool.status) + "\n",
                       tool.is == Tool::Is::not_executable ? 0644 : 0755);
  }
};

TEST_F(Kinds, TheFirstDatabaseThatOwnsTheProgramDecides) {
  using Is = Tool::Is;
  const Tool yes{Is::exits, 0}, no{Is::exits, 1}, absent{}, dead{Is::not_executable};
  struct Case {
    std::string name;
    Tool pacman, dpkg, rpm;
    PackageKind kind;
    std::vector<std::string> asked;
  };
  const std::string exe = "/opt/corvane/corvane";
  const std::vector<Case> cases = {
      {"pacman owns it", yes, yes, yes, PackageKind::arch, {"pacman -Qqo " + exe}},
      {"dpkg owns it", no, yes, yes, PackageKind::deb, {"pacman -Qqo " + exe, "dpkg -S " + exe}},
      {"rpm owns it", absent, no, yes, PackageKind::rpm, {"dpkg -S " + exe, "rpm -qf " + exe}},
      {"nobody owns it",
       no,
       no,
       no,
       PackageKind::unsupported,
       {"pacman -Qqo " + exe, "dpkg -S " + exe, "rpm -qf " + exe}},
      {"no tools", absent, absent, absent, PackageKind::unsupported, {}},
      {"a tool that can't start says no", dead, dead, yes, PackageKind::rpm, {"rpm -qf " + exe}},
      {"exit status 2 is no",
       Tool{Is::exits, 2},
       yes,
       absent,
       PackageKind::deb,
       {"pacman -Qqo " + exe, "dpkg -S " + exe}},
  };
  for (const Case& c : cases) {
    // Without a log, `read_text` gives an empty text, which is how "no tools" ends with an empty
    // list.
    fs::remove(log);
    install("pacman", c.pacman);
    install("dpkg", c.dpkg);
    install("rpm", c.rpm);
    EXPECT_EQ(package_kind(exe), c.kind) << c.name;
    std::vector<std::string> asked;
    std::istringstream lines(test::read_text(log));
    for (std::string line; std::getline(lines, line);) asked.push_back(line);
    // Comparing the whole list checks the order and that asking stops at the first yes: when dpkg
    // owns the program, no rpm line may follow.
    EXPECT_EQ(asked, c.asked) << c.name << " (\"had input\" means standard input wasn't empty)";
  }
}

TEST_F(Kinds, TheRunningExecutableIsAsked) {
  install("dpkg", {Tool::Is::exits, 0});
  const std::optional<fs::path> exe = running_executable();
  ASSERT_TRUE(exe);
  EXPECT_EQ(*exe, fs::read_symlink("/proc/self/exe"));
  EXPECT_EQ(package_kind(), PackageKind::deb);
  // The exact text allows one question only, with no "had input" line after it; pacman comes
  // earlier in the order but isn't installed, so it leaves no trace.
  EXPECT_EQ(test::read_text(log), "dpkg -S " + exe->string() + "\n");
}

TEST(KindText, Names) {
  EXPECT_EQ(kind_text(PackageKind::arch), "arch");
  EXPECT_EQ(kind_text(PackageKind::deb), "deb");
  EXPECT_EQ(kind_text(PackageKind::rpm), "rpm");
  EXPECT_EQ(kind_text(PackageKind::unsupported), "unsupported");
}

}  // namespace
}  // namespace corvane::shell::updates
