#pragma once
// Pieces that the tracing routes share: the header check before the body is read, and the token refusal.
#include <optional>
#include <string>

#include "service/http/http_message.hpp"
#include "service/routes.hpp"
#include "service/service_store.hpp"

namespace movra::service {

// Refusals from the headers alone, before the body is read: the key (its machine recorded) and the form's
// type and declared size. The key found is left in `req.state` for the handler.
std::optional<http::Response> check_conversion_headers(http::Request& req, RouteContext& ctx);
// The key that check_conversion_headers left.
std::string checked_key(const http::Request& req);

// 429 with the fields the client reads: required_tokens / cost and emergency_balance / balance.
// `what` names the thing to be paid for in the detail ("conversion", "sheet").
void reply_token_limit(http::Response& res, const ChargeResult& c, const std::string& what = "conversion");

}  // namespace movra::service
