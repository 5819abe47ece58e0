#include "core/app/drafts.h"

#include "core/platform/files.h"
#include "core/unicode.h"

namespace corvane::app {

namespace {

std::filesystem::path drafts_file(const std::filesystem::path& folder) {
  return folder / "drafts.json";
}

std::string_view first_scalars(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  std::size_t taken = 0;
  unicode::for_each_code_point(text, [&](std::int32_t, std::string_view bytes) {
    if (taken++ < count) end = static_cast<std::size_t>(bytes.data() + bytes.size() - text.data());
  });
  return text.substr(0, end);
}

}  // namespace

Json read_drafts(const std::filesystem::path& folder) {
  std::optional<Bytes> contents;
  try {
    contents = platform::read_profile_file(drafts_file(folder));
  } catch (const Error&) {
    // A damaged or foreign file is no reason to lose the chat view: it reads as no drafts.
    return Json::object();
  }
  if (!contents) return Json::object();
  Json parsed = Json::parse(contents->begin(), contents->end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return Json::object();
  return parsed;
}

void set_draft(const std::filesystem::path& folder, const std::string& chat,
               std::string_view text) {
  const std::string_view cut = first_scalars(text, max_draft);
  Json drafts = read_drafts(folder);
  if (unicode::trim_white_space(cut).empty())
    drafts.erase(chat);
  else
    drafts[chat] = std::string(cut);
  // Bytes that aren't UTF-8 can't be written as JSON text; they become replacement
  // characters rather than failing the draft.
  platform::write_profile_file(drafts_file(folder),
                               drafts.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace corvane::app
