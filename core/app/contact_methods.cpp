#include "core/app/methods.h"

namespace corvane::app {

std::span<const Method> contact_methods() { return {}; }

}  // namespace corvane::app
