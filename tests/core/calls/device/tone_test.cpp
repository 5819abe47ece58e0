#include "core/calls/device/tone.h"

#include <gtest/gtest.h>

#include "sound_env.h"

namespace corvane::calls::device {
namespace {

TEST(TestTone, BothNotesPlayOnTheChosenSpeakers) {
  test::SoundEnv env;
  auto headset = std::make_shared<test::Recorder>();
  auto listening = env.listen("headset", headset);
  EXPECT_EQ(play_test_tone("PulseAudio: Headset"), std::nullopt);
  // A machine too busy to keep the speakers fed breaks the sound up, and the user presses the
  // button again: so does the test, once a sound is over, until each note has come through
  // whole.
  EXPECT_TRUE(test::wait_until([&] {
    {
      std::lock_guard lock(headset->mutex);
      if (test::has_tone(headset->samples, 659.25, 0.03) &&
          test::has_tone(headset->samples, 880, 0.03))
        return true;
    }
    if (env.streams_on("headset") == 0) {
      EXPECT_EQ(play_test_tone("PulseAudio: Headset"), std::nullopt);
    }
    return false;
  })) << "the headset didn't play both notes";
  // When it's over, the tone's stream is closed.
  EXPECT_TRUE(test::wait_until([&] { return env.streams_on("headset") == 0; }));
}

// Speakers that go away while the sound plays take no more samples; the tone gives up and
// closes instead of waiting for room that never comes.
TEST(TestTone, SpeakersThatGoAwayMidSoundEndTheTone) {
  test::SoundEnv env;
  const int module = env.server().load_module(
      "module-null-sink sink_name=passing sink_properties=device.description=Passing "
      "rate=48000 channels=1 format=float32le");
  ASSERT_EQ(env.layer_clients(), 0);
  EXPECT_EQ(play_test_tone("PulseAudio: Passing"), std::nullopt);
  ASSERT_EQ(env.streams_on("passing"), 1);
  env.server().unload_module(module);
  EXPECT_TRUE(test::wait_until([&] { return env.layer_clients() == 0; }))
      << "the tone's thread still holds its stream";
}

}  // namespace
}  // namespace corvane::calls::device
