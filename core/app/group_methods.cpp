#include "core/app/methods.h"

namespace corvane::app {

std::span<const Method> group_methods() { return {}; }

}  // namespace corvane::app
