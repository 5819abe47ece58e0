// Mouth-to-ear latency of a call: two devices, each in a process of its own with the real
// audio path and a call engine, called over loopback on a PulseAudio server of the bench's own
// (null sinks, so nothing is heard and the machine's sound is never touched).
//
// The bench plays a 5 ms click every 500 ms on average (400 to 600 ms apart) so that it reaches
// device a's voice sink; a's microphone is that sink's monitor. It records the same monitor
// (the mouth) and the monitor of b's speakers (the ear), finds the clicks' onsets in both, places
// them on the steady clock by each recording's stream timing (analysis.h) and pairs them. Beside
// the calls it measures PulseAudio's own module-loopback between the same two sinks the same way:
// the floor, which holds the server's own path and the method's bias.
//
// The stages: the capture FIFO (a's) and the playback FIFO (b's) as the peers sample them, the
// encode as the time of `calls::audio::encode` plus the codec's own delay (a click train
// through encode and decode, offline), the network as half the round-trip time the engine
// publishes, and the jitter queue as what is left of the median once the rest and the floor
// are taken off. CPU is each peer process's utime + stime from /proc over the measured time.
//
// Run by hand (see bench/README.md); never a test.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "analysis.h"
#include "audio/device.h"
#include "core/calls/audio.h"
#include "peer.h"
#include "peer_process.h"
#include "pulse_server.h"

namespace bench::call_latency {
namespace {

namespace media = corvane::calls::audio;

// Where the bench plays its clicks. It reaches a's voice sink through a loopback: a playback
// stream of the device layer asks the server for the least latency a sink has (0.5 ms blocks
// on a null sink), and a microphone on the monitor of a sink run like that would get 2,000
// callbacks a second, which no real microphone gives; the loopback asks for ordinary blocks.
const std::string mouth_sink = "a_mouth";

std::atomic<bool> interrupted{false};

struct Options {
  bool call = false, loss = false, echo = false, long_run = false;
  double seconds = 60;
  double minutes = 10;
  double loss_percent = 5;
};

void usage() {
  std::fputs(
      "usage: call_latency [--call] [--loss] [--echo] [--long] [--seconds N] [--minutes N]\n"
      "                    [--loss-percent P]\n"
      "  no variant flag: --call --loss --echo; the floor (PulseAudio's module-loopback)\n"
      "  always runs first. --seconds sets the floor's and each standard variant's length\n"
      "  (60), --minutes the long run's (10), --loss-percent the injected loss (5).\n",
      stderr);
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto number = [&]() -> double {
      if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
      return std::stod(argv[++i]);
    };
    if (a == "--call") {
      o.call = true;
    } else if (a == "--loss") {
      o.loss = true;
    } else if (a == "--echo") {
      o.echo = true;
    } else if (a == "--long") {
      o.long_run = true;
    } else if (a == "--seconds") {
      o.seconds = number();
    } else if (a == "--minutes") {
      o.minutes = number();
    } else if (a == "--loss-percent") {
      o.loss_percent = number();
    } else {
      return std::nullopt;
    }
  }
  if (!o.call && !o.loss && !o.echo && !o.long_run) o.call = o.loss = o.echo = true;
  if (o.seconds < 5 || o.minutes < 1) throw std::invalid_argument("too short to measure");
  return o;
}

void check_interrupted() {
  if (interrupted) throw std::runtime_error("interrupted");
}

// The one-minute load average.
double load_now() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// A folder standing in for the user's home, so that neither their ALSA nor their PulseAudio
// settings count and libpulse never starts a server of its own; the peers inherit it.
class BenchHome {
 public:
  BenchHome() {
    char pattern[] = "/tmp/corvane-call-latency-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    std::filesystem::create_directories(dir_ + "/pulse");
    std::ofstream(dir_ + "/pulse/client.conf") << "autospawn = no\n";
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    setenv("PULSE_CLIENTCONFIG", (dir_ + "/pulse/client.conf").c_str(), 1);
  }
  ~BenchHome() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
};

// A module on the bench's server for as long as the object lives.
class Module {
 public:
  Module(const ::audio::test::PulseServer& server, const std::string& args)
      : server_(server), index_(server.load_module(args)) {}
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  ~Module() {
    try {
      server_.unload_module(index_);
    } catch (const std::exception&) {
    }
  }

