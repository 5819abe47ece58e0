#include "core/app/methods.h"

namespace corvane::app {

std::span<const Method> account_methods() { return {}; }

}  // namespace corvane::app
