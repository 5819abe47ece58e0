#include "webview/app.h"

namespace webview {

std::string content_security_policy(const std::vector<std::string>& script_hashes) {
  std::string scripts;
  for (const auto& hash : script_hashes) scripts += " 'sha256-" + hash + "'";
  if (scripts.empty()) scripts = " 'none'";
  return "default-src 'none'; script-src" + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self'; "
         "media-src 'self' data: blob:; connect-src 'self' https: wss: http://127.0.0.1:* "
         "ws://127.0.0.1:* http://localhost:* ws://localhost:*; base-uri 'none'; "
         "form-action 'none'";
}

}  // namespace webview
