/*
 * Answers a request path with an asset from a table of Brotli-compressed bodies. serve_asset
 * normalizes the path, looks it up and decompresses the body afresh on each request, keeping
 * nothing between calls. Both helpers report failure as an empty optional, which becomes a 404 for
 * a path and a 500 for a body.
 */
#include "webview/assets.h"

#include <brotli/decode.h>

#include <memory>

namespace webview {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> normalize_asset_path(std::string_view request_path) {
  // Cut before decoding, so an escaped "%3F" stays part of the name instead of starting a query.
  auto cut = request_path.find_first_of("?#");
  if (cut != std::string_view::npos) request_path = request_path.substr(0, cut);
  std::string decoded;
  decoded.reserve(request_path.size());
  for (std::size_t i = 0; i < request_path.size(); ++i) {
    char c = request_path[i];
    if (c == '%') {
      // Both digits must be present: a final "%41" passes (i + 2 is one below the size), a final
      // "%4" is refused.
      if (i + 2 >= request_path.size()) return std::nullopt;
      int hi = hex_value(request_path[i + 1]);
      int lo = hex_value(request_path[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0' || c == '\\') return std::nullopt;
    decoded.push_back(c);
  }
  if (decoded.empty() || decoded.front() != '/') return std::nullopt;
  // Every segment after the leading slash must name something: no "", ".", "..".
  std::size_t start = 1;
  // Checks the decoded text, so "/a/..%2Findex.html" is seen as "/a/../index.html" and refused. A
  // trailing slash leaves an empty last segment, which refuses "/" and "/index.html/" too.
  while (true) {
    auto end = decoded.find('/', start);
    auto segment = std::string_view(decoded).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return decoded;
}

std::optional<std::string> brotli_decode(std::string_view stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  // The decoder advances next_in and available_in, so they must outlive each round; the output
  // buffer is emptied into out and reused.
  auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
  std::size_t available_in = stream.size();
  std::uint8_t buffer[1 << 16];
  while (true) {
    std::uint8_t* next_out = buffer;
    std::size_t available_out = sizeof buffer;
    auto result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean this wasn't one stream.
      if (available_in != 0) return std::nullopt;
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // an error, or the input ended inside the stream
  }
}

Served serve_asset(const AssetTable& table, std::string_view request_path) {
  Served served;
  served.mime = "text/plain; charset=utf-8";
  auto path = normalize_asset_path(request_path);
  // A refused path and an unknown one both end up as table.end(), so they get the same 404.
  auto found = path ? table.find(*path) : table.end();
  if (found == table.end()) {
    served.status = 404;
    served.body = "not found";
    return served;
  }
  auto body = brotli_decode(found->second.brotli);
  if (!body) {
    served.status = 500;
    served.body = "the asset is damaged";
    return served;
  }
  served.status = 200;
  served.mime = std::string(found->second.mime);
  served.body = std::move(*body);
  return served;
}

}  // namespace webview
