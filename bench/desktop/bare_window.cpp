// bare_window: a WebKitGTK window with a small static page and nothing else, the floor the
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
  std::string page =
      "<!doctype html><title>bare</title><body style='background:#242325;color:#eee'>"
      "<h1>Chats</h1><ul>";
  for (int i = 0; i < 20; ++i) page += "<li>chat " + std::to_string(i) + "</li>";
  page += "</ul></body>";
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
