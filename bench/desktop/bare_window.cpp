// bare_window: a WebKitGTK window with a static page and nothing else, the floor the
// desktop start bench measures Corvane against. Prints "compositing: {policy}" at start and
// "ready" once the page has loaded, each on its own line of standard output.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {

const char* policy_name(WebKitHardwareAccelerationPolicy p) {
  switch (p) {
    case WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS:
      return "always";
    case WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER:
      return "never";
    default:
      return "on-demand";
  }
}

void loaded(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::printf("ready\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 680);
  GtkWidget* view = webkit_web_view_new();
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  std::printf("compositing: %s\n",
              policy_name(webkit_settings_get_hardware_acceleration_policy(settings)));
  std::fflush(stdout);
  g_signal_connect(view, "load-changed", G_CALLBACK(loaded), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  // The chat list beside an open chat's page of 100 messages, laid out as the program's are:
  // the floor for a window showing the newest page of a chat.
  std::string page =
      "<!doctype html><title>bare</title><style>"
      "body{margin:0;display:flex;height:100vh;background:#242325;color:#eee;font:14px sans-serif}"
      "ul{width:300px;margin:0;padding:0;list-style:none;overflow:auto}li{padding:12px}"
      "main{flex:1;display:flex;flex-direction:column}"
      "#log{flex:1;overflow:auto;padding:8px}"
      ".msg{display:flex;margin:2px 0}.msg.out{justify-content:flex-end}"
      ".bubble{max-width:70%;padding:6px 10px;border-radius:12px;background:#3a393c}"
      ".out .bubble{background:#2d5a8c}.time{font-size:11px;opacity:.6;margin-left:8px}"
      ".reaction{display:inline-block;margin-top:2px;padding:0 6px;border-radius:9px;"
      "background:#444}textarea{margin:8px;height:40px}"
      "</style><body><ul><h1>Chats</h1>";
  for (int i = 0; i < 20; ++i) page += "<li>chat " + std::to_string(i) + "</li>";
  page += "</ul><main><header><h2>chat 0</h2></header><div id='log' role='log'>";
  for (int i = 9900; i < 10000; ++i) {
    page += std::string("<div class='msg") + (i % 2 == 0 ? " out" : "") +
            "'><div class='bubble'><span class='text'>message number " + std::to_string(i) +
            ", about as long as a chat line is</span><span class='time'>12:" +
            std::to_string(10 + i % 50) + "</span>";
    if (i % 10 == 0) page += "<div class='reaction'>\xF0\x9F\x91\x8D 1</div>";
    page += "</div></div>";
  }
  page += "</div><textarea aria-label='Message'></textarea></main>"
          "<script>const l=document.getElementById('log');l.scrollTop=l.scrollHeight;</script>"
          "</body>";
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
