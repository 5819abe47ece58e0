// The update check and the installation against a release server of the test's own (a loopback
// HTTPS server with a certificate the transport is told to trust), with real packages built by
// dpkg-deb and signed by minisign, and stand-ins for pkexec and the package database.
#include "shell/updates/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/api/api.h"
#include "shell/updates/fetch.h"
#include "shell/updates/manifest.h"
#include "shell/updates/package_version.h"
#include "tests/shell/updates/tools.h"
#include "tests/support/http_stub.h"
#include "tests/support/https_stub.h"
#include "tests/support/temp_dir.h"

namespace corvane::shell::updates {
namespace {

using app::Json;
namespace fs = std::filesystem;
using test::EnvSetting;

// A pre-release, so the version order matters: 0.2.0 is newer than it and 0.1.0 is older.
constexpr const char* current = "0.1.1-rc.6";
constexpr const char* manifest_url = "https://releases.test/latest.json";
constexpr const char* package_url = "https://releases.test/corvane.deb";

// Turns a refusal into its text so that it can be compared in one line. A call that throws nothing
// gives "(no error)", which matches no expected message, and an exception of another type passes
// through and fails the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "(no error)";
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class Updates : public ::testing::Test {
 protected:
  corvane::test::TempDir dir;
  corvane::test::HttpsStub server{"releases.test"};
  fs::path bin = dir / "bin";
  fs::path tmp = dir / "tmp";
  fs::path record = dir / "pkexec";
  test::Signer signer{dir / "keys"};
  std::string key, other_key;
  // Empty until SetUp fills them, once the folders and scripts their values lead to have been
  // made.
  std::optional<EnvSetting> path, tmpdir;
  const Endpoint endpoint{manifest_url, false};

  void SetUp() override {
    // Trusts the stub's certificate and sends the test host names to loopback, so no name has to
    // resolve. The second entry leads nowhere.test to port 1, where a connection is expected to
    // fail; the check's test for an unreachable server uses it.
    api::set_transport_overrides(
        {server.ca_file().string(), {server.connect_to(), "nowhere.test:443:127.0.0.1:1"}});
    key = signer.make_key("release");
    other_key = signer.make_key("other");
    fs::create_directories(bin);
    fs::create_directories(tmp);
    fs::create_directories(record);
    // pkexec's stand-in writes down its arguments and what it found at the package's path,
    // then ends as the test asks (record/status, record/stderr).
    test::write_script(bin / "pkexec", "r='" + record.string() +
                                           "'\n"
                                           "printf '%s\\n' \"$@\" > \"$r/args\"\n"
                                           "for last; do :; done\n"
                                           "stat -c %a \"$last\" > \"$r/mode\"\n"
                                           "stat -c %a \"$(dirname \"$last\")\" > \"$r/dirmode\"\n"
                                           "[ -f \"$r/stderr\" ] && cat \"$r/stderr\" >&2\n"
                                           "[ -f \"$r/status\" ] && exit \"$(cat \"$r/status\")\"\n"
                                           "exit 0\n");
    // This copy counts as installed from a .deb.
    test::write_script(bin / "dpkg", "exit 0\n");
    path.emplace("PATH", bin.string() + ":" + std::string(std::getenv("PATH")));
    tmpdir.emplace("TMPDIR", tmp.string());
  }
  // The overrides belong to the transport and not to this object, so they would outlast the test
  // and lead the next one to a server that is gone.
  void TearDown() override { api::set_transport_overrides({}); }

  // A signed .deb at `version` served at `package_url`; answers its signature entry.
  std::string serve_package(const std::string& version) {
    // The file stays in the test's folder as corvane_<version>.deb; tests that need its bytes or
    // another signature of it open it there.
    const fs::path deb = test::build_deb(dir.path(), version);
    server.set_answer("/corvane.deb", {200, test::read_text(deb)});
    return signer.sign("release", deb);
  }
  void serve_manifest(const Json& manifest) {
    server.set_answer("/latest.json", {200, manifest.dump()});
  }
  // The deb entry is complete, while the rpm entry has a url and no signature. That is enough for
  // the check to count an rpm release as available.
  static Json manifest_for(const std::string& version, const std::string& signature) {
    return {{"version", version},
            {"notes", "fixes"},
            {"platforms",
             {{"linux-x86_64-deb", {{"url", package_url}, {"signature", signature}}},
              {"linux-x86_64-rpm", {{"url", "https://releases.test/corvane.rpm"}}}}}};
  }
  bool pkexec_ran() const { return fs::exists(record / "args"); }
  bool tmp_is_empty() const { return fs::is_empty(tmp); }
};

TEST_F(Updates, ANewerSignedReleaseIsInstalledWithApt) {
  serve_manifest(manifest_for("0.2.0", serve_package("0.2.0")));
  const Json answer = install(endpoint, current, key);
  EXPECT_EQ(answer, Json({{"installed", "0.2.0"}}));

  const std::vector<std::string> args = lines_of(test::read_text(record / "args"));
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 4),
            (std::vector<std::string>{"apt-get", "install", "-y", "--allow-downgrades"}));
  const fs::path package = args[4];
  EXPECT_EQ(package.filename(), "corvane-0.2.0-update.deb");
  // A folder of its own, made for this installation, in the temporary folder.
  EXPECT_EQ(package.parent_path().parent_path(), tmp);
  EXPECT_THAT(package.parent_path().filename().string(), testing::StartsWith("corvane-update-"));
  EXPECT_EQ(test::read_text(record / "mode"), "644\n");
  EXPECT_EQ(test::read_text(record / "dirmode"), "700\n");
  EXPECT_TRUE(tmp_is_empty()) << "the package and its folder are removed";
  // One request for the manifest and one for the package: nothing is fetched twice.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(Updates, RefusedInstallations) {
  const std::string good = serve_package("0.2.0");
  const fs::path other_data = dir / "other";
  test::write_text(other_data, "not the package");
  const fs::path deb = dir.path() / "corvane_0.2.0.deb";
  // Made with the right key but over other bytes, so the key alone doesn't make a download
  // acceptable.
  const std::string wrong_data = signer.sign("release", other_data);
  // The right bytes signed with a key that isn't the release key.
  const std::string other_signer = signer.sign("other", deb);
  // Right key and right bytes, but the third argument asks for the legacy form, which is refused
  // as well.
  const std::string legacy = signer.sign("release", deb, true);

