// The ALSA host on PCMs that never touch the machine's sound: "null" (discards playback,
// captures silence) and the file plugin (writes what is played to a file of the test's).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "audio/device.h"
#include "backend.h"
#include "pulse_server.h"

namespace audio {
namespace {

using test::wait_until;

// Drives the ALSA host the way a program would: find a device by id or build one from a PCM
// string, open a stream with a data and an error callback, play it, poll what the callbacks left
// behind, then drop the stream and judge the result. The suite's setup redirects the configuration
// folders before the first fixture opens its host, and each test gets a host of its own. State
// shared with callbacks is atomic or under a mutex, because they can run while the test thread is
// waiting.
class AlsaHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Keep the user's own ALSA configuration out: only the system's definitions count.
    char pattern[] = "/tmp/audio-alsa-XXXXXX";
    // mkdtemp fills in the X's in place, so the pattern has to be a writable array and not a
    // literal.
    ASSERT_TRUE(mkdtemp(pattern));
    dir_ = pattern;
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Gives a copy, so the device outlives the list it was found in. A missing id throws, which
  // fails the test with the id in the message.
  static Device find(const Host& host, bool input, const std::string& id) {
    for (auto& d : host.devices(input)) {
      if (d.id() == id) return d;
    }
    throw std::runtime_error("no device " + id);
  }

  static inline std::string dir_;
  // Runs for each test's fixture object, after SetUpTestSuite, so the host is opened with the
  // redirected environment already in place.
  std::unique_ptr<Host> host_ = Host::open(HostId::alsa);
};

TEST_F(AlsaHostTest, TheDefaultPcmLeadsAndTheHintsFollow) {
  EXPECT_EQ(host_->name(), "ALSA");
  EXPECT_EQ(Host::open_default()->name(), "ALSA");
  for (bool input : {false, true}) {
    SCOPED_TRACE(input ? "capture" : "playback");
    auto d = host_->default_device(input);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->id(), "default");
    EXPECT_EQ(d->description_name(), "Default Audio Device");
    Device null = find(*host_, input, "null");
    ASSERT_TRUE(null.description_name());
    // An ALSA hint's description can span several lines; the host has to keep the text but give it
    // without a line break.
    EXPECT_NE(null.description_name()->find("Discard all samples"), std::string::npos);
    EXPECT_EQ(null.description_name()->find('\n'), std::string::npos);
  }
}

TEST_F(AlsaHostTest, NullPcmReportsAStreamableDefaultAndABufferRange) {
  Device null = find(*host_, false, "null");
  for (bool input : {false, true}) {
    StreamConfig config = null.default_config(input);
    EXPECT_EQ(config.channels, 2);
    EXPECT_EQ(config.sample_rate, 48000u);
    EXPECT_TRUE(format_supported(config.format)) << format_name(config.format);
    auto range = null.buffer_size_range(input);
    ASSERT_TRUE(range);
    EXPECT_LE(range->min, range->max);
    // 480 frames are 10 ms at 48000 Hz, so a buffer that short must not fall below the device's
    // minimum.
    EXPECT_LE(range->min, 480u);
  }
}

TEST_F(AlsaHostTest, RefusesUnknownPcmsAndFormatsOutsideTheFour) {
  // Making a device for an unknown PCM succeeds; the failure shows on use. The range query answers
  // with an empty optional, while the other two calls throw.
  Device missing(detail::make_alsa_device("no_such_pcm_anywhere", std::nullopt));
  EXPECT_THROW(missing.default_config(false), Error);
  EXPECT_FALSE(missing.buffer_size_range(false));
  EXPECT_THROW(
      missing.open_output(
          {2, 48000, SampleFormat::i16, {}}, [](const OutputBuffer&) {}, [](const std::string&) {}),
      Error);

  Device null = find(*host_, false, "null");
  for (SampleFormat f : {SampleFormat::u8, SampleFormat::i24, SampleFormat::f64, SampleFormat::i64,
                         SampleFormat::dsd_u32}) {
    try {
      null.open_output(
          {2, 48000, f, {}}, [](const OutputBuffer&) {}, [](const std::string&) {});
      // Doesn't leave the loop, so the remaining formats are still tried after one was wrongly
      // accepted.
      ADD_FAILURE() << "opened " << format_name(f);
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                "sample format " + std::string(format_name(f)) + " isn't supported");
    }
  }
}

