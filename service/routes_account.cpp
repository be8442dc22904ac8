#include "service/http_util.hpp"
#include "service/routes.hpp"

namespace movra::service {

void register_account_routes(httplib::Server& server, RouteContext& ctx) {
  server.Get(std::string(API_PREFIX) + "/login", [&ctx](const httplib::Request& req, httplib::Response& res) {
    auto key = require_key(req, res, ctx.store, true);
    if (!key) return;
    auto info = ctx.store.find_key(*key);
    if (!info) {
      reply_detail(res, 403, "Invalid service key.");
      return;
    }
    reply_json(res, 200, nlohmann::json{{"tier", info->tier}});
  });
}

}  // namespace movra::service