 private:
  const ::audio::test::PulseServer& server_;
  int index_;
};

// What the server says the loopback from `source` (a monitor's description) to `sink` (a
// sink's description) holds in its two streams and what its devices add (the sink input's and
// the source output's buffer latency, the sink's and the source's latency), in ms.
std::optional<double> loopback_latency_ms(const ::audio::test::PulseServer& server,
                                          const std::string& source, const std::string& sink) {
  double total = 0;
  bool found = false;
  for (const char* what : {"sink-inputs", "source-outputs"}) {
    const std::string line = "pactl -s " + server.server() + " list " + what + " 2>/dev/null";
    FILE* p = popen(line.c_str(), "r");
    if (!p) return std::nullopt;
    std::string text;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) text += buf;
    pclose(p);
    // One block per stream; only this loopback's two count, named after where they go.
    std::vector<std::string> blocks;
    std::istringstream in(text);
    std::string row;
    while (std::getline(in, row)) {
      if (row.rfind("Sink Input #", 0) == 0 || row.rfind("Source Output #", 0) == 0) {
        blocks.emplace_back();
      }
      if (!blocks.empty()) blocks.back() += row + "\n";
    }
    for (const std::string& block : blocks) {
      if (block.find("\"Loopback from " + source + "\"") == std::string::npos &&
          block.find("\"Loopback to " + sink + "\"") == std::string::npos) {
        continue;
      }
      found = true;
      for (const char* key : {"Buffer Latency: ", "Sink Latency: ", "Source Latency: "}) {
        const auto at = block.find(key);
        if (at != std::string::npos)
          total += std::stod(block.substr(at + std::strlen(key))) / 1000.0;
      }
    }
  }
  if (!found) return std::nullopt;
  return total;
}

::audio::Device device(const ::audio::Host& host, bool input, const std::string& id) {
  for (auto& d : host.devices(input)) {
    if (d.id() == id) return d;
  }
  throw std::runtime_error("no device " + id + " on the bench's server");
}

// What Opus itself delays a click by, as the onset finder sees it: a click train through
// `calls::audio::encode` and `decode`, frame by frame as the engine does it.
double codec_delay_ms() {
  media::Encoder encoder = media::encoder_new();
  media::Decoder decoder = media::decoder_new();
  OnsetFinder in, out;
  std::array<float, media::frame_samples> frame{}, decoded{};
  std::uint64_t n = 0;
  for (int f = 0; f < 1000; ++f) {
    for (float& s : frame) {
      s = click_sample(n % click_period);
      ++n;
    }
    in.feed(frame);
    const auto packet = media::encode(encoder, frame);
    media::decode(decoder, std::span<const std::uint8_t>(packet), decoded);
    out.feed(decoded);
  }
  std::vector<double> delays;
  for (std::size_t i = 0; i < std::min(in.onsets().size(), out.onsets().size()); ++i) {
    delays.push_back(
        (static_cast<double>(out.onsets()[i].at) - static_cast<double>(in.onsets()[i].at)) / rate *
        1000.0);
  }
  return spread_of(delays).median;
}

// One stretch of a measured run: the CPU share of each peer and what each peer reported.
struct Segment {
  double start = 0, end = 0;
  double cpu_a = 0, cpu_b = 0;  // share of one core
  std::map<std::string, double> a, b;
  std::vector<double> wire;  // when a click's packet left a, `now_seconds`
  std::size_t clicks = 0, heard = 0;
  Spread latency;             // ms
  Spread to_wire, from_wire;  // ms: mouth to a's packet leaving, and from there to the ear
};

