// A voice call between two homeservers, told through corvane-drive as the interface tells it:
// Ann on one homeserver calls Bob on the other in their direct chat, Bob's device rings, Bob
// answers, and each hears the other; Ann mutes and Bob's call view shows it while her tone
// stops reaching him; Ann hangs up and both calls end with their notes.
//
// Each person's sound is a PulseAudio server of the test's own: "Desk Speakers" (the default
// output, which the test listens to through its monitor) and "Voice", whose monitor is the
// person's microphone and into which the test plays the person's tone. Signals travel as the
// program sends them, through the hubs and each side's real inbox pass; the drivers' own call
// ticks carry the engines' descriptions and candidates out. The engines gather on loopback.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/clock.h"
#include "tests/e2e/support/call_room.h"
#include "tests/e2e/support/drive.h"
#include "tests/support/temp_dir.h"
#include "tests/testserver/support/checks.h"

namespace corvane::test {
namespace {

using Json = DriveJson;
using ::audio::test::Recorder;

constexpr auto deadline = std::chrono::seconds(90);
constexpr double ann_hz = 440;
constexpr double bob_hz = 660;

class DriveCall : public ::testing::Test {
 protected:
  DriveCall() : home_(dir / "home") {
    platform::set_clock_offset(0);
    // libpulse must neither read the user's settings nor start a server of its own.
    std::filesystem::create_directories(home_ / "pulse");
    std::ofstream(home_ / "pulse" / "client.conf") << "autospawn = no\n";
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
    setenv("PULSE_CLIENTCONFIG", (home_ / "pulse" / "client.conf").c_str(), 1);
    // Both engines gather on loopback: the test machine's other interfaces don't count.
    setenv("CORVANE_CALL_ADDRESSES", "127.0.0.1", 1);
  }
  ~DriveCall() override {
    unsetenv("PULSE_SERVER");
    unsetenv("CORVANE_CALL_ADDRESSES");
  }

  // A driver whose sound is `room`'s.
  std::unique_ptr<Drive> drive_in(Room& room, const std::string& name) {
    setenv("PULSE_SERVER", room.address().c_str(), 1);
    auto drive = std::make_unique<Drive>(dir / name);
    unsetenv("PULSE_SERVER");
    return drive;
  }

  // Ann and Bob register, become contacts and choose their sound devices. Neither homeserver
  // offers a relay here, so both allow direct connections.
  void meet() {
    ann = drive_in(ann_room, "ann");
    bob = drive_in(bob_room, "bob");
    ann_me = register_on(*ann, servers.hs1, "ann");
    bob_me = register_on(*bob, servers.hs2, "bob");
    with_bob = ann->ok("add", {{"code", bob->ok("create_invite")}}).get<std::string>();
    with_ann = "d:" + ann_me.at("id").get<std::string>();
    sync_until_quiet({bob.get()});
    bob->ok("accept", {{"chat", with_ann}});
    sync_until_quiet({ann.get(), bob.get()});
    for (Drive* d : {ann.get(), bob.get()}) {
      EXPECT_EQ(d->ok("call_settings", {{"direct", true}}), (Json{{"direct", true}}));
      choose_devices(*d);
    }
  }

  static Json register_on(Drive& drive, const RunningServer& server, std::string_view name) {
    return drive.ok("register", {{"server", server.url()}, {"name", name}});
  }

  // The microphone is the monitor of "Voice"; the speakers stay the default.
  static void choose_devices(Drive& drive) {
    const Json devices = drive.ok("audio_devices");
    std::string input;
    for (const Json& d : devices.at("inputs"))
      if (d.at("name").get<std::string>().find("Monitor of Voice") != std::string::npos)
        input = d.at("id").get<std::string>();
    ASSERT_FALSE(input.empty()) << devices.dump();
    drive.ok("audio_choose", {{"input", input}});
  }

  // Syncs both sides (their real inbox passes) and gathers what their call ticks produced,
  // until `done` holds; the updates seen on the way are kept per side.
  bool run_until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      for (auto [drive, seen] : {std::pair{ann.get(), &ann_updates}, {bob.get(), &bob_updates}}) {
        for (const Json& u : drive->ok("sync")) seen->push_back(u);
        for (const Json& u : drive->ok("pumped_updates")) seen->push_back(u);
      }
    }
    return true;
  }

  static bool has_call_update(const std::vector<Json>& updates, const std::string& chat,
                              const std::string& state) {
    for (const Json& u : updates)
      if (u.at("kind") == "call" && u.at("chat") == chat && u.at("state") == state) return true;
    return false;
  }

  static std::vector<std::string> notes(Drive& drive, const std::string& chat) {
    std::vector<std::string> out;
    const Json page = drive.ok("history_page", {{"chat", chat}});
    for (const Json& m : page.at("messages"))
      if (m.at("system").get<bool>()) out.push_back(m.at("body").get<std::string>());
    return out;
  }

  TempDir dir;
  std::filesystem::path home_;
  TwoServers servers;
  Room ann_room, bob_room;
  std::unique_ptr<Drive> ann, bob;
  Json ann_me, bob_me;
  std::string with_bob, with_ann;
  std::vector<Json> ann_updates, bob_updates;
};

