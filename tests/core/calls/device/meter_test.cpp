#include "core/calls/device/meter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <variant>

#include "sound_env.h"

namespace corvane::calls::device {
namespace {

constexpr const char* voice = "PulseAudio: Monitor of Voice";
constexpr const char* headset = "PulseAudio: Monitor of Headset";

float poll(const std::optional<AudioDeviceId>& input) {
  auto level = meter_level(input);
  if (auto* e = std::get_if<std::string>(&level)) ADD_FAILURE() << *e;
  return std::holds_alternative<float>(level) ? std::get<float>(level) : -1.0f;
}

// Polls the meter from a thread of its own, as the settings screen does while it is open, so
// that a look at the server, however long it takes on a loaded machine, never leaves the meter
// unpolled for the second after which it stops.
class Polling {
 public:
  explicit Polling(const char* input)
      : input_(input), thread_([this] {
          while (!stop_) {
            const float level = poll(input_.load());
            if (first_shown_ == 0.0f) first_shown_ = level;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ~Polling() {
    stop_ = true;
    thread_.join();
  }
  Polling(const Polling&) = delete;
  Polling& operator=(const Polling&) = delete;

  // The polls from now on are for `input`.
  void ask_for(const char* input) { input_ = input; }
  // The first level other than 0 that a poll answered; 0 while there is none.
  float first_shown() const { return first_shown_; }

 private:
  std::atomic<const char*> input_;
  std::atomic<float> first_shown_{0.0f};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(MeterValue, DecibelsFromMinusSixtyToZeroSpanTheMeter) {
  struct Case {
    float mean_square;
    float value;
  };
  const Case cases[] = {{0.0f, 0.0f}, {1e-6f, 0.0f}, {1e-3f, 0.5f},
                        {1.0f, 1.0f}, {4.0f, 1.0f},  {NAN, 0.0f}};
  for (const auto& c : cases)
    EXPECT_NEAR(meter_value(c.mean_square), c.value, 1e-4) << c.mean_square;
}

class Meter : public ::testing::Test {
 protected:
  // The meter outlives the last poll by a second; the server goes only once it has closed its
  // microphone, so that no stream fails under it and no meter is left for the next test.
  void TearDown() override {
    EXPECT_TRUE(test::wait_until([&] {
      return env_.recordings_of("voice.monitor") == 0 && env_.recordings_of("headset.monitor") == 0;
    })) << "the meter never closed its microphone";
  }

  test::SoundEnv env_;
};

TEST_F(Meter, SpeechShowsItsLevelAndASteadySoundFromTheStartShowsNothing) {
  // Someone speaks in bursts at -30 dB with silence between: each burst stands far above the
  // floor the silence sets, so it is speech, shown as (-30 + 60) / 60.
  auto amplitude = std::make_shared<std::atomic<float>>(0.0f);
  auto tone = env_.play_tone("voice", 300, amplitude);
  std::atomic<bool> speaking{true};
  std::thread bursts([&] {
    for (bool on = false; speaking; on = !on) {
      amplitude->store(on ? std::sqrt(2e-3f) : 0.0f);
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
  });
  EXPECT_EQ(poll(voice), 0.0f);
  float highest = 0;
  EXPECT_TRUE(test::wait_until([&] {
    const float level = poll(voice);
    highest = std::max(highest, level);
    return level > 0.45f && level < 0.55f;
  })) << "the meter never showed the speech; highest "
      << highest;
  speaking = false;
  bursts.join();
  EXPECT_LT(highest, 0.55f);

  // A sound already there when the meter starts is its floor: not speech. The server plays
  // it at -30 dB, and the meter starts only once the sound is heard at that level.
  auto heard = std::make_shared<test::Recorder>();
  auto listening = env_.listen("headset", heard);
  env_.server_tone("headset", 300, std::sqrt(2e-3) / 0.5);
  ASSERT_TRUE(test::wait_until([&] {
    const double rms = test::recent_rms(*heard, 4800);
    return rms > 0.025 && rms < 0.04;
  })) << "the steady sound never reached the headset";
  EXPECT_EQ(poll(headset), 0.0f);
  Polling polls(headset);
  // Once a second of the steady sound has gone through the server (counted in what the
  // listener hears, not on the clock), speech comes over it at -9 dB. The meter takes its
  // frames in order, so the first level it shows is the speech's, some 0.85; had it taken the
  // steady sound for speech, it would have shown 0.5 for a while before.
  std::size_t start = 0;
  {
    std::lock_guard lock(heard->mutex);
    start = heard->samples.size();
  }
  EXPECT_TRUE(test::wait_until([&] {
    std::lock_guard lock(heard->mutex);
    return heard->samples.size() >= start + 48000;
  }));
  env_.server_tone("headset", 1000);
  EXPECT_TRUE(test::wait_until([&] { return polls.first_shown() != 0.0f; }))
      << "the meter never showed the speech over the steady sound";
  EXPECT_GT(polls.first_shown(), 0.7f) << "the steady sound showed as speech";
}

TEST_F(Meter, AnUnpolledMeterStopsAndAnotherInputReplacesIt) {
  EXPECT_EQ(poll(voice), 0.0f);
  {
    Polling polls(voice);
    ASSERT_TRUE(test::wait_until([&] { return env_.recordings_of("voice.monitor") == 1; }));
  }
  // Nobody asks for a second: the meter closes its microphone by itself.
  EXPECT_TRUE(test::wait_until([&] { return env_.recordings_of("voice.monitor") == 0; }));
  EXPECT_EQ(poll(voice), 0.0f);
  Polling polls(voice);
  ASSERT_TRUE(test::wait_until([&] { return env_.recordings_of("voice.monitor") == 1; }));

  // Asked for another microphone while it runs, the meter moves there.
  polls.ask_for(headset);
  EXPECT_TRUE(test::wait_until([&] {
    return env_.recordings_of("voice.monitor") == 0 && env_.recordings_of("headset.monitor") == 1;
  }));
  EXPECT_EQ(polls.first_shown(), 0.0f) << "silence showed a level";
}

}  // namespace
}  // namespace corvane::calls::device
