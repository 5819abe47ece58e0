// Link previews for the message being written, a homeserver's names before signing up, and
// the interface commands that need no account.
//
// Threads: none of these touches an account. The command bridge calls them on its worker
// threads before it takes any account's lock, several at once; `link_preview` blocks for the
// page and picture fetches, `server_info` for the server document.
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

// {"handles", "name"} of the server at the args' `server`, as `client::server_names` reads
// them; `cancel` gives the look-up up (a newer one replaces it).
Json server_info(const Json& args, const api::Cancel* cancel);

// The commands answered without an account. No value means "not handled": the name isn't one
// of them and the caller tries its next handler.
std::optional<Json> global_command(std::string_view name, const Json& args);

}  // namespace corvane::app
