// Whose turn it is at the store while a request waits for a peer.
//
// A request's peer call keeps the main loop running (peers.h), so other work can arrive while
// the request's transaction is open. The server answers what peers forward at once, inside
// that transaction (server.cpp); everything else that touches the store or the context's
// per-request state queues itself with `defer`: every other request, and each stream frame
// that `must_wait`. Once no request is open, the queued work runs in the order it came, one
// piece per loop iteration, from an idle source of its own.
//
// Main-loop thread only.
#pragma once

#include <deque>
#include <functional>

namespace corvane::testserver {

class Turns {
 public:
  Turns() = default;
  ~Turns();
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  // A request that is being handled, from construction to destruction. At most two are open at
  // once: a waiting request and a forwarded one answered during its peer call.
  class Open {
   public:
    explicit Open(Turns& turns);
    ~Open();
    Open(const Open&) = delete;
    Open& operator=(const Open&) = delete;

   private:
    Turns& turns_;
  };

  // How many requests are open.
  int open() const { return open_; }
  // Whether work that touches the store has to queue: a request is open, or earlier work is
  // still queued and must go first.
  bool must_wait() const { return open_ > 0 || !queue_.empty(); }
  // Runs `work` after the work queued before it, once no request is open.
  void defer(std::function<void()> work);

 private:
  void schedule();
  static int on_idle(void* self);

  int open_ = 0;
  std::deque<std::function<void()>> queue_;
  unsigned source_ = 0;  // the idle source that runs the queue, while there is one
};

}  // namespace corvane::testserver
