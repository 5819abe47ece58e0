// Where updates come from: the built-in settings and the environment's replacements.
#include "shell/updates/settings.h"

#include <gtest/gtest.h>

#include "crypto/minisign.h"
#include "shell/updates/signature.h"
#include "tests/shell/updates/tools.h"

namespace corvane::shell::updates {
namespace {

using test::EnvSetting;

TEST(UpdateSettings, TheFirstEndpointElseTheBuiltInOne) {
  struct Case {
    std::vector<std::string> endpoints;
    bool insecure;
    std::string address;
  };
  // Only an empty list falls back to the built-in address. A list holding one empty string gives
  // an empty address, and `insecure` is passed on whichever address is chosen.
  const std::vector<Case> cases = {
      {{}, false, default_manifest_address},
      {{"https://mirror.test/m.json", "https://second.test/"}, true, "https://mirror.test/m.json"},
      {{""}, false, ""},
  };
  for (const Case& c : cases) {
    const Endpoint e = endpoint(UpdaterSettings{c.endpoints, c.insecure});
    EXPECT_EQ(e.address, c.address);
    EXPECT_EQ(e.insecure, c.insecure);
  }
}

TEST(UpdateSettings, BuiltInValues) {
  // All three variables are removed first, so that settings in the environment of whoever runs the
  // tests can't hide the built-in values.
  EnvSetting address("CORVANE_UPDATE_ENDPOINT", std::nullopt);
  EnvSetting insecure("CORVANE_UPDATE_INSECURE", std::nullopt);
  EnvSetting key("CORVANE_UPDATE_KEY", std::nullopt);
  const Endpoint e = endpoint(configured_settings());
  EXPECT_EQ(e.address, "https://releases.corvane.chat/latest.json");
  EXPECT_FALSE(e.insecure);
  // The release key is a minisign public-key file, 152 characters of base64.
  EXPECT_EQ(release_key(), built_in_release_key);
  // 152 characters are 38 groups of four, so base64 without line breaks leaves no partial group.
  EXPECT_EQ(release_key().size(), 152u);
  EXPECT_NO_THROW(crypto::minisign::read_public_key(decode_signature(release_key())));
}

TEST(UpdateSettings, TheEnvironmentReplacesThem) {
  {
    // The inner scope puts the three variables back before the checks below, which set their own.
    EnvSetting address("CORVANE_UPDATE_ENDPOINT", "http://127.0.0.1:8080/latest.json");
    EnvSetting insecure("CORVANE_UPDATE_INSECURE", "1");
    EnvSetting key("CORVANE_UPDATE_KEY", "a key");
    const Endpoint e = endpoint(configured_settings());
    EXPECT_EQ(e.address, "http://127.0.0.1:8080/latest.json");
    EXPECT_TRUE(e.insecure);
    // The text comes back as it was set, though "a key" is no readable public key: asking for the
    // key doesn't check it.
    EXPECT_EQ(release_key(), "a key");
  }
  // Of the values tried here, "1" alone turns the setting on; words such as "true" leave it off.
  for (const char* value : {"", "true", "yes", "0"}) {
    EnvSetting insecure("CORVANE_UPDATE_INSECURE", value);
    EXPECT_FALSE(configured_settings().insecure) << value;
  }
  EnvSetting empty("CORVANE_UPDATE_ENDPOINT", "");
  EXPECT_EQ(endpoint(configured_settings()).address, "") << "present, even empty";
}

}  // namespace
}  // namespace corvane::shell::updates
