// Killing the program at any moment loses nothing the user was told. Bob on one homeserver
// sends Ann on another a numbered text each round while Ann syncs; in some rounds Bob's
// driver is killed with SIGKILL during his `send`, in others Ann's during her `sync`, and the
// killed one is started again on its folder. After both have synced until nothing is left,
// every message Bob was told was taken, or that his history calls sent, is at Ann exactly once
// and in order; nothing else is at Ann; nothing in Bob's history is left half-sent; and Ann's
// passes skipped no item.
//
// The kill moments are drawn from a seeded generator over the measured length of an unkilled
// `send` and `sync` on this machine, so a fast machine and a loaded one are both hit inside
// their commands. The seed is printed; CORVANE_CRASH_SEED=<number> runs that seed again.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/platform/clock.h"
#include "tests/e2e/support/drive.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/checks.h"

namespace corvane::test {
namespace {

using Json = DriveJson;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

constexpr std::uint64_t default_seed = 20240611;
// Unkilled rounds whose `send` and `sync` are timed; their messages count like the others.
constexpr int measured_rounds = 5;
constexpr int crash_rounds = 40;
// The kill moments reach a little past the measured length, so the end of a command that ran
// long is hit too.
constexpr double spread_factor = 1.2;
// Unconditional passes at the end: the outbox is retried in each, a bounded number of times.
constexpr int final_passes = 8;

std::uint64_t seed_of_run() {
  const char* given = std::getenv("CORVANE_CRASH_SEED");
  if (!given || *given == '\0') return default_seed;
  const std::string_view text = given;
  std::uint64_t seed = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seed);
  if (ec != std::errc() || end != text.data() + text.size())
    throw std::runtime_error("CORVANE_CRASH_SEED isn't a whole number: " + std::string(text));
  return seed;
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string text_of(int number) {
  std::string text = "m";
  text += std::to_string(number);
  return text;
}

// The number of a body "m<N>", or nothing for any other body.
std::optional<int> number_of(const std::string& body) {
  if (body.size() < 2 || body[0] != 'm') return std::nullopt;
  int n = 0;
  const auto [end, ec] = std::from_chars(body.data() + 1, body.data() + body.size(), n);
  if (ec != std::errc() || end != body.data() + body.size() || n <= 0) return std::nullopt;
  return n;
}

// Today's message objects have no "send_state"; everything in them shows as sent.
std::string send_state_of(const Json& message) {
  const auto state = message.find("send_state");
  return state == message.end() ? "sent" : state->get<std::string>();
}

// The people's messages of one side of the chat, in history order.
std::vector<Json> said(Drive& drive, const std::string& chat, bool outgoing) {
  const Json page = drive.ok("history_page", {{"chat", chat}, {"limit", 1000}});
  std::vector<Json> out;
  for (const Json& m : page.at("messages"))
    if (!m.at("system").get<bool>() && m.at("outgoing").get<bool>() == outgoing) out.push_back(m);
  return out;
}

// What Bob's `send` of one message answered.
enum class Told { taken, refused, killed };

struct Round {
  Told told = Told::taken;
  std::string what;  // what happened in the round, for the failure messages
};

// The lines a driver appended to its log file since the last look.
class LogTail {
 public:
  explicit LogTail(std::filesystem::path file) : file_(std::move(file)) {}

  std::vector<std::string> new_lines() {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return {};
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A line the kill cut short is still a line of its own.
    offset_ += text.size();
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = std::min(text.find('\n', start), text.size());
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

 private:
  std::filesystem::path file_;
  std::size_t offset_ = 0;
};

class DriveCrash : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_clock_offset(0); }