struct Result {
  std::string name;
  bool call = false;
  std::vector<Segment> segments;  // one, or one a minute for the long run
  Segment whole;
  double wander_ms = 0;               // both recordings' start estimates, added
  Spread alignment;                   // the twin recordings of the mouth, ms
  double load_from = 0, load_to = 0;  // the one-minute load average at the start and the end
  double rate_mouth = 0, rate_ear = 0;
  double encode_us = 0;
  std::optional<double> echo_db;
  std::optional<double> server_ms;  // the floor: what the server says its loopback holds
  int connection_losses = 0;
};

// The recordings of one run and what they say about its clicks.
struct Ears {
  Recording mouth;
  Recording twin;  // the mouth once more: two streams of one source show the alignment error
  Recording ear;
  std::unique_ptr<Recording> echo;  // a's speakers, when b's speakers leak into its microphone

  void pump() {
    mouth.pump();
    twin.pump();
    ear.pump();
    if (echo) echo->pump();
  }
};

struct Clicks {
  std::vector<double> mouth;                   // onset times
  std::vector<std::optional<double>> latency;  // seconds, per mouth click
  std::vector<std::optional<double>> to_wire;  // seconds until its packet left a
  Spread alignment;                            // mouth against twin, ms
  double wander_ms = 0, rate_mouth = 0, rate_ear = 0;
};

Clicks clicks_of(Ears& ears, const std::vector<Segment>& segments) {
  const Timeline mouth(ears.mouth.deliveries());
  const Timeline twin(ears.twin.deliveries());
  const Timeline ear(ears.ear.deliveries());
  Clicks c;
  for (const Onset& o : ears.mouth.onsets.onsets()) c.mouth.push_back(mouth.time_of(o.at));
  std::vector<double> again;
  for (const Onset& o : ears.twin.onsets.onsets()) again.push_back(twin.time_of(o.at));
  c.alignment = alignment_ms(c.mouth, again);
  std::vector<double> heard;
  for (const Onset& o : ears.ear.onsets.onsets()) heard.push_back(ear.time_of(o.at));
  c.latency = pair_clicks(c.mouth, heard);
  std::vector<double> wire;
  for (const Segment& s : segments) wire.insert(wire.end(), s.wire.begin(), s.wire.end());
  std::sort(wire.begin(), wire.end());
  c.to_wire = pair_clicks(c.mouth, wire);
  c.wander_ms = mouth.wander_ms() + ear.wander_ms();
  c.rate_mouth = mouth.fitted_rate();
  c.rate_ear = ear.fitted_rate();
  return c;
}

void fill_latency(const Clicks& c, Segment& s) {
  std::vector<double> ms, to, from;
  s.clicks = 0;
  for (std::size_t i = 0; i < c.mouth.size(); ++i) {
    if (c.mouth[i] < s.start || c.mouth[i] >= s.end) continue;
    ++s.clicks;
    if (c.latency[i]) ms.push_back(*c.latency[i] * 1000.0);
    if (c.to_wire[i]) to.push_back(*c.to_wire[i] * 1000.0);
    if (c.latency[i] && c.to_wire[i]) from.push_back((*c.latency[i] - *c.to_wire[i]) * 1000.0);
  }
  s.heard = ms.size();
  s.latency = spread_of(ms);
  s.to_wire = spread_of(to);
  s.from_wire = spread_of(from);
}

struct Stall {
  double at;  // seconds into the run
  PeerProcess* peer;
  bool done = false;
};

struct RunPlan {
  double seconds = 60;
  bool per_minute = false;
  bool echo = false;
  bool floor = false;
  PeerProcess* a = nullptr;
  PeerProcess* b = nullptr;
  std::vector<Stall> stalls;
};

void print_minute(const Segment& s, std::size_t minute) {
  std::printf(
      "  %6zu %6zu %6zu %7.1f %7.1f %7.1f | %7.1f %7.1f | %7.1f %8.1f | %5.1f%% %5.1f%%\n", minute,
      s.clicks, s.heard, s.latency.median, s.latency.p90, s.latency.max, s.to_wire.median,
      s.from_wire.median, s.a.count("cap_mean_ms") ? s.a.at("cap_mean_ms") : 0.0,
      s.b.count("play_mean_ms") ? s.b.at("play_mean_ms") : 0.0, s.cpu_a * 100, s.cpu_b * 100);
  std::fflush(stdout);
}

