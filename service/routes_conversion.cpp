#include <cmath>
#include <semaphore>

#include "common/numtext.hpp"
#include "service/array_sheet.hpp"
#include "service/dxf_writer.hpp"
#include "service/http_util.hpp"
#include "service/image_input.hpp"
#include "service/route_support.hpp"
#include "service/routes.hpp"
#include "service/svg_conversion.hpp"
#include "service/token_rule.hpp"
#include "service/tracer.hpp"

namespace movra::service {
namespace {

constexpr double MAX_TARGET_MM = 100'000.0;

struct BadField : std::runtime_error {
  using std::runtime_error::runtime_error;
};

int read_reduction(const FormData& form) {
  auto text = form.field("reduction");
  if (!text) return 0;
  double v = 0.0;
  if (!common::parse_double(*text, v) || !std::isfinite(v))
    throw BadField("reduction must be a whole number from 0 to 95.");
  v = std::trunc(v);
  if (v < 0 || v > MAX_REDUCTION) throw BadField("reduction must be a whole number from 0 to 95.");
  return static_cast<int>(v);
}

std::optional<double> read_size(const FormData& form, const char* name) {
  auto text = form.field(name);
  if (!text) return std::nullopt;
  double v = 0.0;
  if (!common::parse_double(*text, v) || !std::isfinite(v) || v <= 0 || v > MAX_TARGET_MM)
    throw BadField(std::string(name) + " must be a number of millimetres greater than 0.");
  return v;
}

// Shared front of both routes: key, form and the file part. Returns nullptr after a refusal.
const FormPart* read_request(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                             RouteContext& ctx, FormData& form, std::optional<std::string>& key) {
  key = require_key(req, res, ctx.store, true);
  if (!key) return nullptr;
  if (!read_multipart_form(req, res, reader, ctx.config.max_upload_bytes, form)) return nullptr;
  const FormPart* file = form.find("file");
  if (!file || file->filename.empty()) {
    reply_detail(res, 400, "The form has no file part named \"file\".");
    return nullptr;
  }
  if (file->content.empty()) {
    reply_detail(res, 422, "The uploaded file is empty.");
    return nullptr;
  }
  return file;
}

ImageLimits limits_of(const ServiceConfig& c) { return ImageLimits{c.max_image_pixels, c.max_image_side}; }

void convert_svg(httplib::Response& res, const FormPart& file, const SizeRequest& size, const std::string& key,
                 RouteContext& ctx) {
  const long long cost = vector_conversion_cost();
  if (ChargeResult pre = ctx.store.can_pay(key, cost); !pre.ok) {
    reply_token_limit(res, pre);
    return;
  }
  std::string dxf;
  {
    SlotGuard slot(ctx.trace_slots);
    dxf = write_dxf(svg_to_mm(file.content, size));
  }
  if (ChargeResult paid = ctx.store.charge_tokens(key, cost); !paid.ok) {
    reply_token_limit(res, paid);
    return;
  }
  res.status = 200;
  res.set_content(std::move(dxf), "application/dxf");
}

void handle_convert(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                    RouteContext& ctx) {
  FormData form;
  std::optional<std::string> key;
  const FormPart* file = read_request(req, res, reader, ctx, form, key);
  if (!file) return;
  try {
    const int reduction = read_reduction(form);
    SizeRequest size;
    size.width_mm = read_size(form, "target_w_mm");
    size.height_mm = read_size(form, "target_h_mm");
    if (sniff_upload(file->content) == UploadKind::svg) {
      convert_svg(res, *file, size, *key, ctx);
      return;
    }
    const RasterHeader header = read_raster_header(file->content);
    check_raster_limits(header, limits_of(ctx.config));
    const long long cost = raster_conversion_cost(header.width, header.height);
    if (ChargeResult pre = ctx.store.can_pay(*key, cost); !pre.ok) {
      reply_token_limit(res, pre);
      return;
    }
    size.mm_per_px_x = header.mm_per_px_x;
    size.mm_per_px_y = header.mm_per_px_y;
    std::string dxf;
    {
      SlotGuard slot(ctx.trace_slots);
      const cv::Mat grey = decode_grey(file->content, header, limits_of(ctx.config));
      dxf = write_dxf(trace_to_mm(grey, reduction, size));
    }
    // Charged only for a finished drawing; a concurrent conversion may have spent the balance meanwhile.
    if (ChargeResult paid = ctx.store.charge_tokens(*key, cost); !paid.ok) {
      reply_token_limit(res, paid);
      return;
    }
    res.status = 200;
    res.set_content(std::move(dxf), "application/dxf");
  } catch (const BadField& e) {
    reply_detail(res, 422, e.what());
  } catch (const ImageError& e) {
    reply_detail(res, e.status, e.what());
  } catch (const TraceError& e) {
    reply_detail(res, 422, e.what());
  } catch (const cv::Exception&) {
    reply_detail(res, 422, "The uploaded image could not be processed.");
  }
}

void handle_preview(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                    RouteContext& ctx) {
  FormData form;
  std::optional<std::string> key;
  const FormPart* file = read_request(req, res, reader, ctx, form, key);
  if (!file) return;
  try {
    const int reduction = read_reduction(form);
    if (sniff_upload(file->content) == UploadKind::svg) {
      reply_detail(res, 415, "Previews are traced from raster images only.");
      return;
    }
    const RasterHeader header = read_raster_header(file->content);
    Preview pv;
    {
      SlotGuard slot(ctx.trace_slots);
      const cv::Mat grey = decode_grey(file->content, header, limits_of(ctx.config));
      pv = trace_preview(grey, reduction);
    }
    nlohmann::ordered_json body;
    body["vectors"] = preview_vectors_json(pv);
    body["aspect_ratio"] = pv.aspect_ratio;
    res.status = 200;
    res.set_content(body.dump(), "application/json");
  } catch (const BadField& e) {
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

void register_conversion_routes(httplib::Server& server, RouteContext& ctx) {
  server.Post(std::string(API_PREFIX) + "/convert",
              [&ctx](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                handle_convert(req, res, reader, ctx);
              });
  server.Post(std::string(API_PREFIX) + "/preview",
              [&ctx](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                handle_preview(req, res, reader, ctx);
              });
}

}  // namespace movra::service
