/*
 * Stands in for the desktop by keeping a record of the calls made on it, guarded by one mutex.
 * Calls from the shell go through Change, which advances generation_ and wakes wait, while the
 * test's setters and snapshot readers take a plain lock and wake nobody. Refusals set by the test
 * are checked before anything is stored. The mutex is not recursive, so no member may call another
 * locking member, or a handler, while it holds the lock.
 */
#include "tests/shell/support/fake_host.h"

#include <chrono>

#include "core/error.h"

namespace corvane::test {

using shell::lib::MenuEntry;
using shell::lib::WindowSettings;

// The lock over one change to the record; waiters look again once it is made.
class FakeHost::Change {
 public:
  explicit Change(FakeHost& host) : host_(host), lock_(host.mutex_) {}
  // Runs on early returns and throws too, so a refused call also wakes waiters. The body finishes
  // before lock_ is destroyed, so the counter changes under the mutex.
  ~Change() {
    ++host_.generation_;
    host_.changed_.notify_all();
  }
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;

 private:
  FakeHost& host_;
  std::lock_guard<std::mutex> lock_;
};

// Writes into the host's current tray_, so the host must outlive the icon. If create_tray succeeds
// again, an older icon's changes land in the new record.
class FakeTray final : public shell::lib::TrayIcon {
 public:
  explicit FakeTray(FakeHost& host) : host_(host) {}
  void set_text(const std::string& id, const std::string& text) override {
    FakeHost::Change change(host_);
    // Checked before recording, so a refused change leaves no entry. The same refusal governs
    // set_checked.
    if (host_.tray_text_refusal_) throw Error::composed(*host_.tray_text_refusal_);
    host_.tray_->texts.emplace_back(id, text);
  }
  void set_checked(const std::string& id, bool on) override {
    FakeHost::Change change(host_);
    if (host_.tray_text_refusal_) throw Error::composed(*host_.tray_text_refusal_);
    host_.tray_->checks.emplace_back(id, on);
  }

