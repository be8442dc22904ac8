#include "service/route_support.hpp"

#include <any>

#include <nlohmann/json.hpp>

#include "service/http_util.hpp"

namespace movra::service {

std::optional<http::Response> check_conversion_headers(http::Request& req, RouteContext& ctx) {
  http::Response res;
  auto key = require_key(req, res, ctx.store, true);
  if (!key) return res;
  if (auto refused = check_multipart_headers(req, ctx.config.max_upload_bytes)) return refused;
  req.state = *key;
  return std::nullopt;
}

std::string checked_key(const http::Request& req) { return std::any_cast<std::string>(req.state); }

void reply_token_limit(http::Response& res, const ChargeResult& c, const std::string& what) {
  // Both pairs carry one value; the client reads whichever it knows.
  nlohmann::ordered_json body;
  body["detail"] = "Your daily limit is used up and your emergency token balance cannot pay for this " + what + ".";
  body["required_tokens"] = c.cost;
  body["cost"] = c.cost;
  body["emergency_balance"] = c.balance;
  body["balance"] = c.balance;
  res.status = 429;
  res.set_content(body.dump(), "application/json");
}

}  // namespace movra::service
