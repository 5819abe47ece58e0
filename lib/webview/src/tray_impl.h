// The tray icon behind App::create_tray.
#pragma once

#include <memory>

#include "ui_thread.h"
#include "webview/app.h"

namespace webview::detail {

std::unique_ptr<Tray> make_tray(const std::shared_ptr<Loop>& loop, const TrayOptions& wanted);

}  // namespace webview::detail
