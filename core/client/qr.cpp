#include "core/client/qr.h"

#include <qrencode.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace corvane::client {
namespace {

struct QrFree {
  void operator()(QRcode* code) const noexcept { QRcode_free(code); }
};
using QrPtr = std::unique_ptr<QRcode, QrFree>;

// Whether the module at (x, y) is dark: the encoder keeps that in the lowest bit of its byte.
bool dark(const QRcode& code, int x, int y) {
  return (code.data[static_cast<std::size_t>(y) * static_cast<std::size_t>(code.width) +
                    static_cast<std::size_t>(x)] &
          1) != 0;
}

}  // namespace

std::string qr_svg(std::string_view text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return {};
  // Byte mode for the whole text: it is taken as it stands, NUL bytes and all, and the
  // encoder picks the smallest full-size symbol that holds it at level M. Micro symbols, with
  // their narrower quiet zone, are never made.
  QrPtr code(QRcode_encodeData(static_cast<int>(text.size()),
                               reinterpret_cast<const unsigned char*>(text.data()), 0,
                               QR_ECLEVEL_M));
  if (!code || code->width <= 0 || !code->data) return {};

  const int modules = code->width;
  const int across = modules + 2 * quiet_zone;
  const int module_px = std::max(1, (min_picture_px + across - 1) / across);
  const std::string side = std::to_string(across);
  const std::string px = std::to_string(across * module_px);

  // The drawing is laid out in modules (the view box) and scaled to whole pixels per module,
  // so edges fall on pixel boundaries and a camera or decoder sees crisp squares. Each run of
  // dark modules in a row is one rectangle of the path.
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + px + "\" height=\"" +
                    px + "\" viewBox=\"0 0 " + side + " " + side +
                    "\" shape-rendering=\"crispEdges\"><rect width=\"" + side + "\" height=\"" +
                    side + "\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules;) {
      if (!dark(*code, x, y)) {
        ++x;
        continue;
      }
      int run = 1;
      while (x + run < modules && dark(*code, x + run, y)) ++run;
      const std::string n = std::to_string(run);
      svg += "M" + std::to_string(x + quiet_zone) + " " + std::to_string(y + quiet_zone) + "h" + n +
             "v1h-" + n + "z";
      x += run;
    }
  }
  svg += "\"/></svg>";
  return svg;
}

}  // namespace corvane::client
