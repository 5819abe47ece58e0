#include "core/app/methods.h"

namespace corvane::app {

std::span<const Method> draft_methods() { return {}; }

}  // namespace corvane::app
