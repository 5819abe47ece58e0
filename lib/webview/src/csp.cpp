#include "webview/app.h"

namespace webview {

std::string content_security_policy(const std::vector<std::string>& script_hashes,
                                    bool loopback) {
  // WebKit matches a hash against an external script only when the script element carries
  // the same digest as integrity metadata, and never against a module that another module
  // imports; so the page's own origin is allowed as well, and the hashes cover the scripts
  // that name their digest. Inline scripts without a listed digest and scripts from
  // anywhere else stay blocked.
  std::string scripts = " 'self'";
  for (const auto& hash : script_hashes) scripts += " 'sha256-" + hash + "'";
  return "default-src 'none'; script-src" + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self'; "
         "media-src 'self' data: blob:; connect-src 'self' https: wss:" +
         (loopback ? " http://127.0.0.1:* ws://127.0.0.1:* http://localhost:* ws://localhost:*"
                   : "") +
         "; base-uri 'none'; form-action 'none'";
}

}  // namespace webview
