// Serving the compiled-in page files: the lookup behind the asset scheme, kept apart from
// the web view so it can be checked on its own. No threads, no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "webview/app.h"

namespace webview {

struct Served {
  int status = 404;  // 200, 404, or 500 for an asset whose stream doesn't decode
  std::string mime, body;
};

// The table path a request names: the query and fragment cut off, percent escapes decoded.
// nullopt when the path is not absolute, has a bad escape, or holds an empty, "." or ".."
// segment, a backslash or a NUL: such a request names nothing in the table.
std::optional<std::string> normalize_asset_path(std::string_view request_path);

// The whole content of one brotli stream; nullopt when it is not one complete valid stream.
std::optional<std::string> brotli_decode(std::string_view stream);

// The answer to a request for request_path (a URI's path, possibly with query/fragment).
Served serve_asset(const AssetTable& table, std::string_view request_path);

}  // namespace webview
