#include "mls/extensions.h"

#include <algorithm>

namespace mls {

void write_extension(Writer& w, const Extension& extension) {
  w.u16(extension.type);
  w.opaque(extension.data);
}

Extension read_extension(Reader& r) {
  Extension extension;
  extension.type = r.u16();
  extension.data = r.opaque();
  return extension;
}

void write_extensions(Writer& w, const std::vector<Extension>& extensions) {
  w.vector([&](Writer& inner) {
    for (const auto& extension : extensions) write_extension(inner, extension);
  });
}

std::vector<Extension> read_extensions(Reader& r) {
  std::vector<Extension> extensions;
  r.each([&](Reader& inner) { extensions.push_back(read_extension(inner)); });
  return extensions;
}

const Extension* find_extension(const std::vector<Extension>& extensions, std::uint16_t type) {
  const auto it = std::find_if(extensions.begin(), extensions.end(),
                               [type](const Extension& e) { return e.type == type; });
  return it == extensions.end() ? nullptr : &*it;
}

}  // namespace mls
