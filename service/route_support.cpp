#include "service/route_support.hpp"

#include <nlohmann/json.hpp>

namespace movra::service {

void reply_token_limit(httplib::Response& res, const ChargeResult& c) {
  // Both pairs carry one value; the client reads whichever it knows.
  nlohmann::ordered_json body;
  body["detail"] = "Your daily limit is used up and your emergency token balance cannot pay for this conversion.";
  body["required_tokens"] = c.cost;
  body["cost"] = c.cost;
  body["emergency_balance"] = c.balance;
  body["balance"] = c.balance;
  res.status = 429;
  res.set_content(body.dump(), "application/json");
}

}  // namespace movra::service
