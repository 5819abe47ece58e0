/*
 * Answers the interface requests that need no signed-in account: fetching a link preview, reading
 * a server's names and logging a note from the page. Each reads its arguments, hands the work to
 * another module and shapes the result as JSON; errors thrown on the way pass through unchanged.
 */
#include "core/app/previews.h"

#include <string>

#include "core/app/args.h"
#include "core/app/files.h"
#include "core/client/signin.h"
#include "core/diag.h"
#include "core/unicode.h"

namespace corvane::app {

namespace {

// The page can note what it saw, but one note is one line, not a flood.
constexpr std::size_t max_note = 300;

// Appends whole code points, so the cut never splits a character; the rest of a longer text is
// still walked but not copied.
std::string first_scalars(std::string_view text, std::size_t count) {
  std::string out;
  std::size_t taken = 0;
  unicode::for_each_code_point(text, [&](std::int32_t, std::string_view bytes) {
    if (taken < count) out.append(bytes);
    ++taken;
  });
  return out;
}

}  // namespace

Json preview_object(const client::previews::LinkPreview& preview) {
  Json image = nullptr;
  if (preview.image)
    image = Json{{"data", encode_file_data(preview.image->data)}, {"mime", preview.image->mime}};
  return Json{{"desc", preview.desc},
              {"image", std::move(image)},
              {"title", preview.title},
              {"url", preview.url}};
}

Json link_preview(const Json& args) {
  const std::string url = text_arg(args, "url");
  return preview_object(client::previews::fetch_preview(url));
}

Json server_info(const Json& args, const api::Cancel* cancel) {
  const client::ServerNames names = client::server_names(trimmed_text_arg(args, "server"), cancel);
  return Json{{"handles", names.handles}, {"name", names.name}};
}

std::optional<Json> global_command(std::string_view name, const Json& args) {
  // No value tells the caller to look further, while the JSON null below means the command was
  // handled, even if an empty note logged nothing.
  if (name != "diag_note") return std::nullopt;
  const std::string note = first_scalars(text_or_empty(args, "text"), max_note);
  if (!note.empty()) diag::log(note);
  return Json(nullptr);
}

}  // namespace corvane::app
