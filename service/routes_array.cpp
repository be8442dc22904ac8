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

void handle_convert_array(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                          RouteContext& ctx) {
  const std::optional<std::string> key = require_key(req, res, ctx.store, true);
  if (!key) return;
  FormData form;
  if (!read_multipart_form(req, res, reader, ctx.config.max_upload_bytes, form)) return;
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
    if (ChargeResult pre = ctx.store.can_pay(*key, cost); !pre.ok) {
      reply_token_limit(res, pre);
      return;
    }
    std::string dxf;
    {
      SlotGuard slot(ctx.trace_slots);
      const cv::Mat grey = decode_grey(file->content, header, image_limits);
      // The outline "/preview" gives for these bytes, so the sheet is the one the dialog showed.
      dxf = array_sheet_dxf(preview_vectors_json(trace_preview(grey, request.reduction)), request, limits);
    }
    if (ChargeResult paid = ctx.store.charge_tokens(*key, cost); !paid.ok) {
      reply_token_limit(res, paid);
      return;
    }
    res.status = 200;
    res.set_header("X-Movra-Array-Layout", array_layout_echo(request.layout_mode));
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

void register_array_routes(httplib::Server& server, RouteContext& ctx) {
  server.Post(std::string(API_PREFIX) + "/convert_array",
              [&ctx](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                handle_convert_array(req, res, reader, ctx);
              });
}

}  // namespace movra::service
