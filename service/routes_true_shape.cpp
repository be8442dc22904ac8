// "/convert_true_shape": Simple Nest of the posted items on one sheet, answered as one DXF.
#include "service/http_util.hpp"
#include "service/route_support.hpp"
#include "service/routes.hpp"
#include "service/tracer.hpp"
#include "service/true_shape_sheet.hpp"

namespace movra::service {
namespace {

// Runs on the CPU pool: the whole sheet is one piece of work.
void handle_true_shape(http::Request& req, http::Response& res, RouteContext& ctx, const http::Reply& reply) {
  const std::string key = checked_key(req);
  FormData form;
  if (!read_multipart_form(req, res, ctx.config.max_upload_bytes, form)) return;
  TrueShapeLimits limits;
  limits.image = ImageLimits{ctx.config.max_image_pixels, ctx.config.max_image_side};
  limits.image.max_in_flight_bytes = ctx.config.max_decode_in_flight_bytes;
  try {
    const TrueShapePlan plan = plan_true_shape(true_shape_request_of(form), limits);
    if (!can_pay(res, ctx, key, plan.cost, "sheet")) return;
    charge_and_answer_dxf(res, ctx, reply, key, plan.cost, build_true_shape_sheet(plan, limits), "sheet");
  } catch (const TrueShapeRefusal& e) {
    reply_detail(res, e.status, e.what());
  } catch (const ImageError& e) {
    reply_detail(res, e.status, e.what());
  }
}

}  // namespace

void register_true_shape_routes(http::HttpServer& server, RouteContext& ctx) {
  route_charged_on_pool(server, ctx, std::string(API_PREFIX) + "/convert_true_shape", handle_true_shape);
}

}  // namespace movra::service
