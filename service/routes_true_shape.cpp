// "/convert_true_shape": Simple Nest of the posted items on one sheet, answered as one DXF.
#include <semaphore>

#include "service/http_util.hpp"
#include "service/routes.hpp"
#include "service/true_shape_sheet.hpp"

namespace movra::service {
namespace {

void reply_token_refusal(httplib::Response& res, const ChargeResult& c) {
  nlohmann::ordered_json body;
  body["detail"] = "Your daily limit is used up and your emergency token balance cannot pay for this sheet.";
  body["required_tokens"] = c.cost;
  body["cost"] = c.cost;
  body["emergency_balance"] = c.balance;
  body["balance"] = c.balance;
  res.status = 429;
  res.set_content(body.dump(), "application/json");
}

TrueShapeRequest request_of(const FormData& form) {
  TrueShapeRequest r;
  for (const FormPart& p : form.parts) {
    if (p.name == "files")
      r.files.push_back({p.filename, p.content});
    else if (p.filename.empty())
      r.fields.emplace(p.name, p.content);
  }
  return r;
}

void handle_true_shape(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                       RouteContext& ctx) {
  const std::optional<std::string> key = require_key(req, res, ctx.store, true);
  if (!key) return;
  FormData form;
  if (!read_multipart_form(req, res, reader, ctx.config.max_upload_bytes, form)) return;
  TrueShapeLimits limits;
  limits.image = ImageLimits{ctx.config.max_image_pixels, ctx.config.max_image_side};
  try {
    const TrueShapePlan plan = plan_true_shape(request_of(form), limits);
    if (ChargeResult pre = ctx.store.can_pay(*key, plan.cost); !pre.ok) {
      reply_token_refusal(res, pre);
      return;
    }
    std::string dxf;
    {
      ctx.trace_slots.acquire();
      struct Release {
        std::counting_semaphore<64>& s;
        ~Release() { s.release(); }
      } release{ctx.trace_slots};
      dxf = build_true_shape_sheet(plan, limits);
    }
    // Charged only for a finished sheet.
    if (ChargeResult paid = ctx.store.charge_tokens(*key, plan.cost); !paid.ok) {
      reply_token_refusal(res, paid);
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

void register_true_shape_routes(httplib::Server& server, RouteContext& ctx) {
  server.Post(std::string(API_PREFIX) + "/convert_true_shape",
              [&ctx](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                handle_true_shape(req, res, reader, ctx);
              });
}

}  // namespace movra::service
