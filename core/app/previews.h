// Link previews for the message being written, and the interface commands that need no
// account.
//
// Threads: neither function touches an account. The command bridge calls them on its worker
// threads before it takes any account's lock, several at once; `link_preview` blocks for the
// page and picture fetches.
#pragma once

#include <optional>
#include <string_view>

#include "core/app/core.h"
#include "core/client/previews/previews.h"

namespace corvane::app {

// {"desc", "image": {"data", "mime"} or null, "title", "url"}: the card the interface shows
// under the text being written, in the shape `send` takes back as its preview.
Json preview_object(const client::previews::LinkPreview& preview);

// Fetches the preview of the args' `url`: `missing argument "url"`, else the fetch's errors
// unchanged.
Json link_preview(const Json& args);

// The commands answered without an account. No value means "not handled": the name isn't one
// of them and the caller tries its next handler.
std::optional<Json> global_command(std::string_view name, const Json& args);

}  // namespace corvane::app
