#include "core/calls/device/audio_thread.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>
#include <variant>
#include <vector>

#include "core/calls/device/preferred.h"
#include "sound_env.h"

namespace corvane::calls::device {
namespace {

using Frame = std::array<float, audio::frame_samples>;

class CallAudio : public ::testing::Test {
 protected:
  void SetUp() override { choose("PulseAudio: Monitor of Voice", "PulseAudio: Headset"); }
  void TearDown() override {
    if (io_.playback) {
      io_.playback->stop();
      EXPECT_TRUE(test::wait_until([&] { return io_.playback->stopped(); }));
    }
    choose(std::nullopt, std::nullopt);
  }

  void start() {
    auto started = start_audio();
    ASSERT_TRUE(std::holds_alternative<CallAudioIo>(started)) << std::get<std::string>(started);
    io_ = std::move(std::get<CallAudioIo>(started));
  }

  // One engine tick: a captured frame read, a frame of `hz` (0: silence) written.
  void tick(double hz) {
    Frame in{};
    io_.capture->read(in);
    captured_.insert(captured_.end(), in.begin(), in.end());
    Frame out{};
    for (float& s : out) {
      s = hz > 0 ? static_cast<float>(0.5 * std::sin(phase_)) : 0.0f;
      phase_ = std::fmod(phase_ + 2 * std::numbers::pi * hz / 48000, 2 * std::numbers::pi);
    }
    io_.playback->write(out);
  }

  // Ticks on absolute 20 ms deadlines until `done`, or for at most `ticks` ticks.
  bool run(double hz, int ticks, const std::function<bool()>& done) {
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < ticks; ++i) {
      tick(hz);
      if (done()) return true;
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
    }
    return false;
  }