  struct Case {
    std::string name;
    Json manifest;
    std::string error;
  };
  // A newer version with an entry of the case's choosing, so that the version check passes and the
  // entry itself is what gets refused.
  auto with_entry = [](Json entry) {
    return Json{{"version", "0.2.0"}, {"platforms", {{"linux-x86_64-deb", std::move(entry)}}}};
  };
  const std::string mismatch = "the download's signature doesn't match the release key";
  // The rows depart from a release that would install, mostly in one point. The two rows with an
  // old version carry the good signature, so their refusal comes from the version: 0.1.0 is older
  // than the running 0.1.1-rc.6, and an equal version isn't newer. A missing version or a manifest
  // that isn't an object ends the same way, as nothing newer is on offer.
  const std::vector<Case> cases = {
      {"a signature of other data", manifest_for("0.2.0", wrong_data), mismatch},
      {"a signature by another key", manifest_for("0.2.0", other_signer), mismatch},
      {"a legacy signature", manifest_for("0.2.0", legacy), mismatch},
      {"an older release", manifest_for("0.1.0", good), "you already have the newest Corvane"},
      {"the running release", manifest_for(current, good), "you already have the newest Corvane"},
      {"no version",
       Json{{"platforms", {{"linux-x86_64-deb", {{"url", package_url}, {"signature", good}}}}}},
       "you already have the newest Corvane"},
      {"not an object", Json::array({1}), "you already have the newest Corvane"},
      {"no platform of this kind",
       Json{{"version", "0.2.0"},
            {"platforms", {{"linux-x86_64-rpm", {{"url", package_url}, {"signature", good}}}}}},
       "no package for this system in the release"},
      {"platforms not an object", Json{{"version", "0.2.0"}, {"platforms", Json::array()}},
       "no package for this system in the release"},
      {"no url", with_entry({{"signature", good}}), "the release has no download address"},
      {"a url that isn't text", with_entry({{"url", 7}, {"signature", good}}),
       "the release has no download address"},
      {"an entry that isn't an object", with_entry("x"), "the release has no download address"},
      {"no signature", with_entry({{"url", package_url}}), "the release has no signature"},
      {"a signature that isn't base64", with_entry({{"url", package_url}, {"signature", "!!"}}),
       "a signature that isn't base64"},
      {"a signature that isn't text",
       with_entry({{"url", package_url}, {"signature", test::base64("\xff\xfe")}}),
       "a signature that isn't text"},
      {"a signature that isn't a signature file",
       with_entry({{"url", package_url}, {"signature", test::base64("hello")}}),
       "the signature: a signature is four lines"},
      {"a package that isn't there",
       with_entry({{"url", "https://releases.test/missing.deb"}, {"signature", good}}),
       "https://releases.test/missing.deb answered 404"},
      {"a package over plain http",
       with_entry({{"url", "http://releases.test/corvane.deb"}, {"signature", good}}),
       "updates come over https only"},
  };
  for (const Case& c : cases) {
    serve_manifest(c.manifest);
    EXPECT_EQ(error_of([&] { install(endpoint, current, key); }), c.error) << c.name;
    // The record is shared by all rows, so a single start of pkexec would show here and in each
    // row after it.
    EXPECT_FALSE(pkexec_ran()) << c.name;
    EXPECT_TRUE(tmp_is_empty()) << c.name;
  }

