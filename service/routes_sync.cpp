#include "common/sha256.hpp"
#include "service/http_util.hpp"
#include "service/routes.hpp"

namespace movra::service {
namespace {

constexpr uint64_t MAX_SYNC_REPLY_BYTES = 48ull * 1024 * 1024;

}  // namespace

void register_sync_routes(http::HttpServer& server, RouteContext& ctx) {
  // Encoding up to 48 MB of images is CPU work: it runs on the pool, not on an I/O thread.
  server.route("GET", std::string(API_PREFIX) + "/sync_bridge",
               [&ctx](const std::shared_ptr<http::Request>& req, http::Reply reply) {
                 answer_on_pool(ctx, req, std::move(reply), [&ctx](http::Request& r, const http::Reply&) {
                   http::Response res;
                   // The client sends the key alone here, without a machine identifier.
                   auto key = require_key(r, res, ctx.store, false, ctx.keys);
                   if (!key) return res;
                   nlohmann::json images = nlohmann::json::array();
                   for (const auto& bytes :
                        ctx.store.take_images(*key, ctx.config.max_sync_images_per_reply, MAX_SYNC_REPLY_BYTES))
                     images.push_back(common::base64_encode(bytes));
                   reply_json(res, 200, nlohmann::json{{"images", std::move(images)}});
                   return res;
                 });
               });
}

}  // namespace movra::service
