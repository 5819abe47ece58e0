// A `corvane-drive` child process for end-to-end tests: one account's dispatcher on a profile
// folder, spoken to over pipes one command line at a time, and started again on the same
// folder when a test restarts it.
//
// Each command waits for its one answer line. The wait has a deadline only so that a hung
// driver fails the test instead of stalling it; it is far longer than any command needs.
// A crash test instead posts a command, waits for its answer only until a moment of its
// choosing, and kills the driver there, as a power loss or a killed program would end it.
//
// Used from the test's thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::test {

using DriveJson = nlohmann::json;

class Drive {
 public:
  // Starts the driver on `profile` (made when missing). With `log`, the driver's standard
  // error (its diagnostics lines) is appended to that file, across restarts, instead of going
  // to the test's. Throws std::runtime_error when it can't be started.
  explicit Drive(std::filesystem::path profile,
                 std::optional<std::filesystem::path> log = std::nullopt);
  // Ends the driver's input and waits for it; a driver that doesn't end is killed.
  ~Drive();
  Drive(const Drive&) = delete;
  Drive& operator=(const Drive&) = delete;

  // Sends one raw line (a line feed is added) and answers the parsed answer line. Throws
  // std::runtime_error when the driver gives no line, ends, or answers something that isn't
  // a JSON object with exactly one of "ok" and "error".
  DriveJson send_line(std::string_view line);

  // Runs a command and answers its whole answer object ({"ok": …} or {"error": …}).
  DriveJson call(std::string_view cmd, const DriveJson& args = DriveJson::object());
  // Runs a command that must succeed and answers its value; a failure throws
  // std::runtime_error naming the command and its error text.
  DriveJson ok(std::string_view cmd, const DriveJson& args = DriveJson::object());
  // Runs a command that must fail and answers its error text; a success throws.
  std::string error(std::string_view cmd, const DriveJson& args = DriveJson::object());

  // Writes a command line and returns at once; `answer_by` reads its answer. Only one command
  // may be posted before its answer is read or the driver killed.
  void post(std::string_view cmd, const DriveJson& args = DriveJson::object());
  // The answer object to the posted command when its line comes before `deadline`, else
  // nothing: the command is still running. Throws std::runtime_error as `send_line` does
  // when the driver ends without an answer or answers something that isn't a reply.
  std::optional<DriveJson> answer_by(std::chrono::steady_clock::time_point deadline);
  // Kills the driver with SIGKILL wherever it is, reaps it and answers its exit status (128 +
  // 9); an answer it had not finished writing is dropped. Further commands throw until
  // `start`.
  int kill();

  // Closes the driver's input and answers its exit status (128 + the signal when a signal
  // ended it). Further commands throw until `start`.
  int finish();
  // Starts the driver again on the same folder (finishing the running one first).
  void start();
  // `finish`, which must give 0, then `start`.
  void restart();

  const std::filesystem::path& profile() const noexcept { return profile_; }
  bool running() const noexcept { return pid_ > 0; }

 private:
  // The next whole line, or nothing when none came before `deadline`.
  std::optional<std::string> read_line(std::chrono::steady_clock::time_point deadline);
  // Closes the pipes and forgets the child once it has been reaped.
  void forget_child();

  std::filesystem::path profile_;
  std::optional<std::filesystem::path> log_;
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffered_;
};

// The `sync` command on every driver in turn, round after round, until a round in which no
// account's inbox held an item (each account's inbox is looked at with the session that its
// `stream_info` names, nothing acknowledged); at most `rounds` rounds, more throws. Answers
// each driver's update objects of all its passes, in the drivers' order.
std::vector<std::vector<DriveJson>> sync_until_quiet(const std::vector<Drive*>& drives,
                                                     std::size_t rounds = 8);

// The members' names of a JSON object, in order: for checking a result's exact shape.
std::vector<std::string> keys_of(const DriveJson& object);

}  // namespace corvane::test
