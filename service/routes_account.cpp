/*
 * Answers GET /login with the tier of the caller's key, or with the refusal that require_key
 * filled in, straight from the route's handler without a pool.
 */
#include "service/http_util.hpp"
#include "service/routes.hpp"

namespace movra::service {

void register_account_routes(http::HttpServer& server, RouteContext& ctx) {
  server.route("GET", std::string(API_PREFIX) + "/login",
               [&ctx](const std::shared_ptr<http::Request>& req, http::Reply reply) {
                 http::Response res;
                 auto key = require_key(*req, res, ctx.store, true, ctx.keys);
                 if (!key) return reply.send(std::move(res));
                 auto info = ctx.store.known_key(*key);
                 // The key's record is read apart from the check above, so its absence needs an
                 // answer of its own.
                 if (!info) {
                   reply_detail(res, 403, "Invalid service key.");
                   return reply.send(std::move(res));
                 }
                 reply_json(res, 200, nlohmann::json{{"tier", info->tier}});
                 reply.send(std::move(res));
               });
}

}  // namespace movra::service
