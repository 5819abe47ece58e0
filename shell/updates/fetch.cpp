#include "shell/updates/fetch.h"

#include "core/api/api.h"

namespace corvane::shell::updates {

Bytes fetch(bool insecure, const std::string& address, std::size_t limit) {
  if (!address.starts_with("https://") && !(insecure && address.starts_with("http://")))
    throw Error::literal("updates come over https only");
  // One byte more than the limit is read, so a body over it is told from one just at it; the
  // transport's usual cap (64 MiB) would cut a package short.
  api::detail::ExchangeRules rules;
  rules.max_body = limit + 1;
  api::HttpResponse response;
  try {
    response = api::detail::http_exchange("GET", address, {}, std::nullopt, rules);
  } catch (const Error& e) {
    throw e.context(fill("couldn't reach {}", {address}), true);
  }
  if (response.status != 200)
    throw Error::composed(fill("{} answered {}", {address, std::to_string(response.status)}));
  if (response.body.size() > limit) throw Error::literal("the download is too large");
  return std::move(response.body);
}

}  // namespace corvane::shell::updates
