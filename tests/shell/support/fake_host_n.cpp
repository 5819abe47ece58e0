/*
 * Records what the tray and notification code asks of the desktop and lets a test play the user's
 * clicks. One mutex guards the record and is shared with the icons that create_tray hands out.
 * Only emit, emit_to and show_main_window advance generation_ and notify, so these are the calls
 * that make wait look again early; other changes are seen at the next such call or at the
 * deadline.
 */
#include "tests/shell/support/fake_host_n.h"

#include "core/error.h"

namespace corvane::shell::test {
namespace {

// The shared pointer keeps the record alive, but the mutex is only referenced, so the host must
// outlive the icon. Icons of one host append to the same record.
class FakeTray : public lib::TrayIcon {
 public:
  FakeTray(std::mutex& mutex, std::shared_ptr<TrayRecord> record)
      : mutex_(mutex), record_(std::move(record)) {}
  void set_text(const std::string& id, const std::string& text) override {
    std::lock_guard lock(mutex_);
    // Read on each call, so set_tray_failing also affects icons already handed out, and can be
    // switched back. A failing call records nothing.
    if (record_->fail) throw Error::literal("the menu item is gone");
    record_->texts.emplace_back(id, text);
  }
  void set_checked(const std::string& id, bool on) override {
    std::lock_guard lock(mutex_);
    if (record_->fail) throw Error::literal("the menu item is gone");
    record_->checks.emplace_back(id, on);
  }

 private:
  std::mutex& mutex_;
  std::shared_ptr<TrayRecord> record_;
};

}  // namespace

void FakeHost::emit(std::string_view event, const app::Json& payload) {
  std::lock_guard lock(mutex_);
  emitted_.push_back({"", std::string(event), payload});
  // Advanced under the lock and before the notification, so a woken waiter sees the new value.
  ++generation_;
  changed_.notify_all();
}

void FakeHost::emit_to(std::string_view label, std::string_view event, const app::Json& payload) {
  std::lock_guard lock(mutex_);
  emitted_.push_back({std::string(label), std::string(event), payload});
  ++generation_;
  changed_.notify_all();
}

void FakeHost::show_main_window() {
  std::lock_guard lock(mutex_);
  ++shows_;
  ++generation_;
  changed_.notify_all();
}

void FakeHost::hide_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  hidden_.emplace_back(label);
}

std::unique_ptr<lib::TrayIcon> FakeHost::create_tray(
    const std::string& id, const std::string& tooltip, const std::vector<lib::MenuEntry>& menu,
    std::function<void(const std::string&)> on_menu, std::function<void()> on_activate) {
  std::lock_guard lock(mutex_);
  // Counted before the failure check, so refused attempts are included. On failure the earlier
  // menu and handlers stay.
  ++trays_;
  if (tray_failure) throw Error::literal(*tray_failure);
  tray_id_ = id;
  tooltip_ = tooltip;
  menu_ = menu;
  on_menu_ = std::move(on_menu);
  on_activate_ = std::move(on_activate);
  return std::make_unique<FakeTray>(mutex_, tray_);
}

void FakeHost::exit(int code) {
  std::lock_guard lock(mutex_);
  exits_.push_back(code);
}

std::vector<Emitted> FakeHost::emitted() {
  std::lock_guard lock(mutex_);
  return emitted_;
}
int FakeHost::shows() {
  std::lock_guard lock(mutex_);
  return shows_;
}
std::vector<int> FakeHost::exits() {
  std::lock_guard lock(mutex_);
  return exits_;
}
std::vector<std::string> FakeHost::hidden() {
  std::lock_guard lock(mutex_);
  return hidden_;
}
int FakeHost::trays_created() {
  std::lock_guard lock(mutex_);
  return trays_;
}
std::vector<lib::MenuEntry> FakeHost::menu() {
  std::lock_guard lock(mutex_);
  return menu_;
}
std::string FakeHost::tray_id() {
  std::lock_guard lock(mutex_);
  return tray_id_;
}
std::string FakeHost::tooltip() {
  std::lock_guard lock(mutex_);
  return tooltip_;
}
TrayRecord FakeHost::tray_record() {
  std::lock_guard lock(mutex_);
  return *tray_;
}
void FakeHost::set_tray_failing(bool fail) {
  std::lock_guard lock(mutex_);
  tray_->fail = fail;
}

void FakeHost::click_menu(const std::string& id) {
  std::function<void(const std::string&)> f;
  {
    std::lock_guard lock(mutex_);
    // Copied so the call runs unlocked: a handler that calls emit or show_main_window would
    // otherwise deadlock. Before a tray is created it is empty and the click does nothing.
    f = on_menu_;
  }
  if (f) f(id);
}

void FakeHost::click_icon() {
  std::function<void()> f;
  {
    std::lock_guard lock(mutex_);
    f = on_activate_;
  }
  if (f) f();
}

// The tray's menu, handlers, record and failing flag stay, and so does the trays_ count.
void FakeHost::reset() {
  std::lock_guard lock(mutex_);
  emitted_.clear();
  shows_ = 0;
  exits_.clear();
  hidden_.clear();
}

bool FakeHost::wait(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(mutex_);
      // Taken before `done` runs: if seen is 3 and an emit during `done` makes it 4, the wait
      // below returns at once instead of missing it.
      seen = generation_;
    }
    if (done()) return true;
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [&] { return generation_ != seen; })) {
      // `done` may take snapshots, which lock this mutex, so it must be free before the last look.
      lock.unlock();
      return done();
    }
  }
}

}  // namespace corvane::shell::test
