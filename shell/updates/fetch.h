// One download of the updater: a GET of the manifest or a package, over HTTPS only unless the
// endpoint allows plain HTTP, with a size limit of its own.
//
// Blocking; any thread.
#pragma once

#include <cstddef>
#include <string>

#include "core/error.h"

namespace corvane::shell::updates {

inline constexpr std::size_t manifest_limit = 1'048'576;   // 1 MiB
inline constexpr std::size_t package_limit = 536'870'912;  // 512 MiB

// The body of a 200 answer of at most `limit` bytes. Throws corvane::Error: "updates come over
// https only", "couldn't reach {address}: {cause}", "{address} answered {status}", "the download
// is too large".
Bytes fetch(bool insecure, const std::string& address, std::size_t limit);

}  // namespace corvane::shell::updates
