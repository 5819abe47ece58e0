// The release manifest and the update check: what the maker's release server says is the
// newest Corvane, and whether this copy should move to it.
//
//   {"version": "0.1.2", "notes": ...,
//    "platforms": {"linux-x86_64-deb": {"url": "https://...", "signature": "<base64>"}, ...}}
//
// Blocking (it fetches the manifest and asks the package databases); any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/app/core.h"
#include "shell/updates/package_kind.h"
#include "shell/updates/settings.h"

namespace corvane::shell::updates {

// "linux-x86_64-{kind}"; empty for an unsupported kind.
std::string platform_key(PackageKind kind);

// The manifest at the endpoint's address (1 MiB at most), parsed. Throws the errors of `fetch`
// and "the release manifest isn't JSON".
app::Json fetch_manifest(const Endpoint& endpoint);

// The manifest's `version` when it is a text.
std::optional<std::string> manifest_version(const app::Json& manifest);

// The entry of `platforms` named by the key, when there is one (any value).
const app::Json* platform_entry(const app::Json& manifest, const std::string& key);

// {"available", "current", "kind", "notes", "version"}: available when the manifest's version is
// a text, newer than `current`, and the release has a package for this installation's kind.
app::Json check(const Endpoint& endpoint, std::string_view current);
app::Json check(const Endpoint& endpoint, std::string_view current, PackageKind kind);

}  // namespace corvane::shell::updates