 private:
  FakeHost& host_;
};

void FakeHost::emit(std::string_view event, const app::Json& payload) {
  Change change(*this);
  emitted_.push_back({"", std::string(event), payload});
}

void FakeHost::emit_to(std::string_view label, std::string_view event, const app::Json& payload) {
  Change change(*this);
  emitted_.push_back({std::string(label), std::string(event), payload});
}

void FakeHost::set_title(std::string_view label, const std::string& title) {
  Change change(*this);
  const auto it = windows_.find(label);
  // An unknown label is ignored and creates no window.
  if (it != windows_.end()) it->second = title;
}

bool FakeHost::has_window(std::string_view label) {
  // A plain lock, not a Change: conditions given to wait call readers like this one, and if
  // reading counted as a change, wait would wake itself in a busy loop.
  std::lock_guard lock(mutex_);
  return windows_.find(label) != windows_.end();
}

std::optional<std::string> FakeHost::focus_window(std::string_view label) {
  Change change(*this);
  if (windows_.find(label) == windows_.end()) return "no window " + std::string(label);
  focused_.emplace_back(label);
  return std::nullopt;
}

std::optional<std::string> FakeHost::create_window(const WindowSettings& wanted) {
  Change change(*this);
  // The set refusal wins over the duplicate check, and in both cases created_ and windows_ stay as
  // they were.
  if (window_refusal_) return window_refusal_;
  if (windows_.find(wanted.label) != windows_.end()) return "a window " + wanted.label + " exists";
  windows_.emplace(wanted.label, wanted.title);
  created_.push_back(wanted);
  return std::nullopt;
}

void FakeHost::show_main_window() {
  Change change(*this);
  if (windows_.find("main") != windows_.end()) ++shown_main_;
}

void FakeHost::hide_window(std::string_view label) {
  Change change(*this);
  // Recorded whether or not the window exists; windows_ is not touched, so has_window still finds
  // it.
  hidden_.emplace_back(label);
}

std::optional<std::filesystem::path> FakeHost::save_dialog(const std::string& suggested_name) {
  Change change(*this);
  dialog_names_.push_back(suggested_name);
  // The answer is not used up: later dialogs get the same one until the test sets another. Before
  // the first is set it is empty.
  return save_answer_;
}

std::unique_ptr<shell::lib::TrayIcon> FakeHost::create_tray(
    const std::string& id, const std::string& tooltip, const std::vector<MenuEntry>& menu,
    std::function<void(const std::string&)> on_menu, std::function<void()> on_activate) {
  Change change(*this);
  ++tray_requests_;
  if (tray_refusal_) throw Error::composed(*tray_refusal_);
  // Replaces the whole record, so texts and checks of an earlier tray are dropped. A refusal above
  // leaves the earlier tray in place.
  tray_ = Tray{id, tooltip, menu, std::move(on_menu), std::move(on_activate), {}, {}};
  return std::make_unique<FakeTray>(*this);
}

void FakeHost::open_uri(const std::string& uri) {
  Change change(*this);
  opened_.push_back(uri);
}

void FakeHost::relaunch() {
  Change change(*this);
  ++relaunches_;
}

std::vector<std::string> FakeHost::opened() {
  std::lock_guard lock(mutex_);
  return opened_;
}

int FakeHost::relaunches() {
  std::lock_guard lock(mutex_);
  return relaunches_;
}

void FakeHost::exit(int code) {
  Change change(*this);
  // Only noted: the process runs on, so several codes can pile up, and after 0 then 3 exit_code
  // gives 3.
  exit_codes_.push_back(code);
}

int FakeHost::shown_main() {
  std::lock_guard lock(mutex_);
  return shown_main_;
}

std::optional<int> FakeHost::exit_code() {
  std::lock_guard lock(mutex_);
  if (exit_codes_.empty()) return std::nullopt;
  return exit_codes_.back();
}

std::vector<int> FakeHost::exit_codes() {
  std::lock_guard lock(mutex_);
  return exit_codes_;
}

void FakeHost::add_window(const std::string& label, const std::string& title) {
  std::lock_guard lock(mutex_);
  // Adds the window or retitles an existing one. It leaves created_ alone, so created() lists only
  // what the shell asked for.
  windows_[label] = title;
}

void FakeHost::answer_save_dialog(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(mutex_);
  save_answer_ = std::move(path);
}

void FakeHost::refuse_windows(std::string why) {
  std::lock_guard lock(mutex_);
  window_refusal_ = std::move(why);
}

void FakeHost::refuse_tray(std::string why) {
  std::lock_guard lock(mutex_);
  tray_refusal_ = std::move(why);
}

void FakeHost::refuse_tray_text(std::string why) {
  std::lock_guard lock(mutex_);
  tray_text_refusal_ = std::move(why);
}

// tray_requests_ is kept as well, so a test counting trays after a reset must compare with the
// earlier value.
void FakeHost::reset() {
  std::lock_guard lock(mutex_);
  emitted_.clear();
  created_.clear();
  focused_.clear();
  hidden_.clear();
  dialog_names_.clear();
  shown_main_ = 0;
  exit_codes_.clear();
  opened_.clear();
  relaunches_ = 0;
}

std::vector<Emitted> FakeHost::emitted() {
  std::lock_guard lock(mutex_);
  return emitted_;
}

std::vector<Emitted> FakeHost::emitted(std::string_view event) {
  std::lock_guard lock(mutex_);
  std::vector<Emitted> out;
  for (const Emitted& e : emitted_)
    if (e.event == event) out.push_back(e);
  return out;
}

std::optional<std::string> FakeHost::title(const std::string& label) {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<WindowSettings> FakeHost::created() {
  std::lock_guard lock(mutex_);
  return created_;
}

std::vector<std::string> FakeHost::focused() {
  std::lock_guard lock(mutex_);
  return focused_;
}

std::vector<std::string> FakeHost::hidden() {
  std::lock_guard lock(mutex_);
  return hidden_;
}

std::vector<std::string> FakeHost::dialog_names() {
  std::lock_guard lock(mutex_);
  return dialog_names_;
}

std::optional<FakeHost::Tray> FakeHost::tray() {
  std::lock_guard lock(mutex_);
  return tray_;
}

int FakeHost::tray_requests() {
  std::lock_guard lock(mutex_);
  return tray_requests_;
}

// The handlers run without the lock: they call back into the host.
void FakeHost::click_menu(const std::string& id) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock, so the handler stays alive even if the tray is replaced while it
    // runs. The id is not checked against the menu.
    if (tray_) handler = tray_->on_menu;
  }
  if (handler) handler(id);
}

void FakeHost::click_icon() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    if (tray_) handler = tray_->on_activate;
  }
  if (handler) handler();
}

bool FakeHost::wait(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::unique_lock lock(mutex_);
  for (;;) {
    // Read before `done` looks, so that a change made while it looks still wakes us.
    const std::uint64_t seen = generation_;
    // Released because `done` may call the snapshot readers, which lock the same mutex.
    lock.unlock();
    if (done()) return true;
    lock.lock();
    // If seen is 7 and a change during `done` makes it 8, the predicate already holds and the loop
    // looks again without sleeping.
    if (!changed_.wait_until(lock, deadline, [&] { return generation_ != seen; })) {
      lock.unlock();
      // The deadline passed with no new change; the last look decides the result.
      return done();
    }
  }
}

}  // namespace corvane::test