// Records, plays the clicks and measures: one segment for the whole run, or one a minute.
void measure(const ::audio::test::PulseServer& server, const ::audio::Host& host, RunPlan plan,
             Result& result) {
  Ears ears{Recording(device(host, true, voice_sink('a') + ".monitor")),
            Recording(device(host, true, voice_sink('a') + ".monitor")),
            Recording(device(host, true, speakers_sink('b') + ".monitor")),
            plan.echo
                ? std::make_unique<Recording>(device(host, true, speakers_sink('a') + ".monitor"))
                : nullptr};
  auto pause = [&](double seconds) {
    const double until = now_seconds() + seconds;
    while (now_seconds() < until) {
      check_interrupted();
      ears.pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };
  // Streams that connect move the sinks' timing, so the player starts well before its first
  // click and the timelines have settled seconds before it (their windows reach 1 s).
  pause(1.0);
  const std::uint64_t lead = 3 * static_cast<std::uint64_t>(rate);
  const auto clicks = static_cast<std::size_t>(std::llround(plan.seconds * 2));
  ClickPlayer player(device(host, false, mouth_sink), clicks, lead);
  pause(2.9);

  std::vector<Segment> segments;
  Segment current;
  double cpu_a = plan.a ? plan.a->cpu_seconds() : 0;
  double cpu_b = plan.b ? plan.b->cpu_seconds() : 0;
  auto close_segment = [&](double at) {
    current.end = at;
    if (plan.a) {
      const double a = plan.a->cpu_seconds(), b = plan.b->cpu_seconds();
      const std::string from_a = plan.a->stats();
      current.a = read_values(from_a);
      for (std::int64_t ns : read_list(from_a, "clicks_sent_ns")) {
        current.wire.push_back(seconds_of_steady(ns));
      }
      current.b = read_values(plan.b->stats());
      const double span = current.end - current.start;
      current.cpu_a = (a - cpu_a - current.a["monitor_cpu_s"]) / span;
      current.cpu_b = (b - cpu_b - current.b["monitor_cpu_s"]) / span;
      cpu_a = a;
      cpu_b = b;
    }
    segments.push_back(current);
    current = Segment{};
    current.start = at;
  };

  const double start = now_seconds();
  current.start = start;
  result.load_from = load_now();
  if (plan.a) {
    plan.a->send("measure");
    plan.b->send("measure");
  }

  std::vector<double> server_ms;
  std::size_t printed = 0;
  double next_server_look = start + 2.0;
  const double tail = 1.5;  // the last click's way to the ear
  double played_at = 0;
  for (;;) {
    check_interrupted();
    ears.pump();
    const double now = now_seconds();
    for (Stall& s : plan.stalls) {
      if (!s.done && now - start >= s.at) {
        s.peer->stall(200);
        s.done = true;
      }
    }
    if (plan.floor && now >= next_server_look) {
      if (auto ms = loopback_latency_ms(server, "Monitor of " + description_of(voice_sink('a')),
                                        description_of(speakers_sink('b')))) {
        server_ms.push_back(*ms);
      }
      next_server_look += plan.seconds / 6;
    }
    // The last minute runs on to the end and takes the last clicks' way to the ear with it.
    const bool last_minute = segments.size() + 1 >= static_cast<std::size_t>(plan.seconds / 60);
    if (plan.per_minute && !last_minute && now - current.start >= 60.0) {
      close_segment(current.start + 60.0);
    }
    if (plan.per_minute && printed < segments.size() && now - segments[printed].end >= 2.0) {
      const Clicks c = clicks_of(ears, segments);
      fill_latency(c, segments[printed]);
      print_minute(segments[printed], printed + 1);
      ++printed;
    }
    if (played_at == 0 && player.done()) played_at = now;
    if (played_at > 0 && now - played_at >= tail) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double end = now_seconds();
  result.load_to = load_now();
  close_segment(end);
  pause(0.5);

  const Clicks c = clicks_of(ears, segments);
  for (Segment& s : segments) fill_latency(c, s);
  for (; plan.per_minute && printed < segments.size(); ++printed) {
    if (segments[printed].clicks > 0) print_minute(segments[printed], printed + 1);
  }

  // The whole run: worst levels the worst of any segment, counts added, the rest weighted by
  // each segment's length.
  Segment whole;
  whole.start = start;
  whole.end = end;
  auto add = [](std::map<std::string, double>& to, const std::map<std::string, double>& from,
                double weight) {
    for (const auto& [k, v] : from) {
      if (k.ends_with("_max_ms")) {
        to[k] = std::max(to[k], v);
      } else if (k == "sent" || k == "dropped" || k.ends_with("looks")) {
        to[k] += v;
      } else if (v >= 0) {
        to[k] += v * weight;
      }
    }
  };
  for (const Segment& s : segments) {
    const double w = (s.end - s.start) / (end - start);
    whole.cpu_a += s.cpu_a * w;
    whole.cpu_b += s.cpu_b * w;
    add(whole.a, s.a, w);
    add(whole.b, s.b, w);
  }
  fill_latency(c, whole);
  result.whole = whole;
  result.segments = segments;
  result.wander_ms = c.wander_ms;
  result.alignment = c.alignment;
  result.rate_mouth = c.rate_mouth;
  result.rate_ear = c.rate_ear;
  if (!server_ms.empty()) result.server_ms = spread_of(server_ms).median;

  if (ears.echo) {
    // What comes back to a's speakers each second once the canceller has had 10 s of clicks
    // (the recording starts 4 s before the first), against the clicks at b's speakers.
    const auto& peaks = ears.echo->peaks.peaks();
    std::vector<double> back;
    for (std::size_t w = 14; w + 1 < peaks.size(); ++w) back.push_back(peaks[w]);
    std::vector<double> heard;
    for (const Onset& o : ears.ear.onsets.onsets()) heard.push_back(o.peak);
    const double echo = spread_of(back).median, click = spread_of(heard).median;
    if (click > 0) result.echo_db = 20 * std::log10(std::max(echo, 1e-6) / click);
  }
}

struct Bench {
  const Options& options;
  std::string exe;
  ::audio::test::PulseServer& server;
  ::audio::Host& host;

  Result floor() {
    std::fprintf(stderr, "floor: PulseAudio's module-loopback, %.0f s\n", options.seconds);
    Result r;
    r.name = "floor: PA loopback";
    Module loopback(server, "module-loopback source=" + voice_sink('a') +
                                ".monitor sink=" + speakers_sink('b') + " latency_msec=1");
    // The loopback settles its rate and latency first.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    RunPlan plan;
    plan.seconds = options.seconds;
    plan.floor = true;
    measure(server, host, plan, r);
    return r;
  }

  Result call(const std::string& name, double seconds, double loss, bool echo, bool long_run) {
    std::fprintf(stderr, "%s: %.0f s\n", name.c_str(), seconds);
    Result r;
    r.name = name;
    r.call = true;
    std::optional<Module> leak;
    // b's speakers heard by b's microphone, as a room would: the canceller has echo to take.
    if (echo) {
      leak.emplace(server, "module-loopback source=" + speakers_sink('b') +
                               ".monitor sink=" + voice_sink('b') + " latency_msec=20");
    }
    PeerProcess a(exe, 'a', loss);
    PeerProcess b(exe, 'b', 0);
    a.start_reading([&b](const std::string& line) { b.send_line(line); });
    b.start_reading([&a](const std::string& line) { a.send_line(line); });
    r.encode_us = read_values(a.wait_for("ready", 60))["encode_us"];
    (void)b.wait_for("ready", 60);
    a.send("call");
    (void)a.wait_for("connected", 60);
    (void)b.wait_for("connected", 60);
    // The FIFOs prime and the jitter queue starts.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    check_interrupted();

    RunPlan plan;
    plan.seconds = seconds;
    plan.per_minute = long_run;
    plan.echo = echo;
    plan.a = &a;
    plan.b = &b;
    if (long_run) {
      plan.stalls = {{0.2 * seconds, &b}, {0.6 * seconds, &a}};
      std::printf("\n%s, per minute (200 ms stall of b at %.0f:%02.0f, of a at %.0f:%02.0f)\n",
                  name.c_str(), std::floor(0.2 * seconds / 60), std::fmod(0.2 * seconds, 60),
                  std::floor(0.6 * seconds / 60), std::fmod(0.6 * seconds, 60));
      std::printf("  %6s %6s %6s %7s %7s %7s | %7s %7s | %7s %8s | %6s %6s\n", "minute", "clicks",
                  "heard", "median", "p90", "max", "to wire", "from", "capture", "playback",
                  "CPU a", "CPU b");
      std::fflush(stdout);
    }
    measure(server, host, plan, r);
    r.connection_losses = a.losses() + b.losses();
    return r;
  }
};

double value(const std::map<std::string, double>& m, const std::string& k) {
  const auto it = m.find(k);
  return it == m.end() ? 0.0 : it->second;
}

// The stages of a call's median, in ms: a's capture FIFO, the encode with the codec's delay,
// half the round-trip time, the jitter queue's share of b's side, b's playback FIFO.
struct Stages {
  double capture = 0, encode = 0, network = 0, jitter = 0, playback = 0;
};

Stages stages_of(const Result& r, double codec_ms) {
  const Segment& w = r.whole;
  Stages s;
  s.capture = value(w.a, "cap_mean_ms");
  s.playback = value(w.b, "play_mean_ms");
  s.encode = r.encode_us / 1000.0 + codec_ms;
  double rtt = 0;
  int sides = 0;
  for (const auto* side : {&w.a, &w.b}) {
    if (value(*side, "rtt_looks") > 0) {
      rtt += value(*side, "rtt_ms");
      ++sides;
    }
  }
  s.network = sides > 0 ? rtt / sides / 2 : 0;
  // b's side less what else is measured on it: the codec's delay shows in the decoded sound.
  s.jitter = w.from_wire.median - s.network - codec_ms - s.playback;
  return s;
}

void print_table(const std::vector<Result>& results, double codec_ms) {
  const Result* floor = nullptr;
  for (const Result& r : results) {
    if (!r.call) floor = &r;
  }

  std::printf(
      "\nMouth (a's voice sink) to ear (b's speakers), ms; the split at a's packets and\n"
      "the stages are medians and means, ms\n");
  std::printf("%-18s %6s %5s %6s %6s %6s | %7s %6s | %7s %6s %7s %7s %8s | %6s %6s | %9s\n",
              "variant", "clicks", "heard", "median", "p90", "max", "to wire", "from", "capture",
              "encode", "network", "jitter*", "playback", "CPU a", "CPU b", "load");
  for (const Result& r : results) {
    const Segment& w = r.whole;
    std::printf("%-18s %6zu %5zu %6.1f %6.1f %6.1f |", r.name.c_str(), w.clicks, w.heard,
                w.latency.median, w.latency.p90, w.latency.max);
    if (r.call) {
      const Stages s = stages_of(r, codec_ms);
      std::printf(" %7.1f %6.1f | %7.1f %6.1f %7.1f %7.1f %8.1f | %5.1f%% %5.1f%% |",
                  w.to_wire.median, w.from_wire.median, s.capture, s.encode, s.network, s.jitter,
                  s.playback, w.cpu_a * 100, w.cpu_b * 100);
    } else {
      std::printf(" %7s %6s | %7s %6s %7s %7s %8s | %6s %6s |", "", "", "", "", "", "", "", "", "");
    }
    std::printf(" %4.1f-%-4.1f\n", r.load_from, r.load_to);
  }
  std::printf("%-18s %6s %5s %6.0f %6.0f %6s | %7s %6s | %7s %6s %7s %7s %8s | %5.0f%% %5.0f%% |\n",
              "aim", "", "", 150.0, 200.0, "", "", "", "", "", "", "", "", 8.0, 8.0);

  std::printf("\n");
  std::printf(
      "to wire, from      each click's way split where its packet leaves a (peer a's outgoing\n"
      "                   filter notes when the first large packet after small ones goes):\n"
      "                   a's side (a's device and FIFO, the tick's wait, the encode) and b's\n"
      "                   side (network, jitter queue, decode, b's FIFO and device); measured\n");
  std::printf(
      "capture, playback  a's capture FIFO and b's playback FIFO: their levels averaged\n"
      "                   over time as the peers sample them (measured); worst levels:");
  for (const Result& r : results) {
    if (r.call) {
      std::printf(" %.0f/%.0f", value(r.whole.a, "cap_max_ms"), value(r.whole.b, "play_max_ms"));
    }
  }
  std::printf(" ms\n");
  double encode_us = 0;
  for (const Result& r : results) {
    if (r.call && encode_us == 0) encode_us = r.encode_us;
  }
  std::printf(
      "encode             calls::audio::encode, %.2f ms a frame (measured in peer a), and\n"
      "                   Opus's own delay of a click, %.1f ms (measured offline)\n",
      encode_us / 1000.0, codec_ms);
  std::printf(
      "network            half the round-trip time the engine publishes (measured; whole\n"
      "                   ms, so 0 or 1 on loopback)\n");
  std::printf(
      "jitter*            from - network - Opus's delay - playback (derived): the jitter\n"
      "                   queue (3 x 20 ms held before playing, 40-60 ms nominal), the\n"
      "                   tick's wait on b's side and b's device buffers\n");
  std::printf(
      "CPU a, CPU b       utime + stime of each peer process from /proc over the measured\n"
      "                   time, less the bench's own sampling thread; 100%% = one core\n");
  std::printf(
      "load               the one-minute load average at the start and the end (%u cores)\n",
      std::thread::hardware_concurrency());

  std::printf("\nNotes\n");
  if (floor) {
    std::printf("- floor: module-loopback a_voice.monitor -> b_speakers (latency_msec=1)");
    if (floor->server_ms) {
      std::printf(
          "; the server counts %.1f ms\n  in it, so the method reads %+.1f ms against the"
          " server's own account.\n",
          *floor->server_ms, floor->whole.latency.median - *floor->server_ms);
    } else {
      std::printf("; the server's own account couldn't be read.\n");
    }
  }
  std::printf("- alignment: two recordings of the mouth place a click apart by (median/max, ms):");
  for (const Result& r : results) std::printf(" %.2f/%.2f", r.alignment.median, r.alignment.max);
  std::printf("\n  start estimates wander by (mouth + ear, 5th-95th percentile, ms):");
  for (const Result& r : results) std::printf(" %.1f", r.wander_ms);
  std::printf("\n  fitted rates (mouth/ear, Hz):");
  for (const Result& r : results) std::printf(" %.0f/%.0f", r.rate_mouth, r.rate_ear);
  std::printf("\n");
  for (const Result& r : results) {
    if (!r.call) continue;
    const double sent = value(r.whole.a, "sent"), dropped = value(r.whole.a, "dropped");
    if (dropped > 0) {
      std::printf("- %s: %.0f of %.0f packets from a dropped (%.1f %%).\n", r.name.c_str(), dropped,
                  sent + dropped, 100 * dropped / (sent + dropped));
    }
    if (r.echo_db) {
      std::printf(
          "- %s: b's speakers reach b's microphone at unity gain; what comes back to\n"
          "  a's speakers peaks %.1f dB against the click at b's speakers (after 10 s).\n",
          r.name.c_str(), *r.echo_db);
    }
    if (r.connection_losses > 0) {
      std::printf("- %s: the connection went away %d times.\n", r.name.c_str(),
                  r.connection_losses);
    }
  }
  std::printf(
      "- echo cancellation is on in every call: the audio path always makes its canceller\n"
      "  and this build has no switch for it.\n");

  std::printf("\nAims\n");
  for (const Result& r : results) {
    if (!r.call) continue;
    const Spread& l = r.whole.latency;
    std::printf("- %s: median %s, p90 %s, CPU %s", r.name.c_str(),
                l.median <= 150 ? "met" : "missed", l.p90 <= 200 ? "met" : "missed",
                std::max(r.whole.cpu_a, r.whole.cpu_b) <= 0.08 ? "met" : "missed");
    if (r.segments.size() > 2) {
      // The minute before the first stall is the reference; any minute well above it is creep.
      const double before = r.segments[1].latency.median;
      std::size_t highest = 0;
      for (std::size_t i = 0; i < r.segments.size(); ++i) {
        if (r.segments[i].latency.median > r.segments[highest].latency.median) highest = i;
      }
      std::printf(
          ";\n  minute medians: %.1f in minute 2, the highest %.1f in minute %zu (%+.1f), the"
          " last %.1f (%+.1f)",
          before, r.segments[highest].latency.median, highest + 1,
          r.segments[highest].latency.median - before, r.segments.back().latency.median,
          r.segments.back().latency.median - before);
    }
    std::printf("\n");
  }
}

void on_signal(int) { interrupted = true; }

int run(const Options& options, const std::string& exe) {
  BenchHome home;
  // Without rewinds: a sink that rewinds has its monitor deliver what it rendered before the
  // rewind as well, more samples than time went by, and the recordings' timing would drift.
  const std::string format = "rate=48000 channels=1 format=float32le norewinds=1";
  std::vector<::audio::test::PulseServer::Sink> sinks;
  for (const std::string& sink :
       {mouth_sink, voice_sink('a'), speakers_sink('a'), voice_sink('b'), speakers_sink('b')}) {
    sinks.push_back({sink, description_of(sink), format});
  }
  ::audio::test::PulseServer server(sinks, "");
  setenv("PULSE_SERVER", server.server().c_str(), 1);
  Module mouth_path(server, "module-loopback source=" + mouth_sink +
                                ".monitor sink=" + voice_sink('a') + " latency_msec=20");
  auto host = ::audio::Host::open(::audio::HostId::pulseaudio, {server.server()});
  (void)now_seconds();

  const double codec_ms = codec_delay_ms();
  Bench bench{options, exe, server, *host};
  std::vector<Result> results;
  int failures = 0;
  auto attempt = [&](const std::string& name, const std::function<Result()>& run_one) {
    try {
      results.push_back(run_one());
    } catch (const std::exception& e) {
      if (interrupted) throw;
      std::fprintf(stderr, "%s failed: %s\n", name.c_str(), e.what());
      ++failures;
    }
  };
  attempt("floor", [&] { return bench.floor(); });
  if (options.call)
    attempt("call", [&] { return bench.call("call", options.seconds, 0, false, false); });
  if (options.loss) {
    char name[64];
    std::snprintf(name, sizeof name, "call, %g %% loss", options.loss_percent);
    attempt(name,
            [&] { return bench.call(name, options.seconds, options.loss_percent, false, false); });
  }
  if (options.echo) {
    attempt("call, echo path",
            [&] { return bench.call("call, echo path", options.seconds, 0, true, false); });
  }
  if (options.long_run) {
    char name[64];
    std::snprintf(name, sizeof name, "call, %g min", options.minutes);
    attempt(name, [&] { return bench.call(name, options.minutes * 60, 0, false, true); });
  }
  print_table(results, codec_ms);
  unsetenv("PULSE_SERVER");
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace bench::call_latency

int main(int argc, char** argv) {
  using namespace bench::call_latency;
  if (argc == 5 && std::string(argv[1]) == "--peer" && std::string(argv[3]) == "--loss") {
    return run_peer(argv[2][0], std::stod(argv[4]));
  }
  std::optional<Options> options;
  try {
    options = parse(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  if (!options) {
    usage();
    return 2;
  }
  // A peer that ended is an error on its pipe, not the end of the bench.
  signal(SIGPIPE, SIG_IGN);
  struct sigaction stop {};
  stop.sa_handler = on_signal;
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return 1;
  exe[n] = '\0';
  try {
    return run(*options, exe);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "call_latency: %s\n", e.what());
    return 1;
  }
}
