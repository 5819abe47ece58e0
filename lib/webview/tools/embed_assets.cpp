// Build-time tool: turns a folder of page files into a C++ source holding the asset table
// (every file as one brotli stream) and the SHA-256 digests of its scripts, plus a header
// that declares both.
//
//   embed_assets <folder> <out.cpp> <out.h> <name>
//
// The compressed files go into one blob beside the source (<out>.bin), which the source pulls
// in with the assembler's .incbin: a compiler takes minutes over megabytes of string
// literals, the assembler a moment over the same bytes.
//
// defines  const webview::AssetTable& <name>();
//          const std::vector<std::string>& <name>_script_hashes();
// The digests (base64) are those of every .js/.mjs file, and of the text of every inline
// <script> element (one without a src attribute) of every .html file, so a policy built from
// them lets exactly the page's own inline starters run. Files are taken in path order, the
// inline scripts of one page in document order.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/hash.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("can't read " + path.string());
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string mime_of(const fs::path& path) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},
      {".wav", "audio/wav"},
  };
  auto ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  for (const auto& [e, type] : types)
    if (ext == e) return type;
  return "application/octet-stream";
}

// Pictures and fonts are compressed already: the best quality would spend most of the build's
// time on them for next to nothing, so they get a quick pass.
bool packed_already(const std::string& mime) {
  if (mime == "image/svg+xml") return false;
  return mime.rfind("image/", 0) == 0 || mime == "font/woff" || mime == "font/woff2";
}

std::string compress(const std::string& data, int quality) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             data.size(), reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