  server.set_answer("/latest.json", {200, "{\"version\": "});
  EXPECT_EQ(error_of([&] { install(endpoint, current, key); }), "the release manifest isn't JSON");
  // Back to a manifest that would install, so each refusal below comes from the one argument that
  // was changed.
  serve_manifest(manifest_for("0.2.0", good));
  EXPECT_EQ(error_of([&] {
              install({"http://releases.test/latest.json", false}, current, key);
            }),
            "updates come over https only");
  // A key that can't be decoded is reported in the same words as a signature that can't, so this
  // text alone doesn't tell which of the two it was.
  EXPECT_EQ(error_of([&] { install(endpoint, current, "not base64!"); }),
            "a signature that isn't base64");
  EXPECT_EQ(error_of([&] { install(endpoint, current, test::base64("hello")); }),
            "the release key: a public key is two lines");
  // The same mismatch seen from the other side: the package and its signature agree, but the key
  // given isn't the one that signed them.
  EXPECT_EQ(error_of([&] { install(endpoint, current, other_key); }), mismatch);
  EXPECT_EQ(error_of([&] { install(endpoint, current, key, PackageKind::unsupported); }),
            "this copy of Corvane wasn't installed from a package, so it can't update itself");
  EXPECT_FALSE(pkexec_ran());
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(Updates, APackageMustCarryTheReleasesVersion) {
  // An older package, validly signed when it was released, offered by a replayed manifest
  // under a newer version; and the other way round.
  for (const std::string& carried :
       {std::string("0.1.0"), std::string("0.3.0"), std::string("0.2.0-rc.1")}) {
    // The package is signed with the release key whatever version it carries, so the signature
    // passes and the comparison of versions is what refuses it. For 0.2.0 that goes for an older
    // one, a newer one and its own pre-release.
    serve_manifest(manifest_for("0.2.0", serve_package(carried)));
    EXPECT_EQ(error_of([&] { install(endpoint, current, key); }),
              "the package's version isn't the release's")
        << carried;
    EXPECT_FALSE(pkexec_ran()) << carried;
    EXPECT_TRUE(tmp_is_empty()) << carried;
  }
  // Equal by the version order counts as the same release.
  serve_manifest(manifest_for("v0.2.0+build.5", serve_package("0.2.0")));
  // The leading "v" and the build part don't count in the comparison, but the answer repeats the
  // version as the manifest wrote it.
  EXPECT_EQ(install(endpoint, current, key), Json({{"installed", "v0.2.0+build.5"}}));
}

TEST_F(Updates, WhatThePackageManagerSays) {
  serve_manifest(manifest_for("0.2.0", serve_package("0.2.0")));
  // pkexec ends with 126 when the user dismisses the password prompt, which is told apart from a
  // failure of the package manager.
  test::write_text(record / "status", "126");
  EXPECT_EQ(error_of([&] { install(endpoint, current, key); }),
            "the update was cancelled at the password prompt");
  EXPECT_TRUE(pkexec_ran());
  EXPECT_TRUE(tmp_is_empty()) << "no package file left after a dismissed prompt";

  test::write_text(record / "status", "100");
  // The blank lines and spaces at both ends must go, and the byte 0xFF, which can't occur in
  // UTF-8, must become the replacement character EF BF BD, so that the message is valid text.
  test::write_text(record / "stderr", "\n E: Sub-process dpkg returned an error \xff\n\n");
  EXPECT_EQ(error_of([&] { install(endpoint, current, key); }),
            "the package manager said: E: Sub-process dpkg returned an error \xEF\xBF\xBD");
  EXPECT_TRUE(tmp_is_empty());

  // A pkexec that can't be started.
  test::write_script(bin / "pkexec", "exit 0\n", 0644);
  // Without the execute bit the program can't be started at all, so the system's error is reported
  // instead of an exit status. The package has been downloaded by then and must still be removed.
  EXPECT_EQ(error_of([&] { install(endpoint, current, key); }),
            "couldn't run pkexec: Permission denied");
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(Updates, TheCheck) {
  // Notes of an odd shape, to show that they are handed on as they are and not forced into text.
  const Json notes = {{"lines", {"faster", {{"nested", true}}}}};
  // "sig" is no real signature: the check doesn't look at it, only the installation does.
  Json manifest = manifest_for("0.2.0", "sig");
  manifest["notes"] = notes;
  serve_manifest(manifest);
  EXPECT_EQ(check(endpoint, current), Json({{"available", true},
                                            {"current", current},
                                            {"kind", "deb"},
                                            {"notes", notes},
                                            {"version", "0.2.0"}}));
  // No package for an installation of another kind, or none at all.
  EXPECT_EQ(check(endpoint, current, PackageKind::arch)["available"], false);
  const Json unsupported = check(endpoint, current, PackageKind::unsupported);
  EXPECT_EQ(unsupported["available"], false);
  EXPECT_EQ(unsupported["kind"], "unsupported");
  EXPECT_EQ(check(endpoint, current, PackageKind::rpm)["available"], true)
      << "any value counts as an entry";

  serve_manifest(manifest_for("0.1.0", "sig"));
  EXPECT_EQ(check(endpoint, current)["available"], false);
  // A version that is a number counts as none: it is answered as empty text and nothing is
  // available. This manifest has no notes either, which gives null.
  serve_manifest({{"version", 2}, {"platforms", manifest["platforms"]}});
  const Json no_version = check(endpoint, current);
  EXPECT_EQ(no_version["available"], false);
  EXPECT_EQ(no_version["version"], "");
  EXPECT_EQ(no_version["notes"], nullptr);
  serve_manifest(Json::array({"notes"}));
  EXPECT_EQ(check(endpoint, current)["available"], false);

  server.set_answer("/latest.json", {200, "not json"});
  EXPECT_EQ(error_of([&] { check(endpoint, current); }), "the release manifest isn't JSON");
  EXPECT_EQ(error_of([&] {
              check({"https://releases.test/other.json", false}, current);
            }),
            "https://releases.test/other.json answered 404");
  // Only the start is compared, since the rest is the transport's own account of the failure.
  EXPECT_THAT(error_of([&] {
                check({"https://nowhere.test/latest.json", false}, current);
              }),
              testing::StartsWith("couldn't reach https://nowhere.test/latest.json: transport: "));
  EXPECT_EQ(error_of([&] {
              // The flag is on here, yet it lets in plain http and no other scheme.
              check({"ftp://releases.test/latest.json", true}, current);
            }),
            "updates come over https only");
}

TEST_F(Updates, TheManifestSizeLimit) {
  std::string body = manifest_for("0.2.0", "sig").dump();
  // Pads the manifest with spaces to exactly the limit. White space after the value is valid JSON,
  // so the body still parses and its size is the one thing under test.
  body.resize(manifest_limit, ' ');
  server.set_answer("/latest.json", {200, body});
  EXPECT_EQ(check(endpoint, current)["available"], true);
  // One byte over the limit is refused, although the manifest in it is the same.
  server.set_answer("/latest.json", {200, body + " "});
  EXPECT_EQ(error_of([&] { check(endpoint, current); }), "the download is too large");
  // The same rule at any limit: the package's is too big for a test to serve.
  server.set_answer("/ten", {200, "0123456789"});
  // The limit itself is allowed: ten bytes pass with a limit of 10 and fail with 9.
  EXPECT_EQ(fetch(false, "https://releases.test/ten", 10).size(), 10u);
  EXPECT_EQ(error_of([&] { fetch(false, "https://releases.test/ten", 9); }),
            "the download is too large");
}

TEST_F(Updates, PlainHttpOnlyWhenAllowed) {
  corvane::test::HttpStub plain;
  // Called for the package file and its signature; the copy it puts on the HTTPS server isn't
  // used, as the manifest's url is turned to the plain server below.
  const std::string signature = serve_package("0.2.0");
  const std::string package = test::read_text(dir.path() / "corvane_0.2.0.deb");
  Json manifest = manifest_for("0.2.0", signature);
  manifest["platforms"]["linux-x86_64-deb"]["url"] = plain.url() + "/corvane.deb";
  plain.set_handler([&](const corvane::test::StubRequest& request) {
    if (request.target == "/latest.json")
      return corvane::test::StubResponse{200, manifest.dump(), {}, {}};
    if (request.target == "/corvane.deb") return corvane::test::StubResponse{200, package, {}, {}};
    return corvane::test::StubResponse{404, "", {}, {}};
  });
  const std::string address = plain.url() + "/latest.json";
  // The same address is refused and then accepted, with nothing changed but the flag.
  EXPECT_EQ(error_of([&] { check({address, false}, current); }), "updates come over https only");
  EXPECT_EQ(check({address, true}, current)["available"], true);
  // Both downloads run over plain http here, so the flag covers the package's url as well as the
  // manifest's. The signature and the key are still needed.
  EXPECT_EQ(install({address, true}, current, key), Json({{"installed", "0.2.0"}}));
  EXPECT_TRUE(tmp_is_empty());
}

TEST(PackageFiles, Names) {
  // The version comes from the manifest and ends up in a path, so a slash becomes an underscore
  // and can't lead into another folder.
  EXPECT_EQ(package_file_name("1.0/x", PackageKind::deb), "corvane-1.0_x-update.deb");
  EXPECT_EQ(package_file_name("0.2.0", PackageKind::rpm), "corvane-0.2.0-update.rpm");
  EXPECT_EQ(package_file_name("0.2.0", PackageKind::arch), "corvane-0.2.0-update.pkg.tar.zst");
  // The length is given because the text holds a zero byte, at which a plain literal would end.
  // The four characters are a, zero, slash and b; the middle two each become an underscore, giving
  // "a__b".
  EXPECT_EQ(package_file_name(std::string_view("a\0/b", 4), PackageKind::deb),
            "corvane-a__b-update.deb");
}

TEST(PackageVersions, ArchPackageInfo) {
  struct Case {
    std::string pkginfo;
    std::optional<std::string> version;
  };
  // The part after the hyphen is the package's own release number and is dropped: 0.2.0-1 gives
  // 0.2.0. A pkgver without that part gives no version, and the spaces round the equals sign are
  // optional.
  const std::vector<Case> cases = {
      {"# Generated by makepkg\npkgname = corvane\npkgver = 0.2.0-1\narch = x86_64\n", "0.2.0"},
      {"pkgver = 0.2.0~rc.1-3\n", "0.2.0~rc.1"},
      {"pkgname = corvane\n", std::nullopt},
      {"pkgver = 0.2.0\n", std::nullopt},
      {"pkgver=1.0-2", "1.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(pkginfo_version(c.pkginfo), c.version) << c.pkginfo;

  // A real Arch package's metadata, read through bsdtar; "~" is how it writes a pre-release.
  corvane::test::TempDir dir;
  // The metadata sits at the top of the archive under this name, beside an ordinary file that must
  // not disturb the reading.
  test::write_text(dir / ".PKGINFO", "pkgname = corvane\npkgver = 0.2.0~rc.1-1\n");
  test::write_text(dir / "corvane", "program\n");
  const fs::path package = dir / "corvane.pkg.tar.zst";
  test::run_tool({"bsdtar", "--zstd", "-C", dir.path().string(), "-cf", package.string(),
                  ".PKGINFO", "corvane"});
  // The reader of the metadata keeps the "~", as the cases above show; here it has become "-", so
  // the result can be compared with a release's version.
  EXPECT_EQ(package_version(PackageKind::arch, package), "0.2.0-rc.1");
  // A package that can't be read gives no version instead of an exception.
  EXPECT_EQ(package_version(PackageKind::arch, dir / "missing"), std::nullopt);
  EXPECT_EQ(package_version(PackageKind::deb, test::build_deb(dir.path(), "0.2.0-rc.1")),
            "0.2.0-rc.1");
}

}  // namespace
}  // namespace corvane::shell::updates
