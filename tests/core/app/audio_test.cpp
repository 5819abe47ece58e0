// The audio commands as the interface sends them: the device list and choice, the meter and the
// test sound on a sound server of the test's own, and the volumes and levels of a call.
#include "core/app/audio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/calls/device/call_audio_state.h"
#include "core/calls/device/preferred.h"
#include "tests/core/calls/device/sound_env.h"

namespace corvane::app {
namespace {

namespace device = calls::device;

Json value_of(std::string_view name, const Json& args) {
  const CommandResult r = audio_command(name, args);
  EXPECT_TRUE(r.ok()) << name << " " << args.dump() << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? r.value() : Json();
}

device::PeerKey key(std::uint8_t n) {
  device::PeerKey k{};
  k.fill(n);
  return k;
}

TEST(AudioCommands, OnlyTheSixNamesAreHandled) {
  for (const char* name :
       {"audio_devices", "audio_choose", "audio_test", "audio_meter", "call_volume", "call_levels"})
    EXPECT_TRUE(is_audio_command(name)) << name;
  for (const char* other : {"audio_", "audio_volume", "Audio_test", "call_view", "me", ""})
    EXPECT_FALSE(is_audio_command(other)) << other;
  EXPECT_EQ(audio_command("audio_x", Json::object()).error(), "unknown command \"audio_x\"");
}

TEST(AudioCommands, AVolumeIsKeptPerPersonWithinItsRange) {
  device::set_peer_handle(key(1), "ann.hs1.test");
  struct Case {
    Json args;
    float gain;
  };
  const std::vector<Case> cases = {
      {{{"handle", "ann.hs1.test"}, {"gain", 5}}, 2.0f},
      {{{"handle", "ann.hs1.test"}, {"gain", -1}}, 0.0f},
      {{{"handle", "ann.hs1.test"}, {"gain", 0.25}}, 0.25f},
      {{{"handle", "ann.hs1.test"}, {"gain", 1.004}}, 1.0f},
      {{{"handle", "ann.hs1.test"}, {"gain", 1.5}}, 1.5f},
      {{{"handle", "ann.hs1.test"}, {"gain", "loud"}}, 1.0f},
      {{{"handle", "ann.hs1.test"}, {"gain", 0.5}}, 0.5f},
      {{{"handle", "ann.hs1.test"}}, 1.0f},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(value_of("call_volume", c.args).is_null());
    EXPECT_FLOAT_EQ(device::gain_for(key(1)), c.gain) << c.args.dump();
  }
  for (const Json& args :
       {Json::object(), Json{{"handle", ""}}, Json{{"handle", 7}}, Json::array()})
    EXPECT_EQ(audio_command("call_volume", args).error(), "whose volume?") << args.dump();
  device::reset_call_audio();
}

TEST(AudioCommands, LevelsNameEachSpeakingPersonOnceWithTheirClosestDevice) {
  device::reset_call_audio();
  EXPECT_EQ(value_of("call_levels", Json::object()),
            Json::parse(R"({"me": false, "people": [], "latency": {}})"));

  device::set_peer_handle(key(1), "cat.hs1.test");
  device::set_peer_handle(key(2), "cat.hs1.test");
  device::set_peer_handle(key(3), "bob.hs2.test");
  const std::vector<device::PeerKey> speaking = {key(1), key(2), key(3), key(4)};
  device::publish_speaking(true, speaking);
  device::set_peer_value(key(1), 80);
  device::set_peer_value(key(2), 35);
  device::set_peer_value(key(4), 12);  // nobody known: left out
  const Json levels = Json::parse(
      R"({"me": true, "people": ["bob.hs2.test", "cat.hs1.test"], "latency": {"cat.hs1.test": 35}})");
  EXPECT_EQ(value_of("call_levels", Json::object()), levels);
  device::clear_speaking();
  EXPECT_EQ(value_of("call_levels", Json::object()),
            Json::parse(R"({"me": false, "people": [], "latency": {}})"));
  device::reset_call_audio();
}

TEST(AudioCommands, AChoiceNeedsNonEmptyTextAndReplacesBoth) {
  device::choose("x", "y");
  const std::uint64_t before = device::preferred_generation();
  EXPECT_TRUE(
      value_of("audio_choose", {{"input", "PulseAudio: Headset"}, {"output", ""}}).is_null());
  EXPECT_EQ(device::preferred(true), "PulseAudio: Headset");
  EXPECT_EQ(device::preferred(false), std::nullopt);
  value_of("audio_choose", {{"input", "PulseAudio: Headset"}, {"output", 4}});
  EXPECT_EQ(device::preferred_generation(), before + 1) << "the same pair again is no change";
  value_of("audio_choose", Json::object());
  EXPECT_EQ(device::preferred(true), std::nullopt);
  EXPECT_EQ(device::preferred_generation(), before + 2);
}

class AudioDevicesOnAServer : public ::testing::Test {
 protected:
  calls::device::test::SoundEnv env_;
};

TEST_F(AudioDevicesOnAServer, TheListTheMeterAndTheTestSound) {
  const Json listed = value_of("audio_devices", Json::object());
  ASSERT_TRUE(listed["inputs"].is_array());
  ASSERT_TRUE(listed["outputs"].is_array());
  ASSERT_FALSE(listed["outputs"].empty());
  const Json speakers = {{"id", "PulseAudio: Desk Speakers"},
                         {"name", "Desk Speakers (PulseAudio)"},
                         {"default", true}};
  EXPECT_EQ(listed["outputs"][0], speakers);
  EXPECT_EQ(listed["inputs"][0]["id"], "PulseAudio: Monitor of Desk Speakers");

  // An empty input is no preference, exactly like a missing one: the default source.
  const Json level = value_of("audio_meter", {{"input", ""}});
  EXPECT_EQ(level, Json(0.0));
  {
    // Polled meanwhile, as the settings screen does: a meter nobody asks for a second stops,
    // and a look at the server can take that long on a loaded machine.
    std::atomic<bool> seen{false};
    std::thread polls([&] {
      while (!seen) {
        value_of("audio_meter", {{"input", ""}});
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    EXPECT_TRUE(calls::device::test::wait_until(
        [&] { return env_.recordings_of("speakers.monitor") == 1; }));
    seen = true;
    polls.join();
  }

  auto heard = std::make_shared<calls::device::test::Recorder>();
  auto listening = env_.listen("headset", heard);
  EXPECT_TRUE(value_of("audio_test", {{"output", "PulseAudio: Headset"}}).is_null());
  // A machine too busy to keep the speakers fed breaks the sound up; then it is asked for
  // again once it is over, as the user would, until a note has come through whole.
  EXPECT_TRUE(calls::device::test::wait_until([&] {
    {
      std::lock_guard lock(heard->mutex);
      if (calls::device::test::has_tone(heard->samples, 880, 0.03)) return true;
    }
    if (env_.streams_on("headset") == 0) {
      EXPECT_TRUE(value_of("audio_test", {{"output", "PulseAudio: Headset"}}).is_null());
    }
    return false;
  }));
}

}  // namespace
}  // namespace corvane::app
