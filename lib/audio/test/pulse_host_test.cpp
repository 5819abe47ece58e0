// The PulseAudio host against a private server with null sinks: listing, default
// configurations, a tone played on a sink and heard on its monitor, and devices going away
// while streams run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

#include "audio/device.h"
#include "pulse_server.h"
#include "sound_probe.h"

namespace audio {
namespace {

using test::holds_tone;
using test::PulseServer;
using test::Recorder;
using test::ToneSource;
using test::wait_until;

// Each fixture test starts a daemon with these two sinks, opens a host on its socket, finds
// devices by id and runs streams whose callbacks count or record. The test thread polls that
// shared state with wait_until, so it is atomic or guarded by a mutex. Some tests also act on the
// server behind the host's back, unloading a sink or killing the daemon, to see how running
// streams report it. The sinks differ in rate, channels and format, so a value taken from the
// wrong one shows.
const std::vector<PulseServer::Sink> kSinks = {
    {"test_one", "Test One", "rate=48000 channels=1 format=float32le"},
    {"test_two", "Test Two", "rate=44100 channels=2 format=s16le"},
};

// The server's constructor returns only once its socket answers, so the host can be opened at
// once. The default is the second sink, which a host that merely picks the first would get wrong.
// The host is declared after the server and is therefore destroyed before it, while the daemon
// still runs.
class PulseHostTest : public ::testing::Test {
 protected:
  PulseHostTest() : server_(kSinks, "test_two") {
    host_ = Host::open(HostId::pulseaudio, HostOptions{server_.server()});
  }

  // Asks the host for a fresh list on each call, so sinks loaded during a test are found too.
  // Throws if the id isn't there.
  Device find(bool input, const std::string& id) {
    for (auto& d : host_->devices(input)) {
      if (d.id() == id) return d;
    }
    throw std::runtime_error("no device " + id);
  }

  PulseServer server_;
  std::unique_ptr<Host> host_;
};

TEST_F(PulseHostTest, ListsSinksAndTheirMonitorsWithDescriptionsAndTheDefaults) {
  EXPECT_EQ(host_->name(), "PulseAudio");
  EXPECT_EQ(host_->id(), HostId::pulseaudio);

  auto output = host_->default_device(false);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->id(), "test_two");
  EXPECT_EQ(output->description_name(), "Test Two");
  auto input = host_->default_device(true);
  ASSERT_TRUE(input);
  EXPECT_EQ(input->id(), "test_two.monitor");

