#include "core/client/qr.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/client/link_code.h"
#include "core/identity/identity.h"
#include "crypto/ed25519.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace corvane::client {
namespace {

namespace fs = std::filesystem;

// ---- Reading the drawing back ----------------------------------------------------------------

// The SVG as a grid of modules, quiet zone included, with what the document says around it.
struct Drawing {
  int px = 0;      // width and height in pixels
  int across = 0;  // modules across, quiet zone included (the view box)
  std::string light, dark;
  std::vector<std::vector<bool>> cells;  // [y][x], dark when set
};

// Reads the document back; fails the test (and gives none) when it isn't in the drawn form:
// a square in whole pixels, a light square behind everything, dark rectangles on module lines.
std::optional<Drawing> read_drawing(const std::string& svg) {
  // The path of a large symbol is far too long for std::regex, which recurses per character:
  // the head is matched, the path read by hand.
  const std::string head_end = "<path fill=\"#000\" d=\"", tail = "\"/></svg>";
  static const std::regex head(
      R"re(<svg xmlns="http://www\.w3\.org/2000/svg" width="(\d+)" height="(\d+)" )re"
      R"re(viewBox="0 0 (\d+) (\d+)" shape-rendering="crispEdges">)re"
      R"re(<rect width="(\d+)" height="(\d+)" fill="([^"]*)"/><path fill="([^"]*)" d=")re");
  const std::size_t path_at = svg.find(" d=\"");
  std::smatch m;
  const std::string opening = path_at == std::string::npos ? svg : svg.substr(0, path_at + 4);
  if (!std::regex_match(opening, m, head) || svg.size() < opening.size() + tail.size() ||
      svg.compare(svg.size() - tail.size(), tail.size(), tail) != 0) {
    ADD_FAILURE() << "not the drawn form: " << svg.substr(0, 300);
    return std::nullopt;
  }
  Drawing d;
  d.px = std::stoi(m[1]);
  d.across = std::stoi(m[3]);
  EXPECT_EQ(m[2], m[1]) << "height differs from width";
  EXPECT_EQ(m[4], m[3]) << "view box isn't square";
  EXPECT_EQ(m[5], m[3]) << "background doesn't cover the view box";
  EXPECT_EQ(m[6], m[3]) << "background doesn't cover the view box";
  d.light = m[7];
  d.dark = m[8];
  if (d.across <= 0 || d.across > 1000) {
    ADD_FAILURE() << "view box of " << d.across << " modules";
    return std::nullopt;
  }
  d.cells.assign(d.across, std::vector<bool>(d.across, false));

  // Rectangles one module high: "M{x} {y}h{n}v1h-{n}z".
  std::istringstream path(svg.substr(opening.size(), svg.size() - opening.size() - tail.size()));
  while (path.peek() != EOF) {
    int x = -1, y = -1, n = 0, back = 0;
    char c[6] = {};
    path >> c[0] >> x >> y >> c[1] >> n >> c[2] >> c[3] >> c[4] >> c[5] >> back;
    char z = 0;
    path >> z;
    if (!path || c[0] != 'M' || c[1] != 'h' || c[2] != 'v' || c[3] != '1' || c[4] != 'h' ||
        c[5] != '-' || z != 'z' || back != n || n < 1 || x < 0 || y < 0 || y >= d.across ||
        x + n > d.across) {
      ADD_FAILURE() << "path isn't rectangles on module lines near " << x << "," << y;
      return std::nullopt;
    }
    for (int i = 0; i < n; ++i) {
      EXPECT_FALSE(d.cells[y][x + i]) << "module " << x + i << "," << y << " drawn twice";
      d.cells[y][x + i] = true;
    }
  }
  return d;
}

// Whether the 7 × 7 finder pattern (dark ring, light ring, dark 3 × 3 centre) sits with its
// top left corner at (x0, y0).
bool finder_at(const Drawing& d, int x0, int y0) {
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 7; ++x) {
      const bool ring = x == 0 || x == 6 || y == 0 || y == 6;
      const bool centre = x >= 2 && x <= 4 && y >= 2 && y <= 4;
      if (d.cells[y0 + y][x0 + x] != (ring || centre)) return false;
    }
  return true;
}

