// A peer of the measured call as the bench sees it: this very program started again in peer
// mode (peer.h), its command pipe on the peer's fd 3 and its event pipe on fd 4, and a thread
// that reads what it says. Descriptions and candidates go straight to `relay`, as call
// signalling would carry them to the other device; every other line waits for `wait_for`.
//
// Threads: `send` and `wait_for` from any thread; the relay runs on the reading thread.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "lines.h"

namespace bench::call_latency {

class PeerProcess {
 public:
  // Starts `exe --peer {name} --loss {loss_percent}` with the bench's environment.
  PeerProcess(const std::string& exe, char name, double loss_percent);
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  // Says "quit", waits up to 5 s for the process to end and kills it after that.
  ~PeerProcess();

  // Starts reading; `relay` gets every "desc" and "cand" line whole.
  void start_reading(std::function<void(const std::string&)> relay);
  void send(std::string_view word, std::string_view rest = {});
  void send_line(const std::string& line);
  // The rest of the first line with this word that hasn't been taken yet. Throws with the
  // peer's text when it says "error", ends, or says nothing of the kind within `seconds`.
  std::string wait_for(const std::string& word, double seconds);
  // "report", and the rest of the "stats" line that answers it.
  std::string stats();

  // CPU seconds the process has used so far (user and system, all its threads).
  double cpu_seconds() const;
  // Stops the whole process for `ms` milliseconds, as a machine too busy to run it would.
  void stall(int ms) const;
  // How many times the connection went away ("disconnected" or "closed") so far.
  int losses();
  char name() const { return name_; }

 private:
  void read_lines(std::function<void(const std::string&)> relay);

  const char name_;
  pid_t pid_ = -1;
  int to_peer_ = -1;
  int from_peer_ = -1;
  std::unique_ptr<LineWriter> writer_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::string> lines_;
  bool ended_ = false;
  int losses_ = 0;
};

}  // namespace bench::call_latency
