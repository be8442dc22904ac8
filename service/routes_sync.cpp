#include "common/sha256.hpp"
#include "service/http_util.hpp"
#include "service/routes.hpp"

namespace movra::service {
namespace {

constexpr uint64_t MAX_SYNC_REPLY_BYTES = 48ull * 1024 * 1024;

}  // namespace

void register_sync_routes(httplib::Server& server, RouteContext& ctx) {
  server.Get(std::string(API_PREFIX) + "/sync_bridge", [&ctx](const httplib::Request& req, httplib::Response& res) {
    // The client sends the key alone here, without a machine identifier.
    auto key = require_key(req, res, ctx.store, false);
    if (!key) return;
    nlohmann::json images = nlohmann::json::array();
    for (const auto& bytes : ctx.store.take_images(*key, ctx.config.max_sync_images_per_reply, MAX_SYNC_REPLY_BYTES))
      images.push_back(common::base64_encode(bytes));
    reply_json(res, 200, nlohmann::json{{"images", std::move(images)}});
  });
}

}  // namespace movra::service
