// "/convert_array": the Multiply production sheet, laid out by the client's own layout.
#include <algorithm>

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
  // Starts from the layout's own limits, so the configuration can lower the copy cap but not raise
  // it: if the layout allows 1000, a configured 5000 still gives 1000. The point cap is taken from
  // the configuration as it is.
  ArrayLimits l;
  l.max_copies = std::min(c.max_array_copies, l.max_copies);  // never past what the layout lays out
  l.max_points = c.max_array_points;
  return l;
}

void handle_convert_array(http::Request& req, http::Response& res, RouteContext& ctx, const http::Reply& reply) {
  FormData form;
  std::string key;
  const FormPart* file = read_file_form(req, res, ctx, form, key, 422);
  if (!file) return;
  const ArrayLimits limits = limits_of_config(ctx.config);
  ImageLimits image_limits{ctx.config.max_image_pixels, ctx.config.max_image_side};
  image_limits.max_in_flight_bytes = ctx.config.max_decode_in_flight_bytes;
  try {
    const ArrayRequest request = read_array_form(form, limits);
    if (sniff_upload(file->content) == UploadKind::svg) {
      reply_detail(res, 415, "Production sheets are traced from raster images only.");
      return;
    }
    const RasterHeader header = read_raster_header(file->content);
    check_raster_limits(header, image_limits);
    // The price rests on the header's width and height alone, so the balance is asked before a
    // pixel is decoded.
    const long long cost = array_sheet_cost(header.width, header.height);
    if (!can_pay(res, ctx, key, cost)) return;
    const CancelCheck cancelled = [&reply] { return reply.cancelled(); };
    check_decode_bytes(header, image_limits);
    // The hold is taken before the decode and resized by the tracer through the callback below.
    // Both `hold` and `cancelled` are caught by reference there and must outlive the trace.
    MemoryHold hold(first_hold_bytes(header, 0, request.reduction, PREVIEW_MAX_SIDE), image_limits, cancelled);
    cv::Mat grey = decode_grey(file->content, header, image_limits, &hold);
    // From here on the grey image is all that is needed; `file` must not be read again.
    req.release_body();
    // The outline "/preview" gives for these bytes, so the sheet is the one the dialog showed.
    const Preview traced =
        trace_preview(std::move(grey), request.reduction, cancelled,
                      [&hold, &cancelled](uint64_t now, uint64_t needs) { hold.resize(now, needs, cancelled); });
    // Assigning an empty hold ends this request's share before the layout and the charge, which
    // work on the traced outline only.
    hold = MemoryHold();
    ArrayRequest laid = request;
    // The options need the ink's share of the picture, known only after the trace, so they are
    // filled into a copy of the request here.
    laid.options = array_layout_options(request, traced.ink_w_share, traced.ink_h_share);
    ArraySheet sheet = array_sheet_dxf(preview_vectors_json(traced), laid, limits);
    // The layout headers go out only with a paid sheet; a 429 carries none of them.
    if (charge_and_answer_dxf(res, ctx, reply, key, cost, std::move(sheet.dxf))) {
      res.headers.emplace_back("X-Movra-Array-Layout", array_layout_echo(request.layout_mode));
      // Copies the overlap rule or the sheet left out are told, never silently dropped.
      res.headers.emplace_back("X-Movra-Array-Placed", std::to_string(sheet.placed));
      res.headers.emplace_back("X-Movra-Array-Unplaced", std::to_string(sheet.unplaced));
    }
  } catch (const ArrayRefusal& e) {
    reply_detail(res, 422, e.what());
  } catch (...) {
    // What reply_trace_failure does not know it rethrows, and answer_on_pool turns that into an
    // answer.
    reply_trace_failure(res);
  }
}

}  // namespace

void register_array_routes(http::HttpServer& server, RouteContext& ctx) {
  route_charged_on_pool(server, ctx, std::string(API_PREFIX) + "/convert_array", handle_convert_array);
}

}  // namespace movra::service
