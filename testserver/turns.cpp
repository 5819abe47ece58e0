#include "testserver/turns.h"

#include <glib.h>

#include <iostream>
#include <stdexcept>

#include "core/error.h"

namespace corvane::testserver {

Turns::Open::Open(Turns& turns) : turns_(turns) {
  // Only a waiting request lets the loop run, and what runs in its wait never calls a peer.
  if (turns_.open_ >= 2) defect("turns: a third request opened inside two open ones");
  ++turns_.open_;
}

Turns::Open::~Open() {
  if (--turns_.open_ == 0 && !turns_.queue_.empty()) turns_.schedule();
}

Turns::~Turns() {
  if (source_) g_source_remove(source_);
}

void Turns::defer(std::function<void()> work) {
  queue_.push_back(std::move(work));
  // Otherwise the request that is open schedules the queue when it ends.
  if (open_ == 0) schedule();
}

void Turns::schedule() {
  if (source_) return;
  // At the priority of the sockets' sources, so that a stream of new arrivals (which queue up
  // behind) can't starve it.
  source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &Turns::on_idle, this, nullptr);
}

int Turns::on_idle(void* data) {
  auto* self = static_cast<Turns*>(data);
  // A forwarded request that arrived while nothing was open is waiting for a peer: its end
  // schedules the queue again.
  if (self->open_ > 0 || self->queue_.empty()) {
    self->source_ = 0;
    return G_SOURCE_REMOVE;
  }
  std::function<void()> work = std::move(self->queue_.front());
  self->queue_.pop_front();
  try {
    work();
  } catch (const std::exception& e) {
    std::cerr << "corvane-testserver: queued work: " << e.what() << "\n";
  }
  if (self->open_ == 0 && !self->queue_.empty()) return G_SOURCE_CONTINUE;
  self->source_ = 0;
  return G_SOURCE_REMOVE;
}

}  // namespace corvane::testserver
