#include "shell/lib/start_gate.h"

#include <utility>

namespace corvane::shell::lib {

void StartGate::arrive(Run run, Refuse refuse) {
  if (open_)
    run();
  else if (failed_)
    refuse(*failed_);
  else
    waiting_.push_back({std::move(run), std::move(refuse)});
}

void StartGate::open() {
  if (open_ || failed_) return;
  // A command that arrives while those waiting run joins the end of the line, so every
  // command still runs in the order it came.
  while (!waiting_.empty()) {
    std::vector<Waiting> waiting = std::exchange(waiting_, {});
    for (Waiting& w : waiting) w.run();
  }
  open_ = true;
}

void StartGate::fail(std::string reason) {
  if (open_ || failed_) return;
  failed_ = std::move(reason);
  std::vector<Waiting> waiting = std::exchange(waiting_, {});
  for (Waiting& w : waiting) w.refuse(*failed_);
}

}  // namespace corvane::shell::lib
