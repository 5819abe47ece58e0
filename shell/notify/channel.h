// The request channel between the command handlers and the notification thread: unbounded,
// first in first out, one sender slot and one receiver. Either end going away is seen by the
// other: a send to a receiver that has ended fails, and the receiver leaves its loop once the
// sender is gone.
//
// Threads: every member may be called from any thread; one mutex guards the queue.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell/notify/notify.h"

namespace corvane::shell::notify::detail {

struct NotificationRequest {
  std::string title, body;
  NotifyTarget target;
  bool silent = false;
};

class Channel {
 public:
  // False when the receiver has ended; the request is then dropped.
  bool push(NotificationRequest request);
  std::optional<NotificationRequest> try_take();
  bool sender_alive();
  void close_sender();
  void close_receiver();

 private:
  std::mutex mutex_;
  std::deque<NotificationRequest> queue_;
  bool sender_alive_ = true, receiver_alive_ = true;
};

// The sending end; the sender is gone when this is destroyed.
class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  ~Sender() { channel_->close_sender(); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  bool send(NotificationRequest request) { return channel_->push(std::move(request)); }

 private:
  std::shared_ptr<Channel> channel_;
};

// The notification thread's body: owns the bus connection until the bus fails or the sender
// is gone, shows the channel's requests in order and turns clicks into `on_click`.
void thread_main(lib::Host& host, std::shared_ptr<Channel> channel);

// The body as sent to the service: unchanged, or with "&", "<" and ">" written as entities
// when the service reads markup in bodies.
std::string prepare_body(std::string body, bool markup);

}  // namespace corvane::shell::notify::detail
