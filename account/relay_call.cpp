/*
 * Adapts the blocking HTTP call to the callable the JSON helpers take; transport errors are passed
 * on, and HTTP statuses are left for the caller to judge.
 */
#include "account/relay_call.hpp"

#include "net/http_api.hpp"

namespace account {

main::RelayApiCall relay_call() {
  return [](std::string_view relay_url, std::string_view path, std::string_view token,
            const std::optional<std::string>& body) -> Result<main::RelayApiReply> {
    HttpOptions opt;
    opt.keep_error_body = true;
    std::optional<std::string_view> text;
    // Only a view: the caller's string outlives this blocking call.
    if (body) text = *body;
    auto r = relay_api_call(relay_url, path, token, text, opt);
    if (!r) return std::unexpected(r.error());
    return main::RelayApiReply{r->status, std::move(r->body)};
  };
}

}  // namespace account
