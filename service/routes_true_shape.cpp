// "/convert_true_shape": Simple Nest of the posted items on one sheet, answered as one DXF.
#include "service/http_util.hpp"
#include "service/route_support.hpp"
#include "service/routes.hpp"
#include "service/tracer.hpp"
#include "service/true_shape_sheet.hpp"

namespace movra::service {
namespace {

TrueShapeRequest request_of(const FormData& form) {
  TrueShapeRequest r;
  for (const FormPart& p : form.parts) {
    if (p.name == "files")
      r.files.push_back({p.filename, std::string(p.content)});
    else if (p.filename.empty())
      r.fields.emplace(p.name, std::string(p.content));
  }
  return r;
}

// Runs on the CPU pool: the whole sheet is one piece of work.
void handle_true_shape(http::Request& req, http::Response& res, RouteContext& ctx, const http::Reply& reply) {
  const std::string key = checked_key(req);
  FormData form;
  if (!read_multipart_form(req, res, ctx.config.max_upload_bytes, form)) return;
  TrueShapeLimits limits;
  limits.image = ImageLimits{ctx.config.max_image_pixels, ctx.config.max_image_side};
  try {
    const TrueShapePlan plan = plan_true_shape(request_of(form), limits);
    if (ChargeResult pre = ctx.store.can_pay(key, plan.cost); !pre.ok) {
      reply_token_limit(res, pre, "sheet");
      return;
    }
    std::string dxf = build_true_shape_sheet(plan, limits);
    // A sheet nobody receives is not charged.
    if (reply.cancelled()) throw TraceCancelled();
    // Charged only for a finished sheet.
    if (ChargeResult paid = ctx.store.charge_tokens(key, plan.cost); !paid.ok) {
      reply_token_limit(res, paid, "sheet");
      return;
    }
    res.status = 200;
    res.set_content(std::move(dxf), "application/dxf");
  } catch (const TrueShapeRefusal& e) {
    reply_detail(res, e.status, e.what());
  } catch (const ImageError& e) {
    reply_detail(res, e.status, e.what());
  }
}

}  // namespace

void register_true_shape_routes(http::HttpServer& server, RouteContext& ctx) {
  server.route(
      "POST", std::string(API_PREFIX) + "/convert_true_shape",
      [&ctx](const std::shared_ptr<http::Request>& req, http::Reply reply) {
        answer_on_pool(ctx, req, std::move(reply), [&ctx](http::Request& r, const http::Reply& rep) {
          http::Response res;
          handle_true_shape(r, res, ctx, rep);
          return res;
        });
      },
      [&ctx](http::Request& req) { return check_conversion_headers(req, ctx); });
}

}  // namespace movra::service
