/*
 * Turns an uploaded picture into a charged DXF or a free JSON preview, and runs such work on the
 * CPU pool. answer_on_pool turns away work that would wait too long, posts the rest and maps what
 * it throws to an answer. handle_convert and handle_preview read the form fields, then the image
 * header, and check the limits before they take a MemoryHold, decode and trace; only the convert
 * path asks for the balance and charges. The hold follows the tracer's needs through a callback
 * and ends before the answer is built.
 */
#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include "common/numtext.hpp"
#include "common/reduction.hpp"
#include "service/array_sheet.hpp"
#include "service/dxf_writer.hpp"
#include "service/http/memory_trim.hpp"
#include "service/http_util.hpp"
#include "service/image_input.hpp"
#include "service/png_grey_rows.hpp"
#include "service/route_support.hpp"
#include "service/routes.hpp"
#include "service/svg_conversion.hpp"
#include "service/token_rule.hpp"
#include "service/tracer.hpp"

namespace movra::service {
namespace {

// The cap for each target side; 100000 itself is accepted.
constexpr double MAX_TARGET_MM = 100'000.0;

// Its text goes to the client as the detail of a 422. Both handlers catch it ahead of the
// catch-all, since reply_trace_failure has no branch for it.
struct BadField : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A missing field means 0, while one that is there but cannot be read is refused and not taken as
// 0.
int read_reduction(const FormData& form) {
  auto text = form.field("reduction");
  if (!text) return 0;
  const std::optional<int> reduction = common::read_reduction(*text);
  if (!reduction) throw BadField(common::REDUCTION_REFUSAL);
  return *reduction;
}

// An absent side gives nullopt and is no error. Text that is no number, infinity, NaN, 0 and
// negative values are refused.
std::optional<double> read_size(const FormData& form, const char* name) {
  auto text = form.field(name);
  if (!text) return std::nullopt;
  double v = 0.0;
  if (!common::parse_double(*text, v) || !std::isfinite(v) || v <= 0 || v > MAX_TARGET_MM)
    throw BadField(std::string(name) + " must be a number of millimetres greater than 0.");
  return v;
}

ImageLimits limits_of(const ServiceConfig& c) {
  ImageLimits l{c.max_image_pixels, c.max_image_side};
  l.max_in_flight_bytes = c.max_decode_in_flight_bytes;
  return l;
}

void convert_svg(http::Response& res, const FormPart& file, const SizeRequest& size, const std::string& key,
                 RouteContext& ctx, const http::Reply& reply) {
  const long long cost = vector_conversion_cost();
  if (!can_pay(res, ctx, key, cost)) return;
  // The arguments are worked out before the call, so an SVG that cannot be converted throws before
  // anything is charged.
  charge_and_answer_dxf(res, ctx, reply, key, cost, write_dxf(svg_to_mm(file.content, size)));
}

void handle_convert(http::Request& req, http::Response& res, RouteContext& ctx, const http::Reply& reply) {
  FormData form;
  std::string key;
  const FormPart* file = read_file_form(req, res, ctx, form, key, 400);
  if (!file) return;
  try {
    // The fields are read before the picture is looked at, so a bad one is refused without any
    // image work.
    const int reduction = read_reduction(form);
    SizeRequest size;
    size.width_mm = read_size(form, "target_w_mm");
    size.height_mm = read_size(form, "target_h_mm");
    const auto size_of = form.field("size_of");
    // Only the exact text "image" sets this; a missing field or another word leaves it false.
    size.of_whole_image = size_of && *size_of == "image";
    if (sniff_upload(file->content) == UploadKind::svg) {
      convert_svg(res, *file, size, key, ctx, reply);
      return;
    }
    const RasterHeader header = read_raster_header(file->content);
    check_raster_limits(header, limits_of(ctx.config));
    const long long cost = raster_conversion_cost(header.width, header.height);
    if (!can_pay(res, ctx, key, cost)) return;
    size.mm_per_px_x = header.mm_per_px_x;
    size.mm_per_px_y = header.mm_per_px_y;
    const CancelCheck cancelled = [&reply] { return reply.cancelled(); };
    // A plain grey PNG is traced from its rows as they are unfiltered; any other upload is decoded whole.
    const ImageLimits limits = limits_of(ctx.config);
    check_decode_bytes(header, limits);
    MemoryHold hold(first_hold_bytes(header, file->content.size(), reduction, 0), limits, cancelled);
    // The tracer calls this while it works, so `hold` and `cancelled`, caught by reference, have
    // to stay in place until the trace returns.
    const MemoryGate gate = [&hold, &cancelled](uint64_t now, uint64_t needs) { hold.resize(now, needs, cancelled); };
    std::unique_ptr<GreyRowSource> rows;
    // open may give null for a PNG; `rows` then stays empty, as for the other kinds, and the whole
    // decode below takes over.
    if (header.kind == UploadKind::png) rows = PngGreyRows::open(file->content, limits);
    cv::Mat grey;
    if (!rows) grey = decode_grey(file->content, header, limits, &hold);
    req.release_body();  // the upload is inflated or decoded; it is not read again
    // Exactly one of `rows` and `grey` is filled here, and both calls take the same reduction,
    // size, tolerance and callbacks.
    Drawing drawing = rows ? trace_to_mm(std::move(rows), reduction, size, DXF_TOLERANCE_MM, cancelled, gate)
                           : trace_to_mm(std::move(grey), reduction, size, DXF_TOLERANCE_MM, cancelled, gate);
    hold = MemoryHold();
    // The DXF text is finished before the charge is made, so a failure while it is written costs
    // the key nothing.
    charge_and_answer_dxf(res, ctx, reply, key, cost, write_dxf(drawing));
  } catch (const BadField& e) {
    reply_detail(res, 422, e.what());
  } catch (...) {
    reply_trace_failure(res);
  }
}

void handle_preview(http::Request& req, http::Response& res, RouteContext& ctx, const http::Reply& reply) {
  FormData form;
  std::string key;
  const FormPart* file = read_file_form(req, res, ctx, form, key, 400);
  if (!file) return;
  try {
    const int reduction = read_reduction(form);
    if (sniff_upload(file->content) == UploadKind::svg) {
      reply_detail(res, 415, "Previews are traced from raster images only.");
      return;
    }
    const RasterHeader header = read_raster_header(file->content);
    const CancelCheck cancelled = [&reply] { return reply.cancelled(); };
    const ImageLimits limits = limits_of(ctx.config);
    check_raster_limits(header, limits);
    check_decode_bytes(header, limits);
    MemoryHold hold(first_hold_bytes(header, 0, reduction, PREVIEW_MAX_SIDE), limits, cancelled);
    cv::Mat grey = decode_grey(file->content, header, limits, &hold);
    req.release_body();
    const Preview pv =
        trace_preview(std::move(grey), reduction, cancelled,
                      [&hold, &cancelled](uint64_t now, uint64_t needs) { hold.resize(now, needs, cancelled); });
    // The outline is traced, so the memory share ends before the JSON is built.
    hold = MemoryHold();
    nlohmann::ordered_json body;
    body["vectors"] = preview_vectors_json(pv);
    body["aspect_ratio"] = pv.aspect_ratio;
    body["light_ink"] = pv.light_ink;
    // Two numbers in braces become a JSON array, the width's share first.
    body["ink_share"] = {pv.ink_w_share, pv.ink_h_share};
    res.status = 200;
    res.set_content(body.dump(), "application/json");
  } catch (const BadField& e) {
    reply_detail(res, 422, e.what());
  } catch (...) {
    reply_trace_failure(res);
  }
}

// Large requests leave freed pages behind in the allocator; give them back once the work is done.
constexpr size_t TRIM_AFTER_BYTES = 1u << 20;

}  // namespace

// Work that would wait longer than this for the pool is turned away with a Retry-After instead: a client
// gives up after a minute without an answer, and work whose answer nobody is waiting for is wasted.
constexpr std::chrono::seconds MAX_POOL_WAIT{30};

void answer_on_pool(RouteContext& ctx, const std::shared_ptr<http::Request>& req, http::Reply reply,
                    std::function<http::Response(http::Request&, const http::Reply&)> work) {
  const auto wait = ctx.cpu.expected_wait();
  if (wait > MAX_POOL_WAIT) {
    // The client is told to return after the part of the wait beyond the limit, kept within 2 to
    // 30 seconds: a wait of 42 s gives 12, one of 30.5 s gives 2 and one of 100 s gives 30.
    const auto beyond = std::chrono::duration_cast<std::chrono::seconds>(wait - MAX_POOL_WAIT).count();
    http::Response busy = http::HttpServer::refusal(503, "The service is busy; try again shortly.");
    busy.headers.emplace_back("Retry-After", std::to_string(std::clamp<long long>(beyond, 2, 30)));
    return reply.send(std::move(busy));
  }
  // `req` and `reply` are copied into the task: the shared pointer keeps the request alive while
  // it waits, and `reply` is still needed below when the pool refuses the post.
  const bool posted = ctx.cpu.post([&ctx, req, reply, work = std::move(work)] {
    if (reply.cancelled()) return;  // the client left while this waited: no work, no charge
    // Measured before the work, because the handlers release the body on their way.
    const bool large = req->body.size() >= TRIM_AFTER_BYTES;
    std::optional<http::Response> answer;
    try {
      answer = work(*req, reply);
    } catch (const TraceCancelled&) {
      // Nobody waits for this answer any more.
    } catch (const DiskFull&) {
      answer = disk_full_reply(ctx.config.data_dir);
    } catch (const StoreError&) {
      answer = http::HttpServer::refusal(500, "The service's database is not available.");
    } catch (...) {
      // The last catch keeps a handler's exception from reaching the pool's thread and still gives
      // the client an answer.
      answer = http::HttpServer::refusal(500, "Internal service error.");
    }
    // The request is the connection's again once the answer is sent: its body goes first.
    req->release_body();
    // `answer` is empty only after TraceCancelled, and then nothing is sent.
    if (answer) reply.send(std::move(*answer));
    if (large) http::release_memory_soon();
  });
  // The estimate above can pass and the post still be refused, so both refusals are needed.
  if (!posted) {
    http::Response busy = http::HttpServer::refusal(503, "The service is busy; try again shortly.");
    busy.headers.emplace_back("Retry-After", "2");
    reply.send(std::move(busy));
  }
}

void register_conversion_routes(http::HttpServer& server, RouteContext& ctx) {
  route_charged_on_pool(server, ctx, std::string(API_PREFIX) + "/convert", handle_convert);
  route_charged_on_pool(server, ctx, std::string(API_PREFIX) + "/preview", handle_preview, false);
}

}  // namespace movra::service