  struct Case {
    bool input;
    std::string id;
    std::string description;
    StreamConfig config;
  };
  const Case cases[] = {
      {false, "test_one", "Test One", {1, 48000, SampleFormat::f32, {}}},
      {false, "test_two", "Test Two", {2, 44100, SampleFormat::i16, {}}},
      {true, "test_one.monitor", "Monitor of Test One", {1, 48000, SampleFormat::f32, {}}},
      {true, "test_two.monitor", "Monitor of Test Two", {2, 44100, SampleFormat::i16, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Device d = find(c.input, c.id);
    EXPECT_EQ(d.description_name(), c.description);
    StreamConfig config = d.default_config(c.input);
    EXPECT_EQ(config.channels, c.config.channels);
    EXPECT_EQ(config.sample_rate, c.config.sample_rate);
    EXPECT_EQ(config.format, c.config.format);
    // Both optionals must be empty: this host names neither a default buffer size nor a range.
    EXPECT_FALSE(config.buffer_frames);
    EXPECT_FALSE(d.buffer_size_range(c.input));
    // A sink can't capture and a source can't play.
    EXPECT_THROW(d.default_config(!c.input), Error);
  }
  // Sinks aren't sources and sources aren't sinks.
  for (const auto& d : host_->devices(false)) EXPECT_EQ(d.id().find(".monitor"), std::string::npos);
  // One monitor for each of the two sinks, and no other source.
  EXPECT_EQ(host_->devices(true).size(), 2u);
}

TEST_F(PulseHostTest, RefusesFormatsOutsideTheFourAndTheWrongDirection) {
  Device sink = find(false, "test_one");
  for (SampleFormat f : {SampleFormat::u8, SampleFormat::i24, SampleFormat::f64, SampleFormat::u32,
                         SampleFormat::dsd_u8}) {
    try {
      sink.open_output(
          {1, 48000, f, {}}, [](const OutputBuffer&) {}, [](const std::string&) {});
      ADD_FAILURE() << "opened " << format_name(f);
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                "sample format " + std::string(format_name(f)) + " isn't supported");
    }
  }
  // The configuration is the sink's own, so only the direction can be the reason for the refusal.
  EXPECT_THROW(
      sink.open_input(
          {1, 48000, SampleFormat::f32, {}}, [](const InputBuffer&) {}, [](const std::string&) {}),
      Error);
}

TEST_F(PulseHostTest, ToneOnASinkComesBackOnItsMonitorInEveryFormat) {
  Device sink = find(false, "test_one");
  Device monitor = find(true, "test_one.monitor");
  // Only the played format changes; the capture stays f32. A sample layout that didn't match its
  // declared format would reach the monitor as something other than the tone.
  for (SampleFormat played :
       {SampleFormat::f32, SampleFormat::i16, SampleFormat::u16, SampleFormat::i32}) {
    SCOPED_TRACE(format_name(played));
    // Declared before the streams whose callbacks refer to them, so the recorder, the tone and the
    // counter outlive both streams.
    Recorder recorder;
    ToneSource tone(1000, 48000);
    std::atomic<int> errors{0};
    auto on_error = [&](const std::string&) { ++errors; };
    auto capture = monitor.open_input(
        {1, 48000, SampleFormat::f32, {}}, [&](const InputBuffer& b) { recorder.add(b); },
        on_error);
    auto playback = sink.open_output(
        {1, 48000, played, {}}, [&](const OutputBuffer& b) { tone.fill(b); }, on_error);
    // Capture starts first, so it is already running when the tone begins.
    capture->play();
    playback->play();
    EXPECT_TRUE(wait_until([&] {
      std::lock_guard lock(recorder.mutex);
      return holds_tone(recorder.samples, 1000, 48000);
    })) << "the monitor never heard the tone";
    EXPECT_EQ(errors.load(), 0);
  }
}

TEST_F(PulseHostTest, PlaybackResumesAfterAPause) {
  Device sink = find(false, "test_one");
  std::atomic<int> calls{0};
  auto playback = sink.open_output(
      {1, 48000, SampleFormat::f32, {}}, [&](const OutputBuffer&) { ++calls; },
      [](const std::string&) {});
  // The server's prefill of a corked stream is silence from the layer, not a callback.
  EXPECT_EQ(calls.load(), 0);
  playback->play();
  ASSERT_TRUE(wait_until([&] { return calls.load() > 5; }));
  playback->pause();
  playback->play();
  // Taken after the second play: with a count of 9 here, the wait ends at 15, which the stream can
  // reach only by running again.
  int before = calls.load();
  EXPECT_TRUE(wait_until([&] { return calls.load() > before + 5; }));
}

TEST_F(PulseHostTest, AStreamWhoseDeviceGoesAwayReportsItOnce) {
  for (bool input : {false, true}) {
    SCOPED_TRACE(input ? "capture on a monitor" : "playback on a sink");
    // Loaded after the host was opened, and again under the same name in the second round, once
    // the first round has unloaded it. The index is what unloading needs.
    int module = server_.load_module(
        "module-null-sink sink_name=passing rate=48000 channels=1 format=float32le");
    Device d = find(input, input ? "passing.monitor" : "passing");
    std::atomic<int> data{0};
    std::mutex mutex;
    std::vector<std::string> errors;
    auto on_error = [&](const std::string& e) {
      std::lock_guard lock(mutex);
      errors.push_back(e);
    };
    StreamConfig config{1, 48000, SampleFormat::f32, {}};
    auto stream = input ? d.open_input(
                              config, [&](const InputBuffer&) { ++data; }, on_error)
                        : d.open_output(
                              config, [&](const OutputBuffer&) { ++data; }, on_error);
    stream->play();
    // Makes sure data is flowing, so the device goes away under a running stream and not during
    // its start.
    ASSERT_TRUE(wait_until([&] { return data.load() > 3; }));
    // Removing the sink takes its monitor along, so the same step serves the capture round.
    server_.unload_module(module);
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard lock(mutex);
      return !errors.empty();
    })) << "no error after the device went";
    EXPECT_THROW(stream->play(), Error);
    // Declared after the stream, so the lock is released before the stream is destroyed and a
    // callback waiting for the mutex can't block that.
    std::lock_guard lock(mutex);
    // Comparing the whole list checks the text and that there was just one report.
    EXPECT_EQ(errors, std::vector<std::string>{"the device is gone"});
  }
}

