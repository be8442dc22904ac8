#include <fstream>
#include <memory>
#include <regex>

#include "service/http_util.hpp"
#include "service/routes.hpp"

namespace movra::service {
namespace {

const char* PACKAGE_PATH = "/update_package/";

}  // namespace

void register_update_routes(httplib::Server& server, RouteContext& ctx) {
  // Asked without any header of the client's.
  server.Get(std::string(API_PREFIX) + "/check_update", [&ctx](const httplib::Request&, httplib::Response& res) {
    auto latest = ctx.store.latest_update();
    nlohmann::ordered_json body;
    if (!latest) {
      body["latest_version"] = "0.0";
      body["min_required_version"] = ctx.store.min_required_version();
    } else {
      body["latest_version"] = latest->version;
      body["min_required_version"] = latest->min_required_version;
      body["download_url"] = ctx.origin + API_PREFIX + PACKAGE_PATH + latest->version + "/update_package.zip";
      body["sha256"] = latest->sha256;
    }
    res.status = 200;
    res.set_content(body.dump(), "application/json");
  });

  // The package download also goes without headers; versions are decimal numbers only.
  server.Get(std::string(API_PREFIX) + PACKAGE_PATH + R"(([0-9]+(?:\.[0-9]+)?)/update_package\.zip)",
             [&ctx](const httplib::Request& req, httplib::Response& res) {
               auto pkg = ctx.store.find_update(req.matches[1]);
               if (!pkg) {
                 reply_detail(res, 404, "No such update package.");
                 return;
               }
               auto in = std::make_shared<std::ifstream>(pkg->file, std::ios::binary);
               if (!*in) {
                 reply_detail(res, 404, "The update package is missing on the service.");
                 return;
               }
               res.status = 200;
               res.set_content_provider(pkg->size, "application/zip",
                                        [in](size_t offset, size_t length, httplib::DataSink& sink) {
                                          char buf[64 * 1024];
                                          in->seekg(static_cast<std::streamoff>(offset));
                                          const size_t n = std::min(length, sizeof buf);
                                          in->read(buf, static_cast<std::streamsize>(n));
                                          const auto got = in->gcount();
                                          if (got <= 0) return false;
                                          sink.write(buf, static_cast<size_t>(got));
                                          return true;
                                        });
             });
}

}  // namespace movra::service
