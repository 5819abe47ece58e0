// The QR codes the interface shows: this account's identity ID on the verification panel, for
// a contact standing next to the user to scan, and a new device's link code, for the account's
// signed-in device to scan.
//
// The drawing is a complete SVG document: error-correction level M, dark modules "#000" on a
// light "#fff" background, a quiet zone of 4 modules on each side, and square modules of a
// whole number of pixels, as few as make the picture at least 200 pixels across.
//
// Threads: pure and reentrant; any thread may call it.
#pragma once

#include <string>
#include <string_view>

namespace corvane::client {

// Light modules around the symbol on each side, in modules.
inline constexpr int quiet_zone = 4;
// The picture is at least this many pixels wide and high.
inline constexpr int min_picture_px = 200;

// `text` as a QR code in SVG form. The empty text when it can't be encoded (empty, or more
// than the largest symbol holds); never an error.
std::string qr_svg(std::string_view text);

}  // namespace corvane::client