// A reader that fell behind (its process not run for a while) is not handed the whole of what
// it missed, to be heard that much later for the rest of the stream: what a 1.5 s stall leaves
// queued is bounded, and the stream goes on from the present.
TEST_F(PulseHostTest, ACaptureStalledForAWhileLosesWhatItMissedInsteadOfLagging) {
  Device monitor = find(true, "test_one.monitor");
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  std::uint64_t delivered = 0;
  std::optional<Clock::time_point> first;
  bool stall = false, stalled = false;
  auto capture = monitor.open_input(
      {1, 48000, SampleFormat::f32, {}},
      [&](const InputBuffer& b) {
        // A unique_lock, because it must be let go before the sleep: otherwise the test thread
        // would hang on the mutex for the length of the stall.
        std::unique_lock lock(mutex);
        if (!first) first = Clock::now();
        // Mono f32, so bytes over 4 are samples: 1920 bytes make 480 samples, or 10 ms.
        delivered += b.bytes.size() / sizeof(float);
        if (stall && !stalled) {
          stalled = true;
          lock.unlock();
          std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        }
      },
      [](const std::string&) {});
  capture->play();
  // Time since the first buffer minus the audio delivered: 5 s elapsed with 192000 samples gives 5
  // - 4 = 1 s behind. It needs first to be set, which the wait for delivered samples below
  // ensures.
  auto seconds_behind = [&] {
    std::lock_guard lock(mutex);
    const double elapsed = std::chrono::duration<double>(Clock::now() - *first).count();
    return elapsed - static_cast<double>(delivered) / 48000.0;
  };
  // More than a second of audio first, so the stall hits a stream that is well under way.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mutex);
    return delivered > 48000;
  }));
  {
    std::lock_guard lock(mutex);
    stall = true;
  }
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mutex);
    return stalled;
  }));
  // Covers the 1.5 s stall and leaves about a second to hand over what was queued. A stream that
  // kept everything would have caught up by then and be close to 0 s behind.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // Samples count time: a stream that lost what it missed has delivered about a second fewer
  // than the time since it started.
  EXPECT_GT(seconds_behind(), 0.75);
}

TEST_F(PulseHostTest, StreamsHearOfAServerThatDies) {
  Device sink = find(false, "test_one");
  std::atomic<int> data{0};
  std::atomic<int> errors{0};
  auto playback = sink.open_output(
      {1, 48000, SampleFormat::f32, {}}, [&](const OutputBuffer&) { ++data; },
      [&](const std::string&) { ++errors; });
  playback->play();
  ASSERT_TRUE(wait_until([&] { return data.load() > 3; }));
  // Kills the daemon with SIGKILL, so it gets no chance to close its streams in order; the client
  // has only the lost connection to go by.
  server_.stop();
  EXPECT_TRUE(wait_until([&] { return errors.load() > 0; }));
  EXPECT_EQ(errors.load(), 1);
  // A dead connection has to surface as an error and not as an empty list of devices.
  EXPECT_THROW(host_->devices(false), Error);
  // The stream and the host go away cleanly after the connection died.
  playback.reset();
  host_.reset();
}

TEST_F(PulseHostTest, TheSocketIsLocatedFromTheEnvironmentWithoutConnecting) {
  struct Case {
    const char* what;
    std::string server, runtime, xdg;
    bool located;
  };
  const std::string empty_dir = server_.dir() + "/nothing";
  std::filesystem::create_directory(empty_dir);
  std::filesystem::create_directory(server_.dir() + "/xdg");
  // Makes xdg/pulse/native lead to the running server's socket, as the server itself puts it
  // straight into its own folder.
  std::filesystem::create_symlink(server_.dir(), server_.dir() + "/xdg/pulse");
  const Case cases[] = {
      {"nothing set", "", "", "", false},
      {"PULSE_SERVER", server_.server(), "", "", true},
      {"PULSE_RUNTIME_PATH with the socket", "", server_.dir(), "", true},
      {"PULSE_RUNTIME_PATH without it", "", empty_dir, "", false},
      {"XDG_RUNTIME_DIR/pulse with the socket", "", "", server_.dir() + "/xdg", true},
      {"XDG_RUNTIME_DIR without it", "", "", empty_dir, false},
  };
  // Each round sets or clears all three variables, so no case inherits a value from the one
  // before.
  for (const auto& c : cases) {
    auto put = [](const char* name, const std::string& v) {
      // An empty string in a case means the variable is absent, which is not the same as being set
      // to nothing.
      if (v.empty()) {
        unsetenv(name);
      } else {
        setenv(name, v.c_str(), 1);
      }
    };
    put("PULSE_SERVER", c.server);
    put("PULSE_RUNTIME_PATH", c.runtime);
    put("XDG_RUNTIME_DIR", c.xdg);
    EXPECT_EQ(pulse_server_located(), c.located) << c.what;
  }
  // The environment belongs to the whole process, and these values name folders that are deleted
  // with the server.
  unsetenv("PULSE_SERVER");
  unsetenv("PULSE_RUNTIME_PATH");
  unsetenv("XDG_RUNTIME_DIR");
}

// Uses no fixture, so no daemon is started. The socket path doesn't exist, and open must throw
// instead of giving a host that can't work.
TEST(PulseHostConnect, ANonAnsweringServerMeansNoHost) {
  EXPECT_THROW(Host::open(HostId::pulseaudio, HostOptions{"unix:/nonexistent/audio/native"}),
               Error);
}

}  // namespace
}  // namespace audio