// The error-correction level the symbol's format information names ('L', 'M', 'Q' or 'H'),
// read from the copy beside the top left finder (symbol coordinates from `origin`); '?' when
// that copy isn't a valid format code word.
char level_of(const Drawing& d, int origin) {
  auto at = [&](int x, int y) { return d.cells[origin + y][origin + x] ? 1u : 0u; };
  // Bits 14 (first) to 0 along row 8 from the left, then up column 8, skipping the timing line.
  const int xs[] = {0, 1, 2, 3, 4, 5, 7, 8, 8, 8, 8, 8, 8, 8, 8};
  const int ys[] = {8, 8, 8, 8, 8, 8, 8, 8, 7, 5, 4, 3, 2, 1, 0};
  unsigned word = 0;
  for (int i = 0; i < 15; ++i) word = (word << 1) | at(xs[i], ys[i]);
  word ^= 0x5412;  // the fixed mask over every format word
  // The low 10 bits are the BCH(15,5) check of the top 5 (generator 0x537).
  unsigned rem = (word >> 10) << 10;
  for (int bit = 14; bit >= 10; --bit)
    if (rem & (1u << bit)) rem ^= 0x537u << (bit - 10);
  if (rem != (word & 0x3ff)) return '?';
  return "MLHQ"[word >> 13];
}

// ---- The tools of the round trip -------------------------------------------------------------

