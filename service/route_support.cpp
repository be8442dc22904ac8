/*
 * Takes a charged conversion from its headers to its paid answer. check_conversion_headers runs
 * ahead of the body and leaves the key in `req.state`, where checked_key and read_file_form pick
 * it up. A handler then asks can_pay, does its work and ends in charge_and_answer_dxf, which takes
 * the tokens. That charge stays pending until the `on_sent` callback of the response tells the
 * store whether the answer was written. route_charged_on_pool ties the header check and the
 * handler to one POST path.
 */
#include "service/route_support.hpp"

#include <any>

#include <opencv2/core.hpp>

#include <nlohmann/json.hpp>

#include "service/http_util.hpp"
#include "service/image_input.hpp"
#include "service/tracer.hpp"

namespace movra::service {

std::optional<http::Response> check_conversion_headers(http::Request& req, RouteContext& ctx, bool charges) {
  http::Response res;
  // The key comes first, so a request without an accepted one gets the key's refusal whatever the
  // disk or the form is like.
  auto key = require_key(req, res, ctx.store, true, ctx.keys);
  if (!key) return res;
  if (charges && disk_is_full(ctx.config.data_dir)) return disk_full_reply(ctx.config.data_dir);
  if (auto refused = check_multipart_headers(req, ctx.config.max_upload_bytes)) return refused;
  req.state = *key;
  return std::nullopt;
}

// The job routes leave a key's hash in the same field, also as a std::string, and the cast cannot
// tell the two apart: call this only behind check_conversion_headers. With no string there it
// throws std::bad_any_cast.
std::string checked_key(const http::Request& req) { return std::any_cast<std::string>(req.state); }

ChargeResult charge_on_delivery(RouteContext& ctx, http::Response& res, const std::string& key, long long cost) {
  long long pending = 0;
  ChargeResult paid = ctx.store.charge_until_delivered(key, cost, pending);
  if (!paid.ok) return paid;
  // The callback runs after this function has returned, so it holds the store's address and the
  // pending charge's number by value; the store has to outlive the last answer.
  ServiceStore* store = &ctx.store;
  res.on_sent = [store, pending](bool written) {
    try {
      if (written)
        store->delivered(pending);
      else
        store->not_delivered(pending);
    } catch (const StoreError&) {
      // Left pending: the next start gives it back.
    }
  };
  return paid;
}

void reply_token_limit(http::Response& res, const ChargeResult& c, const std::string& what) {
  // Both pairs carry one value; the client reads whichever it knows.
  nlohmann::ordered_json body;
  body["detail"] = "Your daily limit is used up and your emergency token balance cannot pay for this " + what + ".";
  body["required_tokens"] = c.cost;
  body["cost"] = c.cost;
  body["emergency_balance"] = c.balance;
  body["balance"] = c.balance;
  res.status = 429;
  res.set_content(body.dump(), "application/json");
}

const FormPart* read_file_form(http::Request& req, http::Response& res, RouteContext& ctx, FormData& form,
                               std::string& key, int missing_status) {
  key = checked_key(req);
  if (!read_multipart_form(req, res, ctx.config.max_upload_bytes, form)) return nullptr;
  const FormPart* file = form.find("file");
  // A plain text field called "file" has no file name and counts as missing, so it gets
  // `missing_status` and not the 422 of an empty upload.
  if (!file || file->filename.empty()) {
    reply_detail(res, missing_status, "The form has no file part named \"file\".");
    return nullptr;
  }
  if (file->content.empty()) {
    reply_detail(res, 422, "The uploaded file is empty.");
    return nullptr;
  }
  return file;
}

TrueShapeRequest true_shape_request_of(const FormData& form) {
  TrueShapeRequest r;
  // A part called "files" is taken even without a file name; a part of another name that carries
  // one is dropped.
  for (const FormPart& p : form.parts) {
    if (p.name == "files")
      r.files.push_back({p.filename, std::string(p.content)});
    else if (p.filename.empty())
      r.fields.emplace(p.name, std::string(p.content));
  }
  return r;
}

bool can_pay(http::Response& res, RouteContext& ctx, const std::string& key, long long cost, const std::string& what) {
  // Takes nothing. It is asked before the decode, so a key that cannot pay costs no image work.
  const ChargeResult pre = ctx.store.can_pay(key, cost);
  if (!pre.ok) reply_token_limit(res, pre, what);
  return pre.ok;
}

bool charge_and_answer_dxf(http::Response& res, RouteContext& ctx, const http::Reply& reply, const std::string& key,
                           long long cost, std::string dxf, const std::string& what) {
  if (reply.cancelled()) throw TraceCancelled();
  // The charge goes before the DXF is put in `res`: when it is refused, `res` holds the 429 alone
  // and the drawing is dropped.
  if (ChargeResult paid = charge_on_delivery(ctx, res, key, cost); !paid.ok) {
    reply_token_limit(res, paid, what);
    return false;
  }
  res.status = 200;
  res.set_content(std::move(dxf), "application/dxf");
  return true;
}

void reply_trace_failure(http::Response& res) {
  try {
    // Throws the exception being handled once more to sort it by type. Outside a catch block the
    // bare throw would end the process.
    throw;
  } catch (const ImageError& e) {
    reply_detail(res, e.status, e.what());
    if (e.retry_after_s > 0) res.headers.emplace_back("Retry-After", std::to_string(e.retry_after_s));
  } catch (const TraceError& e) {
    reply_detail(res, 422, e.what());
  } catch (const cv::Exception&) {
    reply_detail(res, 422, "The uploaded image could not be processed.");
  }
}

void route_charged_on_pool(http::HttpServer& server, RouteContext& ctx, const std::string& path, PoolHandler handler,
                           bool charges) {
  // Both lambdas hold `ctx` by reference, so it must live as long as the routes do.
  server.route(
      "POST", path,
      [&ctx, handler](const std::shared_ptr<http::Request>& req, http::Reply reply) {
        answer_on_pool(ctx, req, std::move(reply), [&ctx, handler](http::Request& r, const http::Reply& rep) {
          http::Response res;
          handler(r, res, ctx, rep);
          return res;
        });
      },
      [&ctx, charges](http::Request& req) { return check_conversion_headers(req, ctx, charges); });
}

}  // namespace movra::service
