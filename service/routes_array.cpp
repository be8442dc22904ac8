// "/convert_array": the Multiply production sheet, laid out by the client's own layout.
#include "service/array_sheet.hpp"
#include "service/http_util.hpp"
#include "service/image_input.hpp"
#include "service/route_support.hpp"
#include "service/routes.hpp"
#include "service/token_rule.hpp"
#include "service/tracer.hpp"

namespace movra::service {
namespace {

ArrayLimits limits_of_config(const ServiceConfig& c) {
  ArrayLimits l;
  l.max_copies = c.max_array_copies;
  l.max_points = c.max_array_points;
  return l;
}

void handle_convert_array(http::Request& req, http::Response& res, RouteContext& ctx, const http::Reply& reply) {
  const std::string key = checked_key(req);
  FormData form;
  if (!read_multipart_form(req, res, ctx.config.max_upload_bytes, form)) return;
  const FormPart* file = form.find("file");
  if (!file || file->filename.empty()) {
    reply_detail(res, 422, "The form has no file part named \"file\".");
    return;
  }
  if (file->content.empty()) {
    reply_detail(res, 422, "The uploaded file is empty.");
    return;
  }
  const ArrayLimits limits = limits_of_config(ctx.config);
  const ImageLimits image_limits{ctx.config.max_image_pixels, ctx.config.max_image_side};
  try {
    const ArrayRequest request = read_array_form(form, limits);
    if (sniff_upload(file->content) == UploadKind::svg) {
      reply_detail(res, 415, "Production sheets are traced from raster images only.");
      return;
    }
    const RasterHeader header = read_raster_header(file->content);
    check_raster_limits(header, image_limits);
    const long long cost = array_sheet_cost(header.width, header.height);
    if (ChargeResult pre = ctx.store.can_pay(key, cost); !pre.ok) {
      reply_token_limit(res, pre);
      return;
    }
    const CancelCheck cancelled = [&reply] { return reply.cancelled(); };
    cv::Mat grey = decode_grey(file->content, header, image_limits);
    req.release_body();
    // The outline "/preview" gives for these bytes, so the sheet is the one the dialog showed.
    std::string dxf = array_sheet_dxf(
        preview_vectors_json(trace_preview(std::move(grey), request.reduction, cancelled)), request, limits);
    if (reply.cancelled()) throw TraceCancelled();  // a sheet nobody receives is not charged
    if (ChargeResult paid = ctx.store.charge_tokens(key, cost); !paid.ok) {
      reply_token_limit(res, paid);
      return;
    }
    res.status = 200;
    res.headers.emplace_back("X-Movra-Array-Layout", array_layout_echo(request.layout_mode));
    res.set_content(std::move(dxf), "application/dxf");
  } catch (const ArrayRefusal& e) {
    reply_detail(res, 422, e.what());
  } catch (const ImageError& e) {
    reply_detail(res, e.status, e.what());
  } catch (const TraceError& e) {
    reply_detail(res, 422, e.what());
  } catch (const cv::Exception&) {
    reply_detail(res, 422, "The uploaded image could not be processed.");
  }
}

}  // namespace

void register_array_routes(http::HttpServer& server, RouteContext& ctx) {
  server.route(
      "POST", std::string(API_PREFIX) + "/convert_array",
      [&ctx](const std::shared_ptr<http::Request>& req, http::Reply reply) {
        answer_on_pool(ctx, req, std::move(reply), [&ctx](http::Request& r, const http::Reply& rep) {
          http::Response res;
          handle_convert_array(r, res, ctx, rep);
          return res;
        });
      },
      [&ctx](http::Request& req) { return check_conversion_headers(req, ctx); });
}

}  // namespace movra::service
