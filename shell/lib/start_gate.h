// The page's commands while the accounts are still opening. The window opens first and its
// page starts asking at once; the profiles open on a thread of their own meanwhile, so a
// command that comes before them waits here instead of being refused, and runs, in the order
// the page sent it, as soon as they are open. When they can't be opened, every waiting
// command and every later one is refused with the reason.
//
//   arrive(cmd) ──► waiting ──open()──► each run, in order; later ones run at once
//                           └─fail(why)──► each refused with `why`; later ones too
//
// Threads: the interface thread only (the command handler and the set-up's last step).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::shell::lib {

class StartGate {
 public:
  using Run = std::function<void()>;
  using Refuse = std::function<void(const std::string& reason)>;

  // Runs the command now when the gate is open, refuses it when the start failed, and keeps
  // it otherwise. Exactly one of the two is ever called.
  void arrive(Run run, Refuse refuse);
  // Opens the gate: the waiting commands run first, in their order, then every later one.
  void open();
  // Refuses the waiting commands and every later one with `reason`.
  void fail(std::string reason);

 private:
  struct Waiting {
    Run run;
    Refuse refuse;
  };
  bool open_ = false;
  std::optional<std::string> failed_;
  std::vector<Waiting> waiting_;
};

}  // namespace corvane::shell::lib