// Runs `argv` (argv[0] an absolute path), standard output into `out`; gives the exit status.
int run(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const char* const rsvg_convert = "/usr/bin/rsvg-convert";
const char* const zbarimg = "/usr/bin/zbarimg";

// Checks that the decoding tools are installed; the round trip can't be shown without them.
void require_tools() {
  ASSERT_TRUE(fs::exists(rsvg_convert))
      << rsvg_convert << " is missing: install librsvg2-bin (scripts/setup does)";
  ASSERT_TRUE(fs::exists(zbarimg))
      << zbarimg << " is missing: install zbar-tools (scripts/setup does)";
}

// What an independent decoder reads from the drawing, rendered to a PNG as a viewer would.
std::string decode(const test::TempDir& dir, const std::string& svg) {
  const fs::path svg_file = dir / "qr.svg", png = dir / "qr.png", text = dir / "text",
                 err = dir / "err";
  std::ofstream(svg_file, std::ios::binary) << svg;
  if (run({rsvg_convert, "--format=png", "-o", png.string(), svg_file.string()}, text, err) != 0) {
    ADD_FAILURE() << "rsvg-convert failed: " << read_file(err);
    return "";
  }
  const int status = run({zbarimg, "--raw", "-q", png.string()}, text, err);
  if (status != 0) {
    ADD_FAILURE() << "zbarimg found no code (status " << status << "): " << read_file(err);
    return "";
  }
  std::string decoded = read_file(text);
  if (!decoded.empty() && decoded.back() == '\n') decoded.pop_back();  // zbarimg ends the line
  return decoded;
}

// Identity IDs as accounts get them, and the two extremes of the alphabet.
std::vector<std::string> identity_ids() {
  std::vector<std::string> ids = {
      identity::id_of(std::string_view("genesis of ann")),
      identity::id_of(std::string_view("genesis of bob on hs2.test")),
      identity::id_of(std::string_view("")),
      "qd:" + std::string(24, 'a'),
      "qd:" + std::string(24, '7'),
  };
  for (const auto& id : ids) EXPECT_TRUE(identity::is_identity_id(id)) << id;
  return ids;
}

// ---- Tests -----------------------------------------------------------------------------------

// An identity ID read back by zbar from the PNG the SVG renders to is exactly the ID.
TEST(QrSvg, IdentityIdDecodesWithAnIndependentReader) {
  require_tools();
  test::TempDir dir;
  for (const auto& id : identity_ids()) {
    SCOPED_TRACE(id);
    const std::string svg = qr_svg(id);
    ASSERT_FALSE(svg.empty());
    EXPECT_EQ(decode(dir, svg), id);
  }
}

// A new device's link code, as its stored link shows it, is read back by zbar exactly: the new
// form with its server, and the older form.
TEST(QrSvg, LinkCodeDecodesWithAnIndependentReader) {
  require_tools();
  test::TempDir dir;
  const crypto::Secret seed = crypto::ed25519::generate();
  json::JsonValue state = json::JsonValue::object();
  state.set("device", json::JsonValue::bytes(seed.view()));
  state.set("handle", "ann.hs1.test");
  const auto older = link_state(state);
  state.set("hpke_pub", json::JsonValue::bytes(Bytes(1216, 0x42)));
  state.set("server", "hs1.test");
  const auto fresh = link_state(state);
  for (const auto& view : {older, fresh}) {
    ASSERT_TRUE(view);
    SCOPED_TRACE(view->code);
    ASSERT_FALSE(view->qr.empty());
    EXPECT_EQ(view->qr, qr_svg(view->code));
    EXPECT_EQ(decode(dir, view->qr), view->code);
  }
  EXPECT_TRUE(fresh->code.ends_with("@hs1.test"));
}

// The drawing's layout: level M, black on white, 4 light modules around the symbol, and the
// fewest whole pixels per module that make at least 200 × 200. The module counts are those of
// the smallest symbol holding that many bytes at level M.
TEST(QrSvg, LevelColoursQuietZoneAndSize) {
  struct Case {
    std::string name;
    std::string text;
    int modules;    // symbol version v has 17 + 4v modules across
    int module_px;  // ceil(200 / (modules + 8))
  };
  const std::string id = identity::id_of(std::string_view("genesis of ann"));
  const Case cases[] = {
      {"identity ID (27 bytes, version 3)", id, 29, 6},
      {"one byte (version 1)", "q", 21, 7},
      {"26 bytes, the most version 2 holds", std::string(26, 'x'), 25, 7},
      {"100 bytes (version 6)", std::string(100, 'x'), 41, 5},
      {"2331 bytes, the most version 40 holds", std::string(2331, 'x'), 177, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = read_drawing(qr_svg(c.text));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->light, "#fff");
    EXPECT_EQ(d->dark, "#000");
    ASSERT_EQ(d->across, c.modules + 2 * quiet_zone);
    EXPECT_EQ(d->px, c.module_px * d->across);
    EXPECT_GE(d->px, 200);
    EXPECT_LT(d->px - d->across, 200) << "a pixel less per module would still reach 200";
    // Nothing dark in the quiet zone; the finders sit right inside it, at three corners.
    for (int y = 0; y < d->across; ++y)
      for (int x = 0; x < d->across; ++x) {
        const bool inside = x >= quiet_zone && y >= quiet_zone && x < d->across - quiet_zone &&
                            y < d->across - quiet_zone;
        if (!inside) {
          ASSERT_FALSE(d->cells[y][x]) << "dark module at " << x << "," << y;
        }
      }
    const int far = d->across - quiet_zone - 7;
    EXPECT_TRUE(finder_at(*d, quiet_zone, quiet_zone));
    EXPECT_TRUE(finder_at(*d, far, quiet_zone));
    EXPECT_TRUE(finder_at(*d, quiet_zone, far));
    EXPECT_EQ(level_of(*d, quiet_zone), 'M');
  }
}

// A text no symbol can hold gives the empty drawing, not an error.
TEST(QrSvg, UnencodableTextGivesTheEmptyText) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"one byte more than the largest symbol holds at level M", std::string(2332, 'x')},
      {"far too long", std::string(100'000, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(qr_svg(c.text), "") << c.name;
}

}  // namespace
}  // namespace corvane::client