  TwoServers servers;
  TempDir dir;
};

TEST_F(DriveCrash, KillsDuringSendAndSyncLoseNothingTheUserWasTold) {
  const auto test_start = Clock::now();
  const std::uint64_t seed = seed_of_run();
  std::cout << "[crash] seed " << seed << " (CORVANE_CRASH_SEED=" << seed << " repeats it)\n";
  std::mt19937_64 random(seed);

  Drive bob(dir / "bob");
  Drive ann(dir / "ann", dir / "ann.log");
  LogTail ann_log(dir / "ann.log");
  const Json bob_me = bob.ok("register", {{"server", servers.hs1.url()}, {"name", "bob"}});
  ann.ok("register", {{"server", servers.hs2.url()}, {"name", "ann"}});
  const Json bob_self = bob.ok("me");
  const Json ann_self = ann.ok("me");
  ASSERT_TRUE(bob_self.is_object() && ann_self.is_object());

  // Bob adds Ann with her invite code, she accepts, and the direct chat is ready on both.
  const std::string invite = ann.ok("create_invite").get<std::string>();
  const std::string with_ann = bob.ok("add", {{"code", invite}}).get<std::string>();
  const std::string with_bob = "d:" + bob_me.at("id").get<std::string>();
  sync_until_quiet({&ann});
  ASSERT_EQ(ann.ok("accept", {{"chat", with_bob}}), nullptr);
  sync_until_quiet({&bob, &ann});

  std::vector<Round> rounds(1);  // rounds[n] is message n's round; 0 is unused
  // Notes of skipped items in Ann's log, with the round in which they were written.
  std::vector<std::string> skipped;
  const auto look_at_anns_log = [&](const std::string& when) {
    for (const std::string& line : ann_log.new_lines())
      if (line.find("skipped an item") != std::string::npos)
        skipped.push_back(when + ": \"" + line + "\"");
  };
  const auto started_again = [&](Drive& drive, const Json& self, const char* who, int round) {
    drive.start();
    const Json me = drive.call("me");
    ASSERT_EQ(me, (Json{{"ok", self}}))
        << who << "'s profile didn't open after the kill in round " << round;
  };

  // ---- How long an unkilled send and sync take on this machine ------------------------------
  std::vector<double> send_ms;
  std::vector<double> sync_ms;
  for (int n = 1; n <= measured_rounds; ++n) {
    auto t = Clock::now();
    ASSERT_EQ(bob.ok("send", {{"chat", with_ann}, {"text", text_of(n)}}), nullptr);
    send_ms.push_back(Millis(Clock::now() - t).count());
    rounds.push_back({Told::taken, "measured, unkilled"});
    t = Clock::now();
    ann.ok("sync");
    sync_ms.push_back(Millis(Clock::now() - t).count());
    look_at_anns_log("round " + std::to_string(n));
  }
  const double send_length = median_of(send_ms);
  const double sync_length = median_of(sync_ms);
  std::cout << "[crash] an unkilled send takes " << send_length << " ms, a sync " << sync_length
            << " ms (medians of " << measured_rounds << ")\n";

  // ---- Rounds with kills --------------------------------------------------------------------
  std::uniform_int_distribution<int> pick_kill(0, 2);  // nobody, Bob's send, Ann's sync
  std::uniform_real_distribution<double> send_moment(0, spread_factor * send_length);
  std::uniform_real_distribution<double> sync_moment(0, spread_factor * sync_length);
  std::bernoulli_distribution bob_syncs(0.25);
  int kills_landed = 0;
  int answered_first = 0;
  const auto crash_start = Clock::now();
  for (int n = measured_rounds + 1; n <= measured_rounds + crash_rounds; ++n) {
    const int kill = pick_kill(random);
    Round round;
    const Json send_args = {{"chat", with_ann}, {"text", text_of(n)}};
    if (kill == 1) {
      const Millis moment(send_moment(random));
      bob.post("send", send_args);
      const auto answer =
          bob.answer_by(Clock::now() + std::chrono::duration_cast<Clock::duration>(moment));
      if (answer) {
        ++answered_first;
        round.told = answer->contains("ok") ? Told::taken : Told::refused;
        round.what = "Bob's send answered " + answer->dump() + " before the kill moment";
      } else {
        ++kills_landed;
        bob.kill();
        round.told = Told::killed;
        round.what =
            "Bob's send killed " + std::to_string(static_cast<int>(moment.count())) + " ms in";
        started_again(bob, bob_self, "Bob", n);
        if (HasFatalFailure()) return;
      }
    } else {
      const Json answer = bob.call("send", send_args);
      round.told = answer.contains("ok") ? Told::taken : Told::refused;
      round.what = "Bob's send answered " + answer.dump();
    }
    if (kill == 2) {
      const Millis moment(sync_moment(random));
      ann.post("sync");
      const auto answer =
          ann.answer_by(Clock::now() + std::chrono::duration_cast<Clock::duration>(moment));
      if (answer) {
        ++answered_first;
        round.what += ", Ann's sync answered before the kill moment";
      } else {
        ++kills_landed;
        ann.kill();
        round.what +=
            ", Ann's sync killed " + std::to_string(static_cast<int>(moment.count())) + " ms in";
        started_again(ann, ann_self, "Ann", n);
        if (HasFatalFailure()) return;
      }
    } else {
      ann.ok("sync");
    }
    look_at_anns_log("round " + std::to_string(n));
    if (bob_syncs(random)) {
      bob.ok("sync");
      round.what += ", Bob synced";
    }
    rounds.push_back(std::move(round));
  }
  const double crash_seconds = std::chrono::duration<double>(Clock::now() - crash_start).count();
  const int last = static_cast<int>(rounds.size()) - 1;

  // ---- Both sync until nothing is left ------------------------------------------------------
  // The outbox is retried in each pass whether or not the inbox holds anything, so the first
  // passes are unconditional; then the inboxes are emptied.
  for (int pass = 1; pass <= final_passes; ++pass) {
    bob.ok("sync");
    ann.ok("sync");
    const std::vector<Json> mine = said(bob, with_ann, true);
    const bool settled = std::none_of(mine.begin(), mine.end(),
                                      [](const Json& m) { return send_state_of(m) == "sending"; });
    if (pass >= 2 && settled) break;
  }
  sync_until_quiet({&bob, &ann});
  look_at_anns_log("the final passes");

  // ---- What each side has -------------------------------------------------------------------
  std::map<int, std::vector<std::string>> at_bob;  // number -> the send_state of each copy
  std::vector<std::string> violations;
  const auto about = [&](int n) {
    if (n < 1 || n > last) return text_of(n) + " (never sent)";
    const Round& r = rounds[static_cast<std::size_t>(n)];
    return text_of(n) + " (round " + std::to_string(n) + ": " + r.what + ")";
  };
  for (const Json& m : said(bob, with_ann, true)) {
    const std::string body = m.at("body").get<std::string>();
    const std::optional<int> n = number_of(body);
    if (!n || *n > last) {
      violations.push_back("Bob's history has a message he never sent: \"" + body + "\"");
      continue;
    }
    at_bob[*n].push_back(send_state_of(m));
  }
  std::map<int, int> at_ann;  // number -> copies
  std::vector<int> ann_order;
  for (const Json& m : said(ann, with_bob, false)) {
    const std::string body = m.at("body").get<std::string>();
    const std::optional<int> n = number_of(body);
    // 2. Nothing arrives that Bob didn't send.
    if (!n || *n > last) {
      violations.push_back("[2] Ann has a message Bob never sent: \"" + body + "\"");
      continue;
    }
    if (++at_ann[*n] == 1) ann_order.push_back(*n);
  }
  const auto copies_at_ann = [&](int n) { return at_ann.contains(n) ? at_ann.at(n) : 0; };

  int lost = 0;
  int duplicated = 0;
  for (int n = 1; n <= last; ++n) {
    const Round& r = rounds[static_cast<std::size_t>(n)];
    const std::vector<std::string> states =
        at_bob.contains(n) ? at_bob.at(n) : std::vector<std::string>{};
    const bool sent_says_bob = std::count(states.begin(), states.end(), "sent") > 0;
    const bool not_sent_says_bob =
        !states.empty() && std::all_of(states.begin(), states.end(),
                                       [](const std::string& s) { return s == "not-sent"; });
    const int copies = copies_at_ann(n);
    // 1. Told taken, or called sent: at Ann.
    if ((r.told == Told::taken || sent_says_bob) && copies == 0) {
      ++lost;
      violations.push_back(
          "[1] " + about(n) + " never reached Ann, though " +
          (r.told == Told::taken ? "Bob's send answered null" : "Bob's history calls it sent"));
    }
    if (r.told == Told::taken && states.empty())
      violations.push_back("[1] " + about(n) + " was taken, yet it isn't in Bob's history");
    // 2. At most once.
    if (copies > 1) {
      ++duplicated;
      violations.push_back("[2] " + about(n) + " reached Ann " + std::to_string(copies) + " times");
    }
    // 3. A final state, once, that agrees with Ann.
    if (states.size() > 1)
      violations.push_back("[3] " + about(n) + " is in Bob's history " +
                           std::to_string(states.size()) + " times");
    for (const std::string& state : states) {
      if (state != "sent" && state != "not-sent")
        violations.push_back("[3] " + about(n) + " is left \"" + state +
                             "\" in Bob's history after the final passes");
      if (state == "not-sent" && copies > 0)
        violations.push_back("[3] " + about(n) + " is not-sent in Bob's history but reached Ann");
    }
    // 4. Unanswered: anything but at Ann behind Bob's back. Refused: nowhere.
    if (r.told == Told::killed && copies > 0 && (states.empty() || not_sent_says_bob))
      violations.push_back("[4] " + about(n) + " reached Ann while Bob's history " +
                           (states.empty() ? "lacks it" : "calls it not-sent"));
    if (r.told == Told::refused && (copies > 0 || !states.empty()))
      violations.push_back("[4] " + about(n) + " was refused, yet it is " +
                           (copies > 0 ? "at Ann" : "in Bob's history"));
  }
  // 1. In the order Bob sent them.
  for (std::size_t i = 1; i < ann_order.size(); ++i)
    if (ann_order[i] < ann_order[i - 1])
      violations.push_back("[1] " + about(ann_order[i]) + " reached Ann after " +
                           text_of(ann_order[i - 1]));
  // 5. Ann's passes skipped nothing.
  for (const std::string& note : skipped) violations.push_back("[5] Ann's log in " + note);

  const double seconds = std::chrono::duration<double>(Clock::now() - test_start).count();
  std::cout << "[crash] " << crash_rounds << " rounds in " << crash_seconds << " s, "
            << kills_landed << " kills inside a command, " << answered_first
            << " commands answered before their kill moment; the whole test took " << seconds
            << " s\n";
  std::cout << "[crash] " << last << " messages, " << ann_order.size() << " at Ann, " << lost
            << " lost, " << duplicated << " duplicated, " << skipped.size()
            << " skipped items at Ann, " << violations.size() << " violations\n";
  for (const std::string& v : violations) ADD_FAILURE() << v << "\n(seed " << seed << ")";
  if (!violations.empty()) {
    // The whole story, so that a loss can be traced to the kill before it.
    std::cout << "[crash] message: round's events | in Bob's history | copies at Ann\n";
    for (int n = 1; n <= last; ++n) {
      std::string states;
      if (at_bob.contains(n))
        for (const std::string& state : at_bob.at(n)) states += (states.empty() ? "" : ",") + state;
      std::cout << "[crash]   " << text_of(n) << ": " << rounds[static_cast<std::size_t>(n)].what
                << " | " << (states.empty() ? "absent" : states) << " | " << copies_at_ann(n)
                << "\n";
    }
  }

  EXPECT_EQ(bob.finish(), 0);
  EXPECT_EQ(ann.finish(), 0);
}

}  // namespace
}  // namespace corvane::test
