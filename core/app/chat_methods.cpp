#include "core/app/methods.h"

namespace corvane::app {

std::span<const Method> chat_methods() { return {}; }

}  // namespace corvane::app