std::string base64(const crypto::Digest32& digest) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= digest.size(); i += 3) {
    unsigned v = digest[i] << 16 | digest[i + 1] << 8 | digest[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  if (digest.size() - i == 1) {
    unsigned v = digest[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (digest.size() - i == 2) {
    unsigned v = digest[i] << 16 | digest[i + 1] << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// A C++ string literal; octal escapes are always three digits, so no following character
// can extend them.
std::string literal(std::string_view bytes) {
  std::string out = "\"";
  std::size_t column = 0;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
      column += 1;
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out += escape;
      column += 4;
    }
    if (column >= 96) {
      out += "\"\n    \"";
      column = 0;
    }
  }
  return out + "\"";
}

std::string cpp_string(std::string_view text) { return literal(text); }

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `html` holds the tag name `name` (lower case) at `at`, ending where a tag name ends.
bool tag_name_at(std::string_view html, std::size_t at, std::string_view name) {
  if (at + name.size() > html.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (lower(html[at + i]) != name[i]) return false;
  if (at + name.size() == html.size()) return true;
  const char next = html[at + name.size()];
  return is_html_space(next) || next == '/' || next == '>';
}

// Reads the attributes of a start tag from `at` (just after its name) to its closing ">";
// answers whether one of them is named src, and leaves `at` after the ">". Quoted values
// may hold ">".
bool read_attributes(std::string_view html, std::size_t& at) {
  bool has_src = false;
  while (at < html.size()) {
    const char c = html[at];
    if (c == '>') {
      ++at;
      return has_src;
    }
    if (is_html_space(c) || c == '/') {
      ++at;
      continue;
    }
    std::string name;
    while (at < html.size() && !is_html_space(html[at]) && html[at] != '/' && html[at] != '>' &&
           html[at] != '=')
      name += lower(html[at++]);
    if (name == "src") has_src = true;
    while (at < html.size() && is_html_space(html[at])) ++at;
    if (at >= html.size() || html[at] != '=') continue;
    ++at;
    while (at < html.size() && is_html_space(html[at])) ++at;
    if (at < html.size() && (html[at] == '"' || html[at] == '\'')) {
      const char quote = html[at++];
      const std::size_t end = html.find(quote, at);
      at = end == std::string_view::npos ? html.size() : end + 1;
    } else {
      while (at < html.size() && !is_html_space(html[at]) && html[at] != '>') ++at;
    }
  }
  return has_src;
}

// The text of every inline script element of a page, as the browser's parser hands it to the
// policy check: the characters between the start and end tags, with line ends normalised to
// "\n". Comments outside scripts are skipped, so a commented-out script is not listed.
std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> scripts;
  std::size_t at = 0;
  while ((at = html.find('<', at)) != std::string_view::npos) {
    if (html.substr(at, 4) == "<!--") {
      const std::size_t end = html.find("-->", at + 4);
      if (end == std::string_view::npos) break;
      at = end + 3;
      continue;
    }
    if (!tag_name_at(html, at + 1, "script")) {
      ++at;
      continue;
    }
    at += 1 + 6;
    const bool has_src = read_attributes(html, at);
    std::size_t end = at;
    while ((end = html.find("</", end)) != std::string_view::npos &&
           !tag_name_at(html, end + 2, "script"))
      end += 2;
    if (end == std::string_view::npos) end = html.size();
    if (!has_src) {
      std::string text;
      const std::string_view raw = html.substr(at, end - at);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\r') {
          text += raw[i];
        } else {
          text += '\n';
          if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
        }
      }
      scripts.push_back(std::move(text));
    }
    at = end;
  }
  return scripts;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: embed_assets <folder> <out.cpp> <out.h> <name>\n";
    return 2;
  }
  try {
    fs::path folder = argv[1];
    std::string name = argv[4];
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());

    const fs::path blob_path = fs::absolute(fs::path(argv[2]).replace_extension(".bin"));
    std::string blob;
    std::vector<std::size_t> offsets, sizes;
    std::vector<std::string> keys, mimes, hashes;
    for (std::size_t i = 0; i < files.size(); ++i) {
      auto content = read_file(files[i]);
      auto relative = fs::relative(files[i], folder).generic_string();
      keys.push_back("/" + relative);
      mimes.push_back(mime_of(files[i]));
      auto ext = files[i].extension().string();
      std::transform(ext.begin(), ext.end(), ext.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      if (ext == ".js" || ext == ".mjs") hashes.push_back(base64(crypto::sha256(content)));
      if (ext == ".html" || ext == ".htm")
        for (const std::string& script : inline_scripts(content))
          hashes.push_back(base64(crypto::sha256(script)));
      auto packed =
          compress(content, packed_already(mimes.back()) ? 4 : BROTLI_MAX_QUALITY);
      offsets.push_back(blob.size());
      sizes.push_back(packed.size());
      blob += packed;
    }

    // The blob's symbol is named after the table; the path is an assembler string.
    std::string incbin_path;
    for (char c : blob_path.string()) {
      if (c == '"' || c == '\\') incbin_path += '\\';
      incbin_path += c;
    }
    const std::string symbol = "webview_embedded_" + name;
    std::ostringstream source;
    source << "// Generated by embed_assets from " << folder.filename().string()
           << "; do not edit.\n// The blob holds " << blob.size() << " bytes, SHA-256 "
           << base64(crypto::sha256(blob)) << "\n#include \""
           << fs::path(argv[3]).filename().string() << "\"\n\n"
           << "__asm__(\n    "
           << literal(".pushsection .rodata\n.balign 16\n.globl " + symbol + "\n.hidden " + symbol +
                      "\n" + symbol + ":\n.incbin \"" + incbin_path + "\"\n.byte 0\n.popsection\n")
           << ");\n"
           << "extern \"C\" const char " << symbol << "[];\n\n"
           // A plain array of entries compiles in a moment, where a braced initialiser of
           // thousands of map entries takes the compiler minutes.
           << "namespace {\nstruct Entry {\n  const char* path;\n  const char* mime;\n"
              "  std::size_t offset, size;\n};\nconstexpr Entry entries[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i)
      source << "    {" << cpp_string(keys[i]) << ", " << cpp_string(mimes[i]) << ", " << offsets[i]
             << ", " << sizes[i] << "},\n";
    if (files.empty()) source << "    {nullptr, nullptr, 0, 0},\n";
    source << "};\n}  // namespace\n\nconst webview::AssetTable& " << name
           << "() {\n  static const webview::AssetTable table = [] {\n"
              "    webview::AssetTable t;\n"
              "    for (const Entry& e : entries)\n"
              "      if (e.path) t.emplace(e.path, webview::Asset{e.mime, std::string_view("
           << symbol << " + e.offset, e.size)});\n"
              "    return t;\n  }();\n";
    source << "  return table;\n}\n\nconst std::vector<std::string>& " << name
           << "_script_hashes() {\n  static const std::vector<std::string> hashes{\n";
    for (const auto& hash : hashes) source << "      " << cpp_string(hash) << ",\n";
    source << "  };\n  return hashes;\n}\n";

    std::ostringstream header;
    header << "// Generated by embed_assets; do not edit.\n#pragma once\n\n#include <string>\n"
              "#include <vector>\n\n#include \"webview/app.h\"\n\n"
           << "const webview::AssetTable& " << name << "();\n"
           << "// The base64 SHA-256 digest of every script file of the table and of every\n"
              "// inline script of its pages.\n"
           << "const std::vector<std::string>& " << name << "_script_hashes();\n";

    auto write = [](const fs::path& path, const std::string& text) {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << text;
      if (!out.flush()) throw std::runtime_error("can't write " + path.string());
    };
    write(blob_path, blob);
    write(argv[3], header.str());
    write(argv[2], source.str());
  } catch (const std::exception& e) {
    std::cerr << "embed_assets: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
