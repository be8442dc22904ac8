#pragma once
// Pieces that the tracing routes share: the header check before the body is read, the form and its file, the
// token checks before and after the work, and the registration on the CPU pool.
#include <optional>
#include <string>

#include "service/http/http_message.hpp"
#include "service/http_util.hpp"
#include "service/routes.hpp"
#include "service/service_store.hpp"
#include "service/true_shape_sheet.hpp"

namespace movra::service {

// Refusals from the headers alone, before the body is read: the key (its machine recorded) and the form's
// type and declared size. The key found is left in `req.state` for the handler.
// A route that `charges` is refused with 507 while the data folder's disk is full: its charge could not be
// written, and the trace would be work for nothing.
std::optional<http::Response> check_conversion_headers(http::Request& req, RouteContext& ctx, bool charges = true);
// The key that check_conversion_headers left.
std::string checked_key(const http::Request& req);

// Charges `cost` for the answer in `res`, kept pending until the answer is written out and given back when
// it is not (a reply lost to a failed write or a stop is not paid for).
ChargeResult charge_on_delivery(RouteContext& ctx, http::Response& res, const std::string& key, long long cost);

// 429 with the fields the client reads: required_tokens / cost and emergency_balance / balance.
// `what` names the thing to be paid for in the detail ("conversion", "sheet").
void reply_token_limit(http::Response& res, const ChargeResult& c, const std::string& what = "conversion");

// The form and its "file" part, with the key that check_conversion_headers left. A form without that part is
// refused with `missing_status`, an empty upload with 422; both return nullptr with `res` filled.
const FormPart* read_file_form(http::Request& req, http::Response& res, RouteContext& ctx, FormData& form,
                               std::string& key, int missing_status);

// The form of "/convert_true_shape" and of the job packages: its "files" parts in order and its text fields.
TrueShapeRequest true_shape_request_of(const FormData& form);

// Whether `key` can pay `cost` now; false after filling `res` with the 429.
bool can_pay(http::Response& res, RouteContext& ctx, const std::string& key, long long cost,
             const std::string& what = "conversion");

// The end of a charged drawing: one nobody receives is not charged (TraceCancelled), and only a finished one
// is, since a concurrent request may have spent the balance meanwhile (429, false). Else answers the DXF.
bool charge_and_answer_dxf(http::Response& res, RouteContext& ctx, const http::Reply& reply, const std::string& key,
                           long long cost, std::string dxf, const std::string& what = "conversion");

// Called inside a catch block: answers a decode or trace failure (ImageError with its status, TraceError and
// OpenCV's failures with 422) and rethrows anything else.
void reply_trace_failure(http::Response& res);

// Registers a charged route: its headers checked before the body is read, its work run on the CPU pool.
// `charges` false: the same checks for a free route (previews), which a full disk does not refuse.
using PoolHandler = void (*)(http::Request&, http::Response&, RouteContext&, const http::Reply&);
void route_charged_on_pool(http::HttpServer& server, RouteContext& ctx, const std::string& path, PoolHandler handler,
                           bool charges = true);

}  // namespace movra::service
