// The tray icon through the status-notifier indicator library, loaded at run time so the
// program starts (without a tray) where none is installed. Only the few functions we call
// are declared here, with our own types.
#include <dlfcn.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "tray_impl.h"

namespace webview::detail {
namespace {

using IndicatorNew = void* (*)(const char* id, const char* icon_name, int category);
using IndicatorSetStatus = void (*)(void* indicator, int status);
using IndicatorSetMenu = void (*)(void* indicator, GtkMenu* menu);
using IndicatorSetText = void (*)(void* indicator, const char* text);
using IndicatorSetTarget = void (*)(void* indicator, GtkWidget* menu_item);

// These go to the library as plain ints in place of its own enums, so the values must match its
// ABI.
constexpr int category_application_status = 0;
constexpr int status_passive = 0;
constexpr int status_active = 1;

// Either all the required pointers are set or create is null, which marks the whole table as
// unusable. Only the last one may be null in a usable table.
struct IndicatorApi {
  IndicatorNew create = nullptr;
  IndicatorSetStatus set_status = nullptr;
  IndicatorSetMenu set_menu = nullptr;
  IndicatorSetText set_icon_theme_path = nullptr;
  IndicatorSetText set_title = nullptr;
  IndicatorSetTarget set_secondary_activate_target = nullptr;  // optional
};

// Interface thread only. The library stays loaded for the life of the process.
const IndicatorApi& indicator_api() {
  // Declared before api because the initializer below writes to it. Both are set up once, so a
  // failed load isn't retried: later calls throw the same message.
  static std::string failure;
  static IndicatorApi api = [] {
    IndicatorApi loaded;
    void* library = nullptr;
    // The first name that loads wins. If neither does, failure keeps the loader's message for the
    // last one tried.
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
      library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (library) break;
      failure = dlerror();
    }
    if (!library) return loaded;
    auto symbol = [&](const char* name) { return dlsym(library, name); };
    loaded.create = reinterpret_cast<IndicatorNew>(symbol("app_indicator_new"));
    loaded.set_status = reinterpret_cast<IndicatorSetStatus>(symbol("app_indicator_set_status"));
    loaded.set_menu = reinterpret_cast<IndicatorSetMenu>(symbol("app_indicator_set_menu"));
    loaded.set_icon_theme_path =
        reinterpret_cast<IndicatorSetText>(symbol("app_indicator_set_icon_theme_path"));
    loaded.set_title = reinterpret_cast<IndicatorSetText>(symbol("app_indicator_set_title"));
    loaded.set_secondary_activate_target =
        reinterpret_cast<IndicatorSetTarget>(symbol("app_indicator_set_secondary_activate_target"));
    if (!loaded.create || !loaded.set_status || !loaded.set_menu || !loaded.set_icon_theme_path ||
        !loaded.set_title) {
      failure = "the indicator library lacks a function we need";
      // Clears the pointers that were found, so the create check below also catches a library that
      // is only partly usable.
      loaded = IndicatorApi{};
    }
    return loaded;
  }();
  if (!api.create) throw std::runtime_error("no tray indicator library (" + failure + ")");
  return api;
}

// Shared between the tray and the signal data of its menu items, so a click that arrives while the
// widgets still exist finds the functions even after the tray object is gone.
struct Callbacks {
  std::function<void(const std::string&)> on_menu;
  std::function<void()> on_activate;
};

// One per clickable entry, on the heap and owned by its signal connection, whose destroy notifier
// deletes it.
struct ItemData {
  std::shared_ptr<Callbacks> callbacks;
  std::string id;
};

// The menu owns the item; this only points to it. The handler id is kept so that set_checked can
// silence that one connection.
struct Entry {
  GtkWidget* item = nullptr;
  gulong handler = 0;
  bool check = false;
};

// The constructor touches GTK directly and so must run on the interface thread, which make_tray
// sees to. The other methods may be called from elsewhere, as they go through the Loop.
class IndicatorTray final : public Tray {
 public:
  IndicatorTray(std::shared_ptr<Loop> loop, const TrayOptions& wanted) : loop_(std::move(loop)) {
    const IndicatorApi& api = indicator_api();
    callbacks_ = std::make_shared<Callbacks>(Callbacks{wanted.on_menu, wanted.on_activate});
    std::filesystem::path icon(wanted.icon_path);
    // The library takes an icon name and a search folder rather than a file: "/opt/x/tray.png"
    // becomes the name "tray" here and the folder "/opt/x" below.
    indicator_ = api.create(wanted.id.c_str(), icon.stem().c_str(), category_application_status);
    if (!indicator_) throw std::runtime_error("the tray indicator could not be made");
    if (icon.has_parent_path()) api.set_icon_theme_path(indicator_, icon.parent_path().c_str());
    api.set_title(indicator_, wanted.tooltip.c_str());

    menu_ = gtk_menu_new();
    // A new menu has a floating reference; sinking it makes it ours, to be matched by the
    // g_object_unref in the destructor.
    g_object_ref_sink(menu_);
    for (const auto& e : wanted.menu) add_entry(e);
    // Hosts that offer a secondary activation (often a middle click) reach on_activate
    // through this item, which is never shown in the menu.
    if (api.set_secondary_activate_target) {
      GtkWidget* activate = gtk_menu_item_new_with_label("");
      gtk_widget_set_no_show_all(activate, TRUE);
      // The signal data is a heap-held shared_ptr, so the connection has its own share of the
      // callbacks until the notifier deletes it.
      auto* keep = new std::shared_ptr<Callbacks>(callbacks_);
      g_signal_connect_data(
          activate, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto& c = *static_cast<std::shared_ptr<Callbacks>*>(data);
            if (c->on_activate) c->on_activate();
          }),
          keep,
          +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Callbacks>*>(data); },
          G_CONNECT_DEFAULT);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), activate);
      api.set_secondary_activate_target(indicator_, activate);
    }
    api.set_menu(indicator_, GTK_MENU(menu_));
    // Activated last, once the title and the menu are in place.
    api.set_status(indicator_, status_active);
  }

  // Copies the two pointers instead of capturing this, because from another thread the posted work
  // may run after this object is gone.
  ~IndicatorTray() override {
    void* indicator = indicator_;
    GtkWidget* menu = menu_;
    auto release = [indicator, menu] {
      indicator_api().set_status(indicator, status_passive);
      g_object_unref(indicator);
      // Destroying the menu takes its items down and with them their signal data; the unref then
      // gives up our own reference.
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    };
    loop_->post(release);  // after the loop has ended, the process ends with them
  }

  void set_text(const std::string& id, const std::string& text) override {
    apply(id, [&](Entry& e) { gtk_menu_item_set_label(GTK_MENU_ITEM(e.item), text.c_str()); });
  }

  void set_checked(const std::string& id, bool on) override {
    apply(id, [&](Entry& e) {
      // A plain entry is left alone without an error, while an unknown id throws from apply.
      if (!e.check) return;
      // A state set from code is not a click: the handler stays quiet.
      g_signal_handler_block(e.item, e.handler);
      // GTK emits "activate" when this changes the state, the same signal a click gives, hence the
      // block around it.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(e.item), on);
      g_signal_handler_unblock(e.item, e.handler);
    });
  }

 private:
  // Looks the entry up and runs f on the interface thread, waiting for the outcome, so f may
  // capture the caller's locals by reference. An unknown id is thrown here, on the caller's
  // thread; a loop that has ended makes the call a silent no-op.
  template <class F>
  void apply(const std::string& id, F&& f) {
    enum { done, unknown, gone };
    int result = loop_->call<int>(
        [&]() -> int {
          auto it = entries_.find(id);
          if (it == entries_.end()) return unknown;
          f(it->second);
          return done;
        },
        gone);
    if (result == unknown) throw std::runtime_error("the tray menu has no entry \"" + id + "\"");
  }

  void add_entry(const TrayEntry& e) {
    if (e.kind == TrayEntry::Kind::Separator) {
      GtkWidget* separator = gtk_separator_menu_item_new();
      gtk_widget_show(separator);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), separator);
      return;
    }
    Entry entry;
    entry.check = e.kind == TrayEntry::Kind::Check;
    entry.item = entry.check ? gtk_check_menu_item_new_with_label(e.text.c_str())
                             : gtk_menu_item_new_with_label(e.text.c_str());
    // Set before the handler is connected, so an entry that starts out checked doesn't report a
    // click.
    if (entry.check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry.item), e.checked);
    gtk_widget_set_sensitive(entry.item, e.enabled);
    auto* data = new ItemData{callbacks_, e.id};
    entry.handler = g_signal_connect_data(
        entry.item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
          auto* item = static_cast<ItemData*>(d);
          if (item->callbacks->on_menu) item->callbacks->on_menu(item->id);
        }),
        data, +[](gpointer d, GClosure*) { delete static_cast<ItemData*>(d); }, G_CONNECT_DEFAULT);
    gtk_widget_show(entry.item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), entry.item);
    // Separators never get here, so they can't be addressed. If an id repeats, the later entry
    // replaces the earlier one in the map, though both stay in the menu.
    entries_[e.id] = entry;
  }

  std::shared_ptr<Loop> loop_;
  std::shared_ptr<Callbacks> callbacks_;
  void* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::map<std::string, Entry> entries_;
};

}  // namespace

// Builds the tray on the interface thread and waits for it. An exception there is carried back as
// text and thrown again on the caller's thread; a null tray with no text means the loop didn't run
// the work.
std::unique_ptr<Tray> make_tray(const std::shared_ptr<Loop>& loop, const TrayOptions& wanted) {
  std::string failure;
  auto tray = loop->call<std::unique_ptr<Tray>>(
      [&]() -> std::unique_ptr<Tray> {
        try {
          return std::make_unique<IndicatorTray>(loop, wanted);
        } catch (const std::exception& e) {
          failure = e.what();
          return nullptr;
        }
      },
      nullptr);
  if (!tray) throw std::runtime_error(failure.empty() ? "the application isn't running" : failure);
  return tray;
}

}  // namespace webview::detail
