/*
 * Carries notification requests from the callers to the notification thread, and clicks back to
 * the page. `send` pushes into the channel through the sender that `start` stored, and the thread
 * drains it with `try_take`; requests for a chat that already has one waiting are merged on the
 * way. A click takes the other direction: `on_click` stores its target in a single slot, which
 * `take` empties. The two slots and the channel each have their own mutex.
 */
#include "shell/notify/notify.h"

#include <pthread.h>

#include <exception>
#include <mutex>
#include <thread>

#include "shell/notify/channel.h"

namespace corvane::shell::notify {
namespace {

struct RequestSlot {
  std::mutex mutex;
  std::unique_ptr<detail::Sender> sender;
};
RequestSlot& requests() {
  static RequestSlot* slot = new RequestSlot;  // outlives every thread that may still send
  return *slot;
}

struct ClickSlot {
  std::mutex mutex;
  // Holds one click at most; a newer one overwrites it.
  std::optional<NotifyTarget> target;
};
ClickSlot& pending_click() {
  static ClickSlot* slot = new ClickSlot;
  return *slot;
}

app::Json text_or_null(const std::optional<std::string>& s) {
  return s ? app::Json(*s) : app::Json(nullptr);
}

std::optional<std::string> optional_text(const app::Json& args, const char* key) {
  auto it = args.find(key);
  // A missing key and a value that isn't text, null included, both count as absent.
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

namespace detail {

// The account is part of the slot next to the chat key. A target without a chat has no slot, so
// its requests are neither merged nor replaced.
std::optional<ChatSlot> chat_slot(const NotifyTarget& target) {
  if (!target.chat) return std::nullopt;
  return ChatSlot{*target.chat, target.account};
}

bool Channel::push(NotificationRequest request) {
  std::lock_guard lock(mutex_);
  // False here is what `send` reports as the missing session bus.
  if (!receiver_alive_) return false;
  std::optional<ChatSlot> slot = chat_slot(request.target);
  if (slot) {
    if (auto it = waiting_.find(*slot); it != waiting_.end()) {
      // The merged request keeps its place in the queue and takes the newest text and silence.
      // Counts add up: 2 waiting and 1 new make 3.
      NotificationRequest& w = *it->second;
      w.title = std::move(request.title);
      w.body = std::move(request.body);
      w.silent = request.silent;
      w.count += request.count;
      return true;
    }
  }
  queue_.push_back(std::move(request));
  // `waiting_` points into the queue, so an entry must go whenever its request leaves the queue.
  if (slot) waiting_.emplace(std::move(*slot), &queue_.back());
  return true;
}

std::optional<NotificationRequest> Channel::try_take() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  NotificationRequest r = std::move(queue_.front());
  queue_.pop_front();
  // From here the chat's next push queues a new request instead of writing through a pointer to
  // the popped one.
  if (auto slot = chat_slot(r.target)) waiting_.erase(*slot);
  return r;
}

bool Channel::sender_alive() {
  std::lock_guard lock(mutex_);
  return sender_alive_;
}

void Channel::close_sender() {
  std::lock_guard lock(mutex_);
  sender_alive_ = false;
}

void Channel::close_receiver() {
  std::lock_guard lock(mutex_);
  // Set under the same lock as the clearing, so no push can slip a request into a queue that
  // nobody will read.
  receiver_alive_ = false;
  waiting_.clear();
  queue_.clear();
}

}  // namespace detail

app::Json serialize_target(const NotifyTarget& t) {
  return app::Json{{"chat", text_or_null(t.chat)}, {"account", text_or_null(t.account)}};
}

void start(lib::Host& host) {
  auto channel = std::make_shared<detail::Channel>();
  auto sender = std::make_unique<detail::Sender>(channel);
  try {
    // The thread is detached and holds `host` by reference, so `host` must outlive it. The channel
    // is shared and lives as long as either end needs it.
    std::thread([&host, channel] {
      pthread_setname_np(pthread_self(), "notifications");
      detail::thread_main(host, channel);
    }).detach();
  } catch (const std::exception&) {
    return;  // no thread: the slot stays as it was
  }
  // Declared outside the locked block, so the previous sender is destroyed after the mutex is
  // released.
  std::unique_ptr<detail::Sender> old;
  {
    std::lock_guard lock(requests().mutex);
    old = std::exchange(requests().sender, std::move(sender));
  }
}

std::optional<std::string> send(std::string title, std::string body, NotifyTarget target,
                                bool silent) {
  // Held through the push, so `start` can't swap the sender out during it.
  std::lock_guard lock(requests().mutex);
  if (!requests().sender) return "no notification thread";
  if (!requests().sender->send({std::move(title), std::move(body), std::move(target), silent})) {
    return "no session bus for notifications";
  }
  return std::nullopt;
}

app::CommandResult show_command(tray::TrayState* tray, const app::Json& args) {
  // A request dropped for do-not-disturb gets the same null answer as one that was queued.
  if (tray != nullptr && tray->do_not_disturb.load()) return app::CommandResult::value(nullptr);
  auto silent = args.find("silent");
  auto err =
      send(optional_text(args, "title").value_or(""), optional_text(args, "body").value_or(""),
           NotifyTarget{optional_text(args, "chat"), optional_text(args, "account")},
           silent != args.end() && silent->is_boolean() && silent->get<bool>());
  if (err) return app::CommandResult::error(*err);
  return app::CommandResult::value(nullptr);
}

app::CommandResult permission_command() { return app::CommandResult::value("granted"); }

app::Json take() {
  std::optional<NotifyTarget> target;
  {
    std::lock_guard lock(pending_click().mutex);
    // Read and emptied under one lock, so two concurrent callers can't both get the same click.
    target = std::exchange(pending_click().target, std::nullopt);
  }
  return target ? serialize_target(*target) : app::Json(nullptr);
}

void on_click(lib::Host& host, NotifyTarget target) {
  {
    std::lock_guard lock(pending_click().mutex);
    // Stored before the page is told, so a `take` made in response to the event finds it.
    pending_click().target = std::move(target);
  }
  host.show_main_window();
  try {
    host.emit_to("main", "corvane://notify-click", nullptr);
  } catch (const std::exception&) {
    // The click is stored; the page also asks for it when it next looks.
  }
}

}  // namespace corvane::shell::notify
