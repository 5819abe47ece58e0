#include "core/app/methods.h"

namespace corvane::app {

std::span<const Method> file_methods() { return {}; }

}  // namespace corvane::app