  test::SoundEnv env_;
  CallAudioIo io_;
  std::vector<float> captured_;
  double phase_ = 0;
};

TEST_F(CallAudio, TheMicrophoneArrivesAsFramesAfterSilenceAndTheSpeakersPlayTheMix) {
  auto voice = env_.play_tone("voice", 440);
  auto heard = std::make_shared<test::Recorder>();
  auto listening = env_.listen("headset", heard);
  start();
  EXPECT_TRUE(io_.capture->is_live());

  Frame first{};
  io_.capture->read(first);
  EXPECT_TRUE(std::all_of(first.begin(), first.end(), [](float s) { return s == 0.0f; }))
      << "a fresh call is silent until 60 ms have been captured";

  // 3,000 ticks are a minute, far more than needed on any machine.
  EXPECT_TRUE(run(0, 3000, [&] { return test::has_tone(captured_, 440); }))
      << "the microphone's tone never came through";
  EXPECT_TRUE(run(1000, 3000, [&] {
    std::lock_guard lock(heard->mutex);
    return test::has_tone(heard->samples, 1000);
  })) << "the headset never played the mix";
}

TEST_F(CallAudio, AChangedChoiceMovesThePlaybackToTheNewSpeakers) {
  auto headset = std::make_shared<test::Recorder>();
  auto speakers = std::make_shared<test::Recorder>();
  auto l1 = env_.listen("headset", headset);
  auto l2 = env_.listen("speakers", speakers);
  start();
  ASSERT_TRUE(run(1000, 3000, [&] {
    std::lock_guard lock(headset->mutex);
    return test::has_tone(headset->samples, 1000);
  }));
  EXPECT_EQ(env_.streams_on("speakers"), 0);

  choose("PulseAudio: Monitor of Voice", "PulseAudio: Desk Speakers");
  EXPECT_TRUE(run(1000, 3000, [&] {
    std::lock_guard lock(speakers->mutex);
    return test::has_tone(speakers->samples, 1000);
  })) << "the new speakers never played";
  // The old stream is closed once the new one runs.
  EXPECT_TRUE(run(1000, 3000, [&] { return env_.streams_on("headset") == 0; }));
  EXPECT_EQ(env_.streams_on("speakers"), 1);
}

// Only the direction whose choice changed is reopened: a new microphone leaves the speakers'
// stream as it was, and the same pair sent again reopens nothing.
TEST_F(CallAudio, OnlyAChangedDirectionIsReopened) {
  start();
  ASSERT_TRUE(test::wait_until([&] { return env_.streams_on("headset") == 1; }));
  const std::vector<int> speakers = env_.sink_inputs_on("headset");
  ASSERT_EQ(env_.recordings_of("voice.monitor"), 1);

  choose("PulseAudio: Monitor of Headset", "PulseAudio: Headset");
  EXPECT_TRUE(test::wait_until([&] {
    return env_.recordings_of("headset.monitor") == 1 && env_.recordings_of("voice.monitor") == 0;
  })) << "the microphone didn't move";
  EXPECT_EQ(env_.sink_inputs_on("headset"), speakers);

  // The same pair again, then new speakers: once the speakers have moved, the thread has
  // acted on the choice since the repeat, and the microphone, chosen alike throughout, still
  // has its stream.
  const std::vector<int> microphone = env_.source_outputs_of("headset.monitor");
  choose("PulseAudio: Monitor of Headset", "PulseAudio: Headset");
  choose("PulseAudio: Monitor of Headset", "PulseAudio: Desk Speakers");
  EXPECT_TRUE(test::wait_until([&] {
    return env_.streams_on("speakers") == 1 && env_.streams_on("headset") == 0;
  })) << "the speakers didn't move";
  EXPECT_EQ(env_.source_outputs_of("headset.monitor"), microphone);
}

TEST_F(CallAudio, APreferenceForADeviceThatIsGoneOpensTheDefault) {
  choose("PulseAudio: Unplugged Mic", "PulseAudio: Unplugged Speakers");
  start();
  EXPECT_TRUE(test::wait_until([&] { return env_.streams_on("speakers") == 1; }));
}

TEST_F(CallAudio, StoppingOrDroppingBothEndsClosesTheDevices) {
  start();
  ASSERT_TRUE(test::wait_until([&] { return env_.streams_on("headset") == 1; }));
  io_.playback->stop();
  EXPECT_TRUE(test::wait_until([&] { return io_.playback->stopped(); }));
  EXPECT_TRUE(test::wait_until([&] { return env_.streams_on("headset") == 0; }));
  io_ = {};

  start();
  ASSERT_TRUE(test::wait_until([&] { return env_.streams_on("headset") == 1; }));
  // Dropping one end keeps the call's audio: the thread still follows the choice. It looks at
  // the ends at the top of each round, so it takes two moves to show a round that began after
  // the drop.
  io_.capture.reset();
  choose("PulseAudio: Monitor of Voice", "PulseAudio: Desk Speakers");
  EXPECT_TRUE(test::wait_until([&] {
    return env_.streams_on("speakers") == 1 && env_.streams_on("headset") == 0;
  })) << "the speakers didn't move";
  choose("PulseAudio: Monitor of Voice", "PulseAudio: Headset");
  EXPECT_TRUE(test::wait_until([&] {
    return env_.streams_on("headset") == 1 && env_.streams_on("speakers") == 0;
  })) << "the call's audio ended with one end dropped";
  // Dropping both ends it.
  io_.playback.reset();
  EXPECT_TRUE(test::wait_until([&] { return env_.streams_on("headset") == 0; }));
}

TEST(OpenFailure, NamesWhatWasTriedOrThatNothingWasFound) {
  EXPECT_EQ(open_failure("No microphone could be opened", {}),
            "No microphone could be opened. Tried: no audio devices were found");
  EXPECT_EQ(open_failure("No speakers could be opened", {"A: x: busy", "B: y: gone"}),
            "No speakers could be opened. Tried: A: x: busy; B: y: gone");
}

}  // namespace
}  // namespace corvane::calls::device
