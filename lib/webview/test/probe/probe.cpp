// A tiny program on webview::App for the desktop tests: one window "main" showing the probe
// page, and commands that answer in each of the ways a real handler can.
#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>

#include "probe_page.h"
#include "webview/app.h"

using nlohmann::json;

// Registers every callback first and then hands control to app.run, whose result is the exit
// status. The callbacks capture locals of main by reference, so those have to live as long as the
// app runs.
int main(int argc, char** argv) {
  const webview::AssetTable& assets = probe_page();

  webview::AppConfig config;
  config.app_id = "local.webview.probe";
  config.assets = &assets;
  config.csp = webview::content_security_policy(probe_page_script_hashes(), false);
  config.automation_allowed = true;
  webview::App app(config);

  // Guards the lists below, which callbacks fill and commands read back, possibly on different
  // threads.
  std::mutex mutex;
  json second_starts = json::array();
  std::unique_ptr<webview::Tray> tray;
  std::vector<std::string> tray_clicks;
  std::vector<std::string> close_requests;

  app.on_ready([&] {
    webview::WindowOptions main;
    main.label = "main";
    main.title = "Probe";
    main.width = 640;
    main.height = 480;
    main.min_width = 320;
    main.min_height = 240;
    // A returned value is an error message. Without its window the probe is of no use, so it quits
    // with status 1 instead of leaving the tests to wait.
    if (auto error = app.create_window(main)) {
      std::fprintf(stderr, "probe: %s\n", error->c_str());
      app.quit(1);
    }
  });
  // Windows whose label begins with "keep-" stay when the user closes them.
  app.on_close_request([&](const std::string& label) {
    std::lock_guard lock(mutex);
    // Noted before the decision, so "closes" reports refused and granted requests alike: "keep-a"
    // is listed and stays, "b" is listed and goes.
    close_requests.push_back(label);
    return label.starts_with("keep-");
  });
  app.on_second_start([&](std::vector<std::string> args, std::string cwd) {
    std::lock_guard lock(mutex);
    second_starts.push_back({{"args", args}, {"cwd", cwd}});
  });
  app.on_command([&](const std::string& label, std::string name, std::string args_json,
                     webview::Reply reply) {
    // With exceptions turned off, malformed text gives a discarded value instead of throwing out
    // of the handler.
    json args = json::parse(args_json, nullptr, false);
    if (name == "echo") {
      // resolve() takes JSON text, not a plain string, hence the dump() here and in the commands
      // below.
      reply.resolve(json{{"label", label}, {"args", args}}.dump());
    } else if (name == "fail") {
      reply.reject("it failed");
    } else if (name == "throw") {
      // Leaves the handler without having answered, so what the page receives is up to the app.
      throw std::runtime_error("the handler threw");
    } else if (name == "not_json") {
      reply.resolve("{not json");
    } else if (name == "twice") {
      // Three answers to one call; the page shows which of them counts.
      reply.resolve("1");
      reply.resolve("2");
      reply.reject("too late");
    } else if (name == "later") {
      // The handler returns before the thread is done, so the reply and the arguments are copied
      // into it.
      std::thread([reply, args] { reply.resolve(args.dump()); }).detach();
    } else if (name == "later_fail") {
      std::thread([reply] { reply.reject("it failed later"); }).detach();
    } else if (name == "drop") {
      // The thread owns the reply and ends without using it, so the call is left with a reply that
      // was destroyed unanswered.
      std::thread([reply = std::move(reply)] {}).detach();
    } else if (name == "emit") {
      // From another thread, as the shell's background work does.
      std::thread([&app, reply, args] {
        // A missing payload is sent as the JSON text "null".
        auto payload = args.value("payload", json()).dump();
        if (args.contains("label"))
          app.emit_to(args["label"].get<std::string>(), args["event"].get<std::string>(), payload);
        else
          app.emit(args["event"].get<std::string>(), payload);
        reply.resolve("null");
      }).detach();
    } else if (name == "csp") {
      reply.resolve(json(config.csp).dump());
    } else if (name == "second_starts") {
      std::lock_guard lock(mutex);
      reply.resolve(second_starts.dump());
    } else if (name == "window") {
      std::thread([&app, reply, args] {
        webview::WindowOptions options;
        options.label = args["label"].get<std::string>();
        options.title = options.label;
        // The other two questions are asked even when creation fails, so one answer shows the
        // error beside what the app then knows of that label.
        auto error = app.create_window(options);
        json answer{{"error", error ? json(*error) : json()},
                    {"has", app.has_window(options.label)},
                    {"focus", app.focus_window(options.label) ? "failed" : "ok"}};
        reply.resolve(answer.dump());
      }).detach();
    } else if (name == "closes") {
      std::lock_guard lock(mutex);
      reply.resolve(json(close_requests).dump());
    } else if (name == "has") {
      reply.resolve(json(app.has_window(args["label"].get<std::string>())).dump());
    } else if (name == "save") {
      // A worker thread waits for the user's choice, as the shell's commands do.
      std::thread([&app, reply, args] {
        // Stays empty when the page names no folder, which is different from passing an empty
        // path.
        std::optional<std::string> folder;
        if (args.contains("folder")) folder = args["folder"].get<std::string>();
        auto path = app.save_dialog(args["name"].get<std::string>(), folder);
        // A dialog that gives no path resolves with {"path": null}; it is not an error.
        reply.resolve(json{{"path", path ? json(*path) : json()}}.dump());
      }).detach();
    } else if (name == "tray") {
      std::thread([&, reply] {
        webview::TrayOptions wanted;
        wanted.id = "probe_tray";
        wanted.tooltip = "Probe";
        // A path with no file behind it, so the tray has to cope with an icon that can't be
        // loaded.
        wanted.icon_path = "/nonexistent/probe-icon.png";
        using Kind = webview::TrayEntry::Kind;
        wanted.menu = {{Kind::Item, "show", "Show"},
                     {Kind::Separator, "", ""},
                     {Kind::Check, "dnd", "Do not disturb", true, false}};
        wanted.on_menu = [&](const std::string& id) {
          std::lock_guard lock(mutex);
          tray_clicks.push_back(id);
        };
        try {
          auto made = app.create_tray(wanted);
          std::lock_guard lock(mutex);
          // Moved out to main's variable, because the local one would destroy the tray when this
          // thread ends. It also lets "tray_poke" reach it later, so "tray" has to be called
          // first.
          tray = std::move(made);
          reply.resolve("null");
        } catch (const std::exception& e) {
          reply.reject(e.what());
        }
      }).detach();
    } else if (name == "tray_poke") {
      // What the shell does from its threads: states and labels set from code.
      std::thread([&, reply] {
        try {
          // On, off and on again leaves the entry checked. The unknown id "nope" comes last, so
          // the valid changes have been made before it is tried.
          tray->set_checked("dnd", true);
          tray->set_checked("dnd", false);
          tray->set_checked("dnd", true);
          tray->set_text("show", "Show the window");
          tray->set_text("nope", "x");
          reply.resolve("\"no error\"");
        } catch (const std::exception& e) {
          // An exception's text is also sent through resolve(), so the page reads either outcome
          // as a plain value.
          reply.resolve(json(e.what()).dump());
        }
      }).detach();
    } else if (name == "tray_clicks") {
      std::lock_guard lock(mutex);
      reply.resolve(json(tray_clicks).dump());
    } else {
      // Names the command, so a misspelt one in a test shows up as an error and not as a call that
      // never ends.
      reply.reject("unknown command: " + name);
    }
  });
  return app.run(argc, argv);
}
