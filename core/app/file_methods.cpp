// The rows that hand a message's files and pictures to the interface or the disk, and the
// link preview of the text being written.
#include <utility>

#include "core/app/args.h"
#include "core/app/files.h"
#include "core/app/methods.h"
#include "core/app/previews.h"
#include "core/client/media/media.h"

namespace corvane::app {

namespace {

std::size_t index_arg(const Json& args) {
  return static_cast<std::size_t>(count_arg(args, "index").value_or(0));
}

Json preview_image(AppCore& core, const Json& args) {
  const std::string chat = text_arg(args, "chat");
  const std::string msg = text_arg(args, "msg");
  const std::size_t index = index_arg(args);
  const client::media::FileData picture =
      client::media::preview_image(signed_in(core), chat, msg, index);
  return Json{{"data", encode_file_data(picture.data)}, {"mime", picture.mime}};
}

Json file_data(AppCore& core, const Json& args) {
  const std::string chat = text_arg(args, "chat");
  const std::string msg = text_arg(args, "msg");
  const std::size_t index = index_arg(args);
  const client::media::FileData file = client::media::file_data(signed_in(core), chat, msg, index);
  return Json{{"data", encode_file_data(file.data)}, {"mime", file.mime}, {"name", file.name}};
}

// Writes only where the user pointed the shell's save dialog. A `to` in the arguments comes
// from the page, and a page that could name any path could overwrite any file the user owns,
// so it is never read.
Json save_file_method(AppCore& core, const Json& args) {
  std::optional<std::filesystem::path> target = std::exchange(core.save_target, std::nullopt);
  const std::string chat = text_arg(args, "chat");
  const std::string msg = text_arg(args, "msg");
  const std::size_t index = index_arg(args);
  client::Client& client = signed_in(core);
  if (!target) throw Error::literal("choose where to save the file in the save dialog first");
  const client::media::FileData file = client::media::file_data(client, chat, msg, index);
  if (target->empty()) return save_file(file.name, file.data);
  save_to_path(*target, file.data);
  return target->string();
}

Json link_preview_method(AppCore&, const Json& args) { return link_preview(args); }

}  // namespace

std::span<const Method> file_methods() {
  static constexpr Method rows[] = {
      {"preview_image", preview_image},
      {"file_data", file_data},
      {"save_file", save_file_method},
      {"link_preview", link_preview_method},
  };
  return rows;
}

}  // namespace corvane::app
