/*
 * Checks host ordering, device naming, buffer size clamping, the search for a stream that opens,
 * and the stored device preference. The first half feeds hand-made hosts and fake devices to the
 * helpers, so each expected result can be worked out on paper. The fixture tests at the end go
 * through list_devices and open_stream against the sound setup of test::SoundEnv, with its server
 * reachable or hidden. An entry's id, such as "PulseAudio: Headset", ties the parts together:
 * listing produces it, a preference stores it, and opening a stream matches devices against it.
 */
#include "core/calls/device/devices.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/calls/device/fifo.h"
#include "core/calls/device/preferred.h"
#include "sound_env.h"

namespace corvane::calls::device {
namespace {

using ::audio::BufferSizeRange;
using ::audio::HostId;
using ::audio::SampleFormat;
using ::audio::StreamConfig;
using detail::ListedHost;
using detail::StreamCandidate;

// The order is a strict "goes before": two leading hosts, or two equal names, give false in either
// direction, which is what a stable sort needs to leave them as they were. Case doesn't matter, as
// "pipewire" and "PULSEAUDIO" show.
TEST(Hosts, PulseAudioAndPipeWireLeadAndTheSortIsStable) {
  struct Case {
    const char* a;
    const char* b;
    bool before;
  };
  const Case cases[] = {
      {"PulseAudio", "ALSA", true},      {"pipewire", "ALSA", true}, {"ALSA", "PulseAudio", false},
      {"PulseAudio", "PipeWire", false}, {"ALSA", "ALSA", false},    {"PULSEAUDIO", "Jack", true},
  };
  for (const auto& c : cases) EXPECT_EQ(host_order(c.a, c.b), c.before) << c.a << " " << c.b;

  std::vector<HostId> ids = {HostId::alsa, HostId::pulseaudio};
  sort_hosts(ids);
  EXPECT_EQ(ids, (std::vector<HostId>{HostId::pulseaudio, HostId::alsa}));
  // Sorting an already sorted list must change nothing.
  sort_hosts(ids);
  EXPECT_EQ(ids, (std::vector<HostId>{HostId::pulseaudio, HostId::alsa}));
}

TEST(DeviceList, LabelsCarryTheHostOnlyWhenThereAreTwo) {
  // The second field is the default device's raw id, here sink_b, so Headset gets the mark. sink_a
  // and sink_c share a name and would both become "PulseAudio: Speakers", so only one entry is
  // expected for them.
  const ListedHost pulse{"PulseAudio",
                         "sink_b",
                         {{"sink_b", "Headset"}, {"sink_a", "Speakers"}, {"sink_c", "Speakers"}}};
  const ListedHost alsa{
      "ALSA", "default", {{"default", "Default Audio Device"}, {"null", "Discard all samples"}}};
  struct Case {
    const char* what;
    std::vector<ListedHost> hosts;
    std::vector<DeviceEntry> entries;
  };
  // The default mark belongs to the first host alone. ALSA's own default is marked when ALSA is
  // the only host, but not behind PulseAudio, even when PulseAudio has no default to offer.
  const Case cases[] = {
      {"ALSA alone",
       {alsa},
       {{"ALSA: Default Audio Device", "Default Audio Device", true},
        {"ALSA: Discard all samples", "Discard all samples", false}}},
      {"PulseAudio first: a second same-named device is listed once, only its default is one",
       {pulse, alsa},
       {{"PulseAudio: Headset", "Headset (PulseAudio)", true},
        {"PulseAudio: Speakers", "Speakers (PulseAudio)", false},
        {"ALSA: Default Audio Device", "Default Audio Device (ALSA)", false},
        {"ALSA: Discard all samples", "Discard all samples (ALSA)", false}}},
      {"a first host without a default marks nothing",
       {ListedHost{"PulseAudio", std::nullopt, {{"x", "X"}}}, alsa},
       {{"PulseAudio: X", "X (PulseAudio)", false},
        {"ALSA: Default Audio Device", "Default Audio Device (ALSA)", false},
        {"ALSA: Discard all samples", "Discard all samples (ALSA)", false}}},
      {"no hosts", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::entries_of(c.hosts), c.entries) << c.what;
}

TEST(BufferFrames, Clamps) {
  // Arguments are the wanted size, the minimum and the maximum: 441 already fits, 480 rises to the
  // minimum 512, and 9000 falls to the maximum 4096.
  EXPECT_EQ(buffer_frames(441, 64, 4096), 441u);
  EXPECT_EQ(buffer_frames(480, 512, 4096), 512u);
  EXPECT_EQ(buffer_frames(9000, 64, 4096), 4096u);
}

// A device of the stream search that records what it was asked to open with.
struct FakeDevice {
  std::string id;
  StreamConfig config{1, 48000, SampleFormat::f32, {}};
  std::optional<BufferSizeRange> range;
  bool config_fails = false;
  // Counts the starts of one candidate, from 1. With 2 the first start is refused and the second
  // opens; 0 never matches because the counter is raised before it is compared.
  int opens_on_attempt = 1;  // 0: never
  // Copies of a device share this log, so what a candidate's callbacks write is visible to the
  // test.
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();

  StreamCandidate candidate() const {
    StreamCandidate c;
    c.id = id;
    // The callbacks hold their own copy of the device, so a candidate stays usable after the
    // FakeDevice it came from is gone.
    auto self = *this;
    c.default_config = [self] {
      if (self.config_fails) throw ::audio::Error("the device is busy");
      return self.config;
    };
    c.buffer_size_range = [self] { return self.range; };
    // Kept on the heap because the start lambda is not mutable; copies of the callback also go on
    // counting together.
    auto attempts = std::make_shared<int>(0);
    c.start = [self, attempts](const StreamConfig& config) -> StreamPtr {
      // Logged before the refusal below, so the log lists failed starts as well as the one that
      // opened.
      self.log->push_back(
          self.id + " " +
          (config.buffer_frames ? std::to_string(*config.buffer_frames) : std::string("default")));
      if (++*attempts != self.opens_on_attempt) throw ::audio::Error("refused");
      return std::make_unique<OpenStream>();
    };
    return c;
  }
};

TEST(StreamSearch, ThePreferredDeviceLeadsAndEachGetsItsConfigurations) {
  auto log = std::make_shared<std::vector<std::string>>();
  struct Case {
    const char* what;
    std::vector<FakeDevice> devices;
    std::optional<std::string> preferred;
    bool opened;
    std::vector<std::string> attempts;
    std::vector<std::string> tried;
  };
  auto dev = [&](std::string id, std::uint32_t rate, std::optional<BufferSizeRange> range,
                 int opens_on, SampleFormat format = SampleFormat::f32, bool config_fails = false) {
    FakeDevice d;
    d.id = std::move(id);
    d.config = {2, rate, format, {}};
    d.range = range;
    d.opens_on_attempt = opens_on;
    d.config_fails = config_fails;
    d.log = log;
    return d;
  };
  // The fixed size is 10 ms of the device's own rate, clamped to its range: 44100 / 100 = 441 fits
  // 64 to 4096, while 48000 / 100 = 480 becomes 512 under a minimum of 512. In the all-failing
  // case the busy and u8 devices never reach start, so they appear in tried but not in attempts,
  // and the refusing device gives one line for its two starts.
  const std::vector<Case> cases = {
      {"44.1 kHz with a range: 441 frames first, then the default size",
       {dev("A: a", 44100, BufferSizeRange{64, 4096}, 2)},
       std::nullopt,
       true,
       {"A: a 441", "A: a default"},
       {}},
      {"a minimum above 10 ms is what the fixed size becomes",
       {dev("A: a", 48000, BufferSizeRange{512, 4096}, 1)},
       std::nullopt,
       true,
       {"A: a 512"},
       {}},
      {"no range: the default size only; the preferred device goes first",
       {dev("A: a", 48000, std::nullopt, 1), dev("A: b", 48000, std::nullopt, 1)},
       "A: b",
       true,
       {"A: b default"},
       {}},
      {"a preference that matches nothing changes nothing",
       {dev("A: a", 48000, std::nullopt, 1), dev("A: b", 48000, std::nullopt, 1)},
       "A: gone",
       true,
       {"A: a default"},
       {}},
      {"an inverted range isn't clamped into",
       {dev("A: a", 48000, BufferSizeRange{4096, 64}, 1)},
       std::nullopt,
       true,
       {"A: a default"},
       {}},
      {"every failure is one line, in order, with the last error",
       {dev("A: busy", 48000, std::nullopt, 1, SampleFormat::f32, true),
        dev("A: eight", 48000, std::nullopt, 1, SampleFormat::u8),
        dev("A: refuses", 48000, BufferSizeRange{64, 4096}, 0)},
       std::nullopt,
       false,
       {"A: refuses 480", "A: refuses default"},
       {"A: busy: the device is busy", "A: eight: sample format u8 isn't supported",
        "A: refuses: refused"}},
      {"two devices of one name are both tried",
       {dev("A: twin", 48000, std::nullopt, 0), dev("A: twin", 48000, std::nullopt, 1)},
       "A: twin",
       true,
       {"A: twin default", "A: twin default"},
       {"A: twin: refused"}},
  };
  for (const auto& c : cases) {
    // All the fake devices write to this one log, so it must be emptied before each case.
    log->clear();
    std::vector<StreamCandidate> candidates;
    for (const auto& d : c.devices) candidates.push_back(d.candidate());
    std::vector<std::string> tried;
    // The failure list is filled on success too: the twin case opens its second device and still
    // reports the first.
    StreamPtr stream = detail::open_first(candidates, c.preferred, tried);
    EXPECT_EQ(stream != nullptr, c.opened) << c.what;
    EXPECT_EQ(*log, c.attempts) << c.what;
    EXPECT_EQ(tried, c.tried) << c.what;
  }
}

TEST(Choose, TheCounterMovesOnlyForAChange) {
  // The preference outlives a single test, so this starts from no choice and compares the counter
  // with its value here, not with zero.
  choose(std::nullopt, std::nullopt);
  const std::uint64_t start = preferred_generation();
  choose("PulseAudio: Headset", std::nullopt);
  EXPECT_EQ(preferred_generation(), start + 1);
  choose("PulseAudio: Headset", std::nullopt);
  EXPECT_EQ(preferred_generation(), start + 1);
  EXPECT_EQ(preferred(true), "PulseAudio: Headset");
  EXPECT_EQ(preferred(false), std::nullopt);
  // Both directions change in this one call, yet the counter moves by one: it counts changed
  // choices, not changed fields.
  choose(std::nullopt, "ALSA: Default Audio Device");
  EXPECT_EQ(preferred_generation(), start + 2);
  EXPECT_EQ(preferred(true), std::nullopt);
  EXPECT_EQ(preferred(false), "ALSA: Default Audio Device");
  // Leaves no preference behind for tests that run later in the same process.
  choose(std::nullopt, std::nullopt);
}

// GoogleTest builds a new fixture for each test, so each one gets its own SoundEnv.
class RealDevices : public ::testing::Test {
 protected:
  test::SoundEnv env_;
};

TEST_F(RealDevices, PulseAudioLeadsAndEveryLabelNamesItsHost) {
  const std::vector<DeviceEntry> outputs = list_devices(false);
  ASSERT_GE(outputs.size(), 3u);
  EXPECT_EQ(outputs[0],
            (DeviceEntry{"PulseAudio: Desk Speakers", "Desk Speakers (PulseAudio)", true}));
  // Compares whole entries, so a wrong label or default mark fails as well as a missing id.
  auto has = [](const std::vector<DeviceEntry>& list, const DeviceEntry& e) {
    return std::find(list.begin(), list.end(), e) != list.end();
  };
  EXPECT_TRUE(has(outputs, {"PulseAudio: Headset", "Headset (PulseAudio)", false}));
  EXPECT_TRUE(has(outputs, {"ALSA: Default Audio Device", "Default Audio Device (ALSA)", false}));
  // ALSA's default device is in this list too, but must not carry a second mark.
  EXPECT_EQ(std::count_if(outputs.begin(), outputs.end(), [](auto& e) { return e.is_default; }), 1);

  const std::vector<DeviceEntry> inputs = list_devices(true);
  ASSERT_FALSE(inputs.empty());
  EXPECT_EQ(inputs[0].id, "PulseAudio: Monitor of Desk Speakers");
  EXPECT_TRUE(inputs[0].is_default);
  EXPECT_TRUE(
      has(inputs, {"PulseAudio: Monitor of Voice", "Monitor of Voice (PulseAudio)", false}));
}

TEST_F(RealDevices, WithoutAServerOnlyAlsaIsListedWithBareNames) {
  env_.hide_server();
  for (bool input : {true, false}) {
    const std::vector<DeviceEntry> list = list_devices(input);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0], (DeviceEntry{"ALSA: Default Audio Device", "Default Audio Device", true}));
    for (const auto& e : list) {
      // rfind with position 0 can match only at the start, which makes this a prefix check.
      EXPECT_EQ(e.id.rfind("ALSA: ", 0), 0u) << e.id;
      // "ALSA: " is six characters, so the rest of the id is the bare name. With a single host the
      // label has no host suffix.
      EXPECT_EQ(e.label, e.id.substr(6));
    }
  }
  env_.use_server();
}

TEST_F(RealDevices, AStreamOpensOnThePreferredSinkAndOnAnotherWhenItIsGone) {
  std::map<std::string, std::shared_ptr<test::Recorder>> heard;
  // Holds the listening streams until the test ends, so both sinks are recorded through both
  // cases.
  std::vector<std::unique_ptr<::audio::Stream>> listening;
  for (const char* sink : {"headset", "speakers"}) {
    heard[sink] = std::make_shared<test::Recorder>();
    listening.push_back(env_.listen(sink, heard[sink]));
  }
  struct Case {
    const char* preferred;
    const char* plays_on;  // the preferred sink, or the first listed (the default) without it
    const char* silent;
    double hz;  // one tone each, so that what is still on its way from one case can't count
  };
  const Case cases[] = {{"PulseAudio: Headset", "headset", "speakers", 440},
                        {"PulseAudio: Unplugged", "speakers", "headset", 660}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preferred);
    auto fifo = std::make_shared<SampleFifo>(playback_fifo_target);
    std::vector<std::string> tried;
    StreamPtr stream = open_stream(false, std::string(c.preferred), fifo, tried);
    ASSERT_TRUE(stream);
    // A preferred device that isn't there is no failed attempt, so the list stays empty in the
    // second case as well.
    EXPECT_TRUE(tried.empty());
    auto holds = [&](const char* sink) {
      // The recorder is filled while the test runs, so its samples are read only under its mutex.
      std::lock_guard lock(heard[sink]->mutex);
      return test::holds_tone(heard[sink]->samples, c.hz, 48000);
    };
    // The tone through the FIFO a second at a time, until the sink it plays on has heard it;
    // by then the other would have heard it too, had it gone there.
    std::vector<float> tone(48000);
    // One second holds a whole number of cycles at 440 and 660 Hz, so the buffer can repeat
    // without a jump at the seam.
    for (std::size_t i = 0; i < tone.size(); ++i)
      tone[i] = 0.5f * std::sin(2 * 3.14159265 * c.hz * i / 48000.0);
    bool played = false;
    // The sink is checked before each round, and at most 30 seconds of tone are sent.
    for (int round = 0; round < 30 && !(played = holds(c.plays_on)); ++round) {
      for (std::size_t at = 0; at < tone.size(); at += 4800) {
        while (fifo->size() > 4800) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The wait above leaves at most 4,800 samples queued, so a push brings the level to 9,600
        // at most, below the 13,440 at which a playback FIFO drops its oldest samples.
        fifo->push(std::span<const float>(tone.data() + at, 4800));
      }
    }
    EXPECT_TRUE(played) << c.plays_on << " never heard the tone";
    EXPECT_FALSE(holds(c.silent)) << c.silent << " heard the tone";
  }
}

TEST_F(RealDevices, AnAlsaStreamOpensOnTheNullDevice) {
  env_.hide_server();
  const std::vector<DeviceEntry> outputs = list_devices(false);
  auto null = std::find_if(outputs.begin(), outputs.end(), [](const DeviceEntry& e) {
    return e.id.find("Discard all samples") != std::string::npos;
  });
  // Must stop the test here, since null->id is read below.
  ASSERT_NE(null, outputs.end());
  // The id found among the outputs is used for capture as well.
  for (bool input : {false, true}) {
    auto fifo = std::make_shared<SampleFifo>(input ? capture_fifo_target : playback_fifo_target);
    std::vector<std::string> tried;
    StreamPtr stream = open_stream(input, null->id, fifo, tried);
    ASSERT_TRUE(stream) << (tried.empty() ? "" : tried[0]);
    // Only capture puts samples into the FIFO by itself; 960 of them are one 20 ms frame.
    if (input) {
      // The null PCM captures silence, and it arrives.
      EXPECT_TRUE(test::wait_until([&] { return fifo->size() >= 960; }));
    }
  }
  env_.use_server();
}

}  // namespace
}  // namespace corvane::calls::device
