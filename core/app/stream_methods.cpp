#include "core/app/methods.h"

namespace corvane::app {

std::span<const Method> stream_methods() { return {}; }

}  // namespace corvane::app