TEST_F(DriveCall, AnnCallsBobAcrossHomeserversTheyHearEachOtherMuteShowsAndHangingUpEndsBoth) {
  meet();
  const std::string ann_handle = ann_me.at("handle").get<std::string>();

  // ---- Ann calls; Bob's device rings --------------------------------------------------------
  const Json calling = ann->ok("call_start", {{"chat", with_bob}});
  EXPECT_EQ(calling.at("call").at("state"), "calling") << calling.dump();
  EXPECT_EQ(calling.at("call").at("outgoing"), true);
  ASSERT_TRUE(run_until([&] { return has_call_update(bob_updates, with_ann, "ringing"); }));
  const Json ringing = bob->ok("call_view");
  ASSERT_EQ(ringing.at("rings").size(), 1u) << ringing.dump();
  EXPECT_EQ(ringing.at("rings")[0].at("chat"), with_ann);
  EXPECT_EQ(ringing.at("rings")[0].at("from"), ann_handle);
  EXPECT_EQ(ringing.at("rings")[0].at("call"), calling.at("call").at("call"));
  EXPECT_EQ(ringing.at("call"), nullptr);

  // ---- Bob answers; the call connects -------------------------------------------------------
  const Json answered = bob->ok("call_answer", {{"chat", with_ann}});
  EXPECT_EQ(answered.at("call").at("state"), "connecting") << answered.dump();
  EXPECT_TRUE(answered.at("rings").empty());
  ASSERT_TRUE(run_until([&] {
    return ann->ok("call_view").at("call").at("state") == "active" &&
           bob->ok("call_view").at("call").at("state") == "active";
  })) << ann->ok("call_view").dump()
      << bob->ok("call_view").dump();
  EXPECT_EQ(ann->ok("call_view").at("call").at("people"), (Json{bob_me.at("handle")}));
  EXPECT_EQ(bob->ok("call_view").at("call").at("people"), (Json{ann_handle}));

  // ---- Each hears the other -----------------------------------------------------------------
  auto ann_talking = std::make_shared<std::atomic<bool>>(true);
  auto bob_talking = std::make_shared<std::atomic<bool>>(true);
  auto ann_voice = ann_room.talk(ann_hz, ann_talking);
  auto bob_voice = bob_room.talk(bob_hz, bob_talking);
  auto at_bob = std::make_shared<Recorder>();
  auto at_ann = std::make_shared<Recorder>();
  auto bob_ears = bob_room.listen(at_bob);
  auto ann_ears = ann_room.listen(at_ann);
  EXPECT_TRUE(run_until([&] { return hears(*at_bob, ann_hz); })) << "Bob never heard Ann";
  EXPECT_TRUE(run_until([&] { return hears(*at_ann, bob_hz); })) << "Ann never heard Bob";

  // ---- Ann mutes: Bob sees it, and her tone no longer reaches him ---------------------------
  EXPECT_EQ(ann->ok("call_mute", {{"on", true}}).at("call").at("muted"), true);
  EXPECT_TRUE(run_until([&] {
    return bob->ok("call_view").at("call").at("muted_people") == Json{ann_handle};
  })) << bob->ok("call_view").dump();
  forget(*at_bob);
  EXPECT_TRUE(run_until([&] {
    std::lock_guard lock(at_bob->mutex);
    return at_bob->samples.size() >= 2 * 48000;
  }));
  EXPECT_FALSE(hears(*at_bob, ann_hz)) << "a muted microphone still reached the other side";
  EXPECT_TRUE(hears(*at_ann, bob_hz)) << "Bob's side stopped when Ann muted";
  EXPECT_EQ(ann->ok("call_mute", {{"on", false}}).at("call").at("muted"), false);
  EXPECT_TRUE(
      run_until([&] { return bob->ok("call_view").at("call").at("muted_people").empty(); }));

  // ---- Ann hangs up: both calls end ---------------------------------------------------------
  const Json after = ann->ok("call_hangup");
  EXPECT_EQ(after.at("call"), nullptr);
  EXPECT_TRUE(run_until([&] { return has_call_update(bob_updates, with_ann, "ended"); }));
  EXPECT_EQ(bob->ok("call_view").at("call"), nullptr);
  for (auto [drive, chat] : {std::pair{ann.get(), with_bob}, {bob.get(), with_ann}}) {
    const std::vector<std::string> said = notes(*drive, chat);
    ASSERT_FALSE(said.empty());
    EXPECT_TRUE(said.back().starts_with("Call, 0:")) << said.back();
  }
}

// The program may end while a call runs: it hangs the call up, and its engine and audio threads,
// still at work as the process ends, must not make the exit crash.
TEST_F(DriveCall, TheProgramEndsCleanlyInTheMiddleOfACall) {
  meet();
  EXPECT_EQ(ann->ok("call_start", {{"chat", with_bob}}).at("call").at("state"), "calling");
  ASSERT_TRUE(run_until([&] { return has_call_update(bob_updates, with_ann, "ringing"); }));
  EXPECT_EQ(bob->ok("call_answer", {{"chat", with_ann}}).at("call").at("state"), "connecting");
  ASSERT_TRUE(run_until([&] {
    return ann->ok("call_view").at("call").at("state") == "active" &&
           bob->ok("call_view").at("call").at("state") == "active";
  }));
  EXPECT_EQ(ann->finish(), 0);
  // Ann's program hung up as it ended, so Bob's call ends too.
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!has_call_update(bob_updates, with_ann, "ended") && std::chrono::steady_clock::now() < end)
    for (const char* cmd : {"sync", "pumped_updates"})
      for (const Json& u : bob->ok(cmd)) bob_updates.push_back(u);
  EXPECT_TRUE(has_call_update(bob_updates, with_ann, "ended"));
  EXPECT_EQ(bob->ok("call_view").at("call"), nullptr);
  EXPECT_EQ(bob->finish(), 0);
}

}  // namespace
}  // namespace corvane::test
