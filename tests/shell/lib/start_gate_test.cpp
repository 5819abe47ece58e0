// The page's commands before the accounts have opened: kept in order and run once they are,
// or refused with the reason they couldn't be opened.
#include "shell/lib/start_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::shell::lib {
namespace {

// Each command records "ran <n>" or "refused <n>: <reason>" in one shared log.
struct Page {
  StartGate gate;
  std::vector<std::string> log;

  void send(int n) {
    gate.arrive([this, n] { log.push_back("ran " + std::to_string(n)); },
                [this, n](const std::string& why) {
                  log.push_back("refused " + std::to_string(n) + ": " + why);
                });
  }
};

TEST(StartGate, CommandsWaitForTheOpenAndRunInTheOrderTheyCame) {
  Page page;
  page.send(1);
  page.send(2);
  page.send(3);
  EXPECT_TRUE(page.log.empty());
  page.gate.open();
  page.send(4);
  EXPECT_EQ(page.log, (std::vector<std::string>{"ran 1", "ran 2", "ran 3", "ran 4"}));
}

TEST(StartGate, ACommandArrivingWhileTheWaitingOnesRunTakesItsTurnAfterThem) {
  Page page;
  StartGate& gate = page.gate;
  gate.arrive(
      [&] {
        page.log.push_back("ran 1");
        page.send(3);
      },
      [](const std::string&) {});
  page.send(2);
  gate.open();
  EXPECT_EQ(page.log, (std::vector<std::string>{"ran 1", "ran 2", "ran 3"}));
}

TEST(StartGate, AFailedStartRefusesTheWaitingCommandsAndEveryLaterOneWithItsReason) {
  Page page;
  page.send(1);
  page.send(2);
  page.gate.fail("the profile is damaged");
  page.send(3);
  // Neither a late open nor a second failure changes the answer.
  page.gate.open();
  page.gate.fail("another reason");
  page.send(4);
  EXPECT_EQ(page.log,
            (std::vector<std::string>{
                "refused 1: the profile is damaged", "refused 2: the profile is damaged",
                "refused 3: the profile is damaged", "refused 4: the profile is damaged"}));
}

TEST(StartGate, AnOpenGateIsNotClosedByALateFailure) {
  Page page;
  page.gate.open();
  page.gate.fail("too late");
  page.send(1);
  EXPECT_EQ(page.log, (std::vector<std::string>{"ran 1"}));
}

}  // namespace
}  // namespace corvane::shell::lib