// Runs a stream on "null" until its callback has run often enough, for every format.
TEST_F(AlsaHostTest, NullStreamsCallBackWithWholeFramesInTheirFormat) {
  Device null = find(*host_, false, "null");
  for (bool input : {false, true}) {
    for (SampleFormat format :
         {SampleFormat::i16, SampleFormat::i32, SampleFormat::u16, SampleFormat::f32}) {
      SCOPED_TRACE(std::string(input ? "capture " : "playback ") +
                   std::string(format_name(format)));
      const StreamConfig config{2, 48000, format, {}};
      // Bytes in one stereo frame: 4 for the 16-bit formats, 8 for i32 and f32.
      const std::size_t frame = 2 * sample_bytes(format);
      std::atomic<int> calls{0};
      std::atomic<int> bad{0};
      // Only counts what is wrong; the test thread asserts on the total once the stream is gone.
      auto check = [&](std::span<const std::byte> bytes, bool typed) {
        if (bytes.empty() || bytes.size() % frame != 0 || !typed) ++bad;
        ++calls;
      };
      auto on_error = [&](const std::string&) { ++bad; };
      // Exactly the accessor of the buffer's format sees every sample.
      auto typed_view_covers = [&](const InputBuffer& b) {
        const std::size_t n = b.bytes.size() / sample_bytes(format);
        // The sum matches only if the other accessors come back empty. For 960 bytes of i16, n is
        // 480; were the i32 view to give its 240 as well, the sum would be 720 and the buffer
        // counted as bad.
        std::size_t seen = b.samples<std::int16_t>().size() + b.samples<std::int32_t>().size() +
                           b.samples<std::uint16_t>().size() + b.samples<float>().size();
        return b.format == format && seen == n;
      };
      std::unique_ptr<Stream> stream;
      if (input) {
        stream = null.open_input(
            config, [&](const InputBuffer& b) { check(b.bytes, typed_view_covers(b)); }, on_error);
      } else {
        stream = null.open_output(
            config, [&](const OutputBuffer& b) { check(b.bytes, b.format == format); }, on_error);
      }
      EXPECT_EQ(calls.load(), 0) << "called before play";
      stream->play();
      EXPECT_TRUE(wait_until([&] { return calls.load() >= 20; }));
      stream->pause();
      stream->play();
      // Read after the second play, so the 20 further calls have to come from the resumed stream.
      int before = calls.load();
      EXPECT_TRUE(wait_until([&] { return calls.load() >= before + 20; }));
      stream.reset();
      EXPECT_EQ(bad.load(), 0);
    }
  }
}

TEST_F(AlsaHostTest, TheFilePluginWritesWhatWasPlayed) {
  const std::string path = dir_ + "/played.raw";
  Device file(detail::make_alsa_device("file:FILE=" + path + ",FORMAT=raw", std::nullopt));
  // A counter in both channels, so a lost, doubled or shuffled buffer shows in the file.
  std::mutex mutex;
  std::vector<std::int16_t> played;
  std::int16_t next = 0;
  std::atomic<int> calls{0};
  std::atomic<int> errors{0};
  auto stream = file.open_output(
      {2, 48000, SampleFormat::i16, {}},
      [&](const OutputBuffer& b) {
        auto s = b.samples<std::int16_t>();
        std::lock_guard lock(mutex);
        // Writes 0, 0, 1, 1, 2, 2 and so on, carrying on across buffers. The counter may wrap from
        // 32767 to -32768 without harm, as the same values are recorded for the comparison.
        for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
          s[i] = s[i + 1] = next++;
          played.push_back(s[i]);
          played.push_back(s[i]);
        }
        ++calls;
      },
      [&](const std::string&) { ++errors; });
  stream->play();
  ASSERT_TRUE(wait_until([&] { return calls.load() >= 50; }));
  stream.reset();  // closing the PCM flushes the file
  EXPECT_EQ(errors.load(), 0);

  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size() % 4, 0u);
  std::vector<std::int16_t> written(bytes.size() / 2);
  std::memcpy(written.data(), bytes.data(), bytes.size());
  std::lock_guard lock(mutex);
  // At least the 49 buffers before the last went out whole; what was written is what was
  // played, in order.
  EXPECT_GE(written.size(), 49u * 480 * 2);
  // Fatal on failure, because the comparison below reads as many elements of played as written
  // holds. Played may be longer: a buffer can be filled and never reach the file.
  ASSERT_LE(written.size(), played.size());
  EXPECT_TRUE(std::equal(written.begin(), written.end(), played.begin()));
}

TEST_F(AlsaHostTest, AStreamWhoseDeviceFailsReportsItOnceAndStops) {
  // The file plugin over a file that can't take a byte fails its first real write.
  Device full(detail::make_alsa_device("file:FILE=/dev/full,FORMAT=raw", std::nullopt));
  std::mutex mutex;
  std::vector<std::string> errors;
  auto stream = full.open_output(
      {2, 48000, SampleFormat::i16, {}}, [](const OutputBuffer&) {},
      [&](const std::string& e) {
        std::lock_guard lock(mutex);
        errors.push_back(e);
      });
  stream->play();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mutex);
    return !errors.empty();
  }));
  EXPECT_THROW(stream->play(), Error);
  stream.reset();
  std::lock_guard lock(mutex);
  // Checked after the reset, so a second report made while closing would count too.
  ASSERT_EQ(errors.size(), 1u);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test; the reason after it is left open.
  EXPECT_EQ(errors[0].rfind("the device failed: ", 0), 0u) << errors[0];
}

}  // namespace
}  // namespace audio
