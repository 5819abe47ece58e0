// The request channel between the command handlers and the notification thread: first in
// first out, one sender slot and one receiver. Either end going away is seen by the other: a
// send to a receiver that has ended fails, and the receiver leaves its loop once the sender is
// gone.
//
// A request for a chat that already has one waiting is folded into the waiting one (the newer
// texts win, the count grows), so a burst of messages waits as one request per chat however
// long the notification service takes to answer.
//
// Threads: every member may be called from any thread; one mutex guards the queue.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "shell/notify/notify.h"

namespace corvane::shell::notify::detail {

struct NotificationRequest {
  std::string title, body;
  NotifyTarget target;
  bool silent = false;
  // How many messages this request stands for: the requests folded into it, itself included.
  std::uint64_t count = 1;
};

// The chat a notification stands for, which has at most one notification at a time: the chat
// and the account of its target. None for a target without a chat (contact requests, other
// accounts' news), whose requests are each a notification of their own.
using ChatSlot = std::pair<std::string, std::optional<std::string>>;
std::optional<ChatSlot> chat_slot(const NotifyTarget& target);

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
  // The waiting request of each chat that has one; elements of `queue_`, which keeps them in
  // place while others are added at the back or taken from the front.
  std::map<ChatSlot, NotificationRequest*> waiting_;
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
