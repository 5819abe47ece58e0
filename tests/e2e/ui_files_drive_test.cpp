// Files in messages, end to end in the real program with its real interface on a private
// desktop. Ann signs up in the window and takes Bob, an account in corvane-drive, as a
// contact; Bob's app sends her a picture, a short video and a document the way its composer
// would. Ann's window shows the picture inline, plays the video, shows the document as a card,
// opens the picture in the viewer and zooms it, and saves the document through the desktop's
// own save dialog, which the test answers with the keyboard as a person would.
//
// Each step is written as a PNG into the folder the test names in its output.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/app/files.h"
#include "tests/e2e/support/drive.h"
#include "tests/e2e/support/ui_people.h"
#include "tests/e2e/support/ui_window.h"
#include "tests/support/desktop/desktop.h"
#include "tests/support/desktop/webdriver.h"
#include "tests/testserver/support/running_server.h"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string corvane_program = CORVANE_PATH;
const fs::path screens_folder = CORVANE_UI_SCREENS;
const fs::path media_folder = CORVANE_E2E_MEDIA;

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("can't read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A 96 × 64 picture with a gradient, so the viewer has something to show at every zoom.
std::vector<std::uint8_t> gradient_png() {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 96, 64);
  if (!pixbuf) throw std::runtime_error("no pixbuf");
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 96; ++x) {
      guchar* p = pixels + y * stride + x * 3;
      p[0] = static_cast<guchar>(x * 255 / 95);
      p[1] = static_cast<guchar>(y * 255 / 63);
      p[2] = 160;
    }
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    const std::string why = error ? error->message : "?";
    g_clear_error(&error);
    throw std::runtime_error("can't write the PNG: " + why);
  }
  std::vector<std::uint8_t> out(buffer, buffer + size);
  g_free(buffer);
  return out;
}

// The smallest document a viewer would open: one empty page.
std::vector<std::uint8_t> tiny_pdf() {
  const std::string text =
      "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
      "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
      "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\n"
      "trailer<</Root 1 0 R>>\n%%EOF\n";
  return {text.begin(), text.end()};
}

// The desktop names a downloads folder, as a person's usually does, so the save dialog opens
// in a place the test knows. Written before the program starts, which reads it once.
fs::path downloads_of(const DesktopSession& desktop) {
  const fs::path folder = desktop.home() / "Downloads";
  fs::create_directories(folder);
  fs::create_directories(desktop.root() / "config");
  std::ofstream(desktop.root() / "config" / "user-dirs.dirs")
      << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
  return folder;
}

class UiFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(screens_folder);
    std::cout << "screenshots: " << screens_folder.string() << std::endl;
  }

  void screen(const std::string& name) { save_screen(w, screens_folder, "files-" + name); }

  static Json ref(const std::string& element) { return Json{{element_key, element}}; }

  DesktopSession desktop{DesktopOptions{.keyring = true}};
  fs::path downloads = downloads_of(desktop);
  RunningServer server{{"--name", "hs1.test"}};
  WebDriver driver{
      desktop,
      {{"CORVANE_AUTOMATION", "1"}, {"CORVANE_PROFILE", (desktop.root() / "profile").string()}}};
  Window w{driver, corvane_program, {"--automation"}};
  Person bob{desktop.root() / "bob", server.url(), "bob"};
  std::vector<Drive*> online{&bob.drive};
};

