#include "service/http_util.hpp"
#include "service/routes.hpp"

namespace movra::service {
namespace {

const char* PACKAGE_PATH = "/update_package/";

}  // namespace

void register_update_routes(http::HttpServer& server, RouteContext& ctx) {
  // Asked without any header of the client's.
  server.route("GET", std::string(API_PREFIX) + "/check_update",
               [&ctx](const std::shared_ptr<http::Request>&, http::Reply reply) {
                 auto latest = ctx.store.latest_update();
                 nlohmann::ordered_json body;
                 if (!latest) {
                   body["latest_version"] = "0.0";
                   body["min_required_version"] = ctx.store.min_required_version();
                 } else {
                   body["latest_version"] = latest->version;
                   body["min_required_version"] = latest->min_required_version;
                   body["download_url"] =
                       ctx.origin + API_PREFIX + PACKAGE_PATH + latest->version + "/update_package.zip";
                   body["sha256"] = latest->sha256;
                 }
                 http::Response res;
                 res.set_content(body.dump(), "application/json");
                 reply.send(std::move(res));
               });

  // The package download also goes without headers; versions are decimal numbers only. The file is streamed
  // from disk by the I/O layer.
  server.route("GET", std::string(API_PREFIX) + PACKAGE_PATH + UPDATE_VERSION_PATTERN + "/update_package\\.zip",
               [&ctx](const std::shared_ptr<http::Request>& req, http::Reply reply) {
                 http::Response res;
                 auto pkg = ctx.store.find_update(req->matches.at(1));
                 if (!pkg) {
                   reply_detail(res, 404, "No such update package.");
                   return reply.send(std::move(res));
                 }
                 std::error_code ec;
                 if (!std::filesystem::is_regular_file(pkg->file, ec)) {
                   reply_detail(res, 404, "The update package is missing on the service.");
                   return reply.send(std::move(res));
                 }
                 res.content_type = "application/zip";
                 res.file = pkg->file;
                 reply.send(std::move(res));
               });
}

}  // namespace movra::service