TEST_F(UiFiles, APictureAVideoAndADocumentAreShownPlayedViewedAndSaved) {
  ASSERT_NO_THROW(sign_up_in_window(w, server.url(), "Ann", "You'll be @ann.hs1.test"));
  std::string chat;
  ASSERT_NO_THROW(chat = take_contact_in_window(w, bob, online));

  const std::vector<std::uint8_t> picture = gradient_png();
  const std::vector<std::uint8_t> clip = read_bytes(media_folder / "clip.webm");
  const std::vector<std::uint8_t> document = tiny_pdf();
  const Json files = Json::array({
      {{"name", "cliff.png"}, {"mime", "image/png"}, {"data", app::encode_file_data(picture)}},
      {{"name", "climb.webm"}, {"mime", "video/webm"}, {"data", app::encode_file_data(clip)}},
      {{"name", "topo.pdf"},
       {"mime", "application/pdf"},
       {"data", app::encode_file_data(document)}},
  });
  bob.drive.ok("send_files", {{"chat", chat}, {"files", files}, {"caption", "From the crag"}});

  // -- The picture shows inline, drawn from its own bytes.
  w.click(w.find(chat_row("d:" + bob.id)));
  w.find(".msg .text", "From the crag");
  const std::string inline_picture = w.find("button[title=\"Open cliff.png\"] img");
  ASSERT_TRUE(wait_until(
      [&] {
        return w.execute("return arguments[0].complete && arguments[0].naturalWidth",
                         Json::array({ref(inline_picture)})) == 96;
      },
      long_wait))
      << "the picture never loaded";
  EXPECT_EQ(w.execute("return arguments[0].src.slice(0, 5)", Json::array({ref(inline_picture)})),
            "blob:");

  // -- The document is a card with its size and a Save button, never drawn.
  const std::string card = w.find("[data-file=\"topo.pdf\"]");
  EXPECT_NE(w.text_of(card).find("topo.pdf"), std::string::npos) << w.text_of(card);
  EXPECT_NE(w.text_of(card).find(std::to_string(document.size()) + " bytes"), std::string::npos)
      << w.text_of(card);
  w.find("[data-file=\"topo.pdf\"] button[title=\"Save topo.pdf\"]");

  // -- The video plays inline: its control starts it, as a person's click on it does.
  const std::string video = w.find("video[data-file=\"climb.webm\"]");
  w.execute("arguments[0].muted = true; arguments[0].play().catch(() => {})",
            Json::array({ref(video)}));
  ASSERT_TRUE(wait_until(
      [&] {
        return w.execute("return arguments[0].currentTime", Json::array({ref(video)}))
                   .get<double>() > 0;
      },
      long_wait))
      << "the video never played: " << w.text();
  EXPECT_FALSE(w.has_text("Can't play here")) << w.text();
  screen("message");

  // -- The viewer opens on the picture and zooms with its button and its keys.
  w.click(w.find("button[title=\"Open cliff.png\"]"));
  const std::string viewer = "[role=\"dialog\"][aria-label=\"cliff.png\"]";
  w.find(viewer);
  const std::string fit = viewer + " button[title=\"Fit to window (0)\"]";
  w.find(fit, "Fit");
  w.click(viewer + " button", "Zoom in (+)");
  w.find(fit, "150%");
  screen("viewer-zoomed");
  w.type(w.find(fit), "0");
  w.find(fit, "Fit");
  w.type(w.find(fit), keys::escape);
  ASSERT_TRUE(wait_until([&] { return !w.shown(viewer); }, long_wait)) << "the viewer stayed";

  // -- The document is saved through the desktop's dialog, which opens in the downloads
  // folder with the file's name; Return takes it.
  w.click(w.find("[data-file=\"topo.pdf\"] button[title=\"Save topo.pdf\"]"));
  if (!desktop.wait_for_window("Save", long_wait)) {
    std::string names;
    for (const XWindow& x : desktop.windows()) names += " \"" + x.name + "\"";
    FAIL() << "no save dialog opened; the windows:" << names << "\nthe page: " << w.text();
  }
  const fs::path saved = downloads / "topo.pdf";
  ASSERT_TRUE(wait_until(
      [&] {
        // The key goes to the dialog once it has the focus. While the dialog is still there
        // and the file isn't, it may not have been ready for the key, so it is given again.
        const std::optional<XWindow> dialog =
            desktop.wait_for_window("Save", std::chrono::seconds(1));
        if (dialog && !fs::exists(saved)) {
          desktop.run({"/usr/bin/xdotool", "windowfocus", "--sync", dialog->id});
          desktop.run({"/usr/bin/xdotool", "key", "--clearmodifiers", "Return"});
        }
        return wait_until([&] { return fs::exists(saved); }, std::chrono::seconds(5));
      },
      long_wait))
      << "the dialog never saved " << saved;
  ASSERT_TRUE(wait_until([&] { return w.has_text("Saved as topo.pdf"); }, long_wait)) << w.text();
  ASSERT_TRUE(wait_until([&] { return read_bytes(saved) == document; }, long_wait))
      << "the saved file isn't the document";
  screen("saved");

  w.close();
  EXPECT_TRUE(desktop.finish().empty());
}

}  // namespace
}  // namespace corvane::test
