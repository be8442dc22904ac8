// Nesting jobs under "/vizadazu": creation, inputs, queueing, records and their long poll, cancel, live
// snapshots, hole review and results. Every path checks the key; another key's job is an unknown job.
#include <algorithm>
#include <cmath>
#include <deque>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "common/numtext.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "geometry/nesting_settings.hpp"
#include "geometry/true_shape_bounds.hpp"
#include "service/http_util.hpp"
#include "service/image_input.hpp"
#include "service/prepared_package.hpp"
#include "service/route_support.hpp"
#include "service/routes.hpp"

namespace movra::service {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

// One text for an id that does not exist and for one of another key, so the reply does not tell
// which it was.
const char* const NO_JOB = "Nesting job not found.";
// The parentheses make the id the first group of a route's pattern, which the handlers read as
// `req.matches.at(1)`; a group added later in a path is number 2. DN-12345678-0123456789abcdef
// matches, capital hex digits do not.
const std::string JOB_ID = "(DN-[0-9]{8}-[0-9a-f]{16})";
const std::string BASE = std::string(API_PREFIX) + "/vizadazu/jobs";
// Used twice: key_check sets it as the request's body limit, and json_body tests the body it is
// given against it.
constexpr size_t MAX_JSON_BODY = 1u << 20;
constexpr double MAX_SHEET_MM = geometry::true_shape::MAX_SIZE_MM;

// Thrown anywhere below a job handler to end it with this status and text. It does not derive from
// std::exception, so a catch of that type lets it through: whatever runs a handler needs its own
// catch for it, as pool_work, job_status and the prepare route have.
struct Refusal {
  int status;
  std::string detail;
};

// ---------------------------------------------------------------- query and body reading

std::string percent_decode(std::string_view s) {
  // A "%" without two hex digits after it stays as it is, so bad escapes are no error: "a%2Fb+c%"
  // gives "a/b c%".
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<std::string> query_value(const http::Request& req, const std::string& name) {
  // Reads the raw target and decodes names and values only after the split, so an encoded "&" or
  // "=" inside a value does not cut it. The first item of the name wins: "?revision=4&revision=9"
  // gives "4". A name without "=" gives an empty string, an absent one nullopt.
  const size_t q = req.target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view rest(req.target);
  rest.remove_prefix(q + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view item = rest.substr(0, amp);
    const size_t eq = item.find('=');
    if (percent_decode(item.substr(0, eq)) == name)
      return eq == std::string_view::npos ? std::string() : percent_decode(item.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<long long> whole_query(const http::Request& req, const std::string& name, long long lo, long long hi) {
  auto text = query_value(req, name);
  if (!text) return std::nullopt;
  double v = 0;
  // The range is tested before the cast, since turning a double outside the range of long long
  // into one is undefined. Callers that want no real upper bound pass half the maximum, which
  // stays within the range even when it is rounded to a double.
  if (!common::parse_double(*text, v) || !std::isfinite(v) || v != std::floor(v) || v < lo || v > hi)
    throw Refusal{422, name + " must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) + "."};
  return static_cast<long long>(v);
}

ordered_json json_body(const http::Request& req) {
  if (req.body.size() > MAX_JSON_BODY) throw Refusal{413, "The request body is too large."};
  try {
    // An empty body counts as an empty object, so a route whose fields are optional can be called
    // without one.
    ordered_json body = req.body.empty() ? ordered_json::object() : ordered_json::parse(req.body);
    // This Refusal passes the catch below, which takes only the JSON library's own exceptions.
    if (!body.is_object()) throw Refusal{400, "The request body must be a JSON object."};
    return body;
  } catch (const nlohmann::json::exception&) {
    throw Refusal{400, "The request body is not valid JSON."};
  }
}

double positive_mm(const ordered_json& body, const char* name) {
  const auto it = body.find(name);
  // Only a JSON number is taken; "100" in quotes is refused.
  if (it == body.end() || !it->is_number()) throw Refusal{422, std::string(name) + " must be a number of millimetres."};
  const double v = it->get<double>();
  // The text below spells the cap out, so it has to change together with MAX_SHEET_MM.
  if (!std::isfinite(v) || v <= 0 || v > MAX_SHEET_MM)
    throw Refusal{422, std::string(name) + " must be greater than 0 and at most 100000 mm."};
  return v;
}

long long whole_field(const ordered_json& body, const char* name, long long lo, long long hi,
                      std::optional<long long> fallback = std::nullopt) {
  const auto it = body.find(name);
  // A null is treated like an absent field: the fallback if there is one, else a refusal.
  if (it == body.end() || it->is_null()) {
    if (fallback) return *fallback;
    throw Refusal{422, std::string(name) + " is required."};
  }
  if (!it->is_number()) throw Refusal{422, std::string(name) + " must be a whole number."};
  // Read as a double so that 3.0 is accepted as 3, while 3.5 is refused.
  const double v = it->get<double>();
  if (!std::isfinite(v) || v != std::floor(v) || v < lo || v > hi)
    throw Refusal{422, std::string(name) + " must be a whole number from " + std::to_string(lo) + " to " +
                           std::to_string(hi) + "."};
  return static_cast<long long>(v);
}

// ---------------------------------------------------------------- records

fs::path snapshot_file(RouteContext& ctx, const std::string& job_id, long long revision) {
  // Each revision has a file of its own, so its name alone tells which snapshot it holds.
  return ctx.jobs->job_dir(job_id) / "live" / ("snapshot_" + std::to_string(revision) + ".json");
}

struct SnapshotDigest {
  std::string sha256;
  long long size_bytes = 0;
};

// The digest of a job's latest snapshot, computed once per revision: records are built for every poll.
std::optional<SnapshotDigest> snapshot_digest(RouteContext& ctx, const JobRow& r) {
  static std::mutex mutex;
  // One entry for each job, replaced when its snapshot has another revision.
  static std::map<std::string, std::pair<long long, SnapshotDigest>> known;
  {
    // The lock covers only the look-up and the later store, not the read and the hash, so a slow
    // disk does not hold up the polls of other jobs. Two threads may work out the same digest at
    // once; both store the same result.
    std::lock_guard lock(mutex);
    const auto it = known.find(r.job_id);
    if (it != known.end() && it->second.first == r.snapshot_revision) return it->second.second;
  }
  std::ifstream in(snapshot_file(ctx, r.job_id, r.snapshot_revision), std::ios::binary);
  // A missing file is not remembered, so the next record tries again; until then the record goes
  // out without a digest.
  if (!in) return std::nullopt;
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  SnapshotDigest d{common::sha256_hex(bytes), static_cast<long long>(bytes.size())};
  std::lock_guard lock(mutex);
  known[r.job_id] = {r.snapshot_revision, d};
  return d;
}

// Both bounds belong to the lower tier: 50 parts are small, 51 and 500 medium, 501 large.
std::string size_tier(long long parts) { return parts <= 50 ? "small" : parts <= 500 ? "medium" : "large"; }

// What the queued records of one reply share, read once: the keys with a held job, and which keys can pay.
class Advice {
 public:
  explicit Advice(RouteContext& ctx) : ctx_(ctx) {}
  // The key's job that holds its turn, by id and status.
  const std::optional<std::pair<std::string, std::string>>& held(const std::string& key_hash) {
    auto it = held_.find(key_hash);
    // "No held job" is stored too, so the store is asked once for a key either way. The reference
    // handed out stays good while more keys are added, because a std::map does not move its
    // entries.
    if (it == held_.end()) it = held_.emplace(key_hash, ctx_.jobs->held_job(key_hash)).first;
    return it->second;
  }
  bool can_pay(const std::string& key_hash, long long tokens) {
    // The amount is part of the look-up key: a balance may pay a job of 2 tokens and not one of 5.
    const auto key = std::make_pair(key_hash, tokens);
    auto it = pays_.find(key);
    if (it == pays_.end()) it = pays_.emplace(key, ctx_.store.can_pay_hashed(key_hash, tokens).ok).first;
    return it->second;
  }

 private:
  RouteContext& ctx_;
  std::map<std::string, std::optional<std::pair<std::string, std::string>>> held_;
  std::map<std::pair<std::string, long long>, bool> pays_;
};

// "reading inputs" -> "READING_INPUTS".
std::string phase_name(const std::string& stage) {
  std::string out;
  // std::toupper is undefined for a negative char, hence the cast to unsigned char.
  for (char c : stage) out += c == ' ' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string capitalised(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

// Builds the job record that single replies, lists and long polls share. Several facts appear
// twice, flat and inside an object (attempts, counts, times), so a change to one form has to be
// made in the other. Missing fields of the stored body fall back to 0 or an empty object.
ordered_json record_of(const JobRow& r, RouteContext& ctx, Advice& advice) {
  ordered_json j;
  j["job_id"] = r.job_id;
  j["status"] = common::job_status_key(r.status);
  j["revision"] = r.revision;
  j["client_request_id"] = r.request_id;
  // The clients read the attempt and the error as objects.
  j["attempt"] = {{"number", r.attempts}, {"max_attempts", r.max_attempts}, {"execution_number", r.attempts}};
  j["attempts"] = r.attempts;
  j["max_attempts"] = r.max_attempts;
  const long long parts = r.body.value("expected_part_count", 0LL);
  // A negative `placed_count` stands for no count yet. It is shown as 0 here, while the message
  // and the live snapshot leave the count out.
  const long long placed = std::max(0LL, r.placed_count);
  // A held job's phase is its step; every other job's is its status.
  const bool stepping = common::is_active(r.status) && !r.stage.empty();
  std::string message;
  if (stepping) {
    message = capitalised(r.stage);
    if (r.status == JobStatus::running && r.placed_count >= 0)
      message += " \u2014 " + std::to_string(r.placed_count) + " of " + std::to_string(parts) + " parts placed";
  } else if (r.status == JobStatus::completed && r.placed_count >= 0) {
    message = "Completed \u2014 " + std::to_string(r.placed_count) + " of " + std::to_string(parts) + " parts placed";
  }
  j["phase"] = stepping ? phase_name(r.stage) : std::string(common::job_status_key(r.status));
  // Clamped first, so the percentage stays within 0 to 100. It has one decimal: 0.12345 becomes
  // 123.45, is rounded to 123 and shown as 12.3.
  const double ratio = std::clamp(r.progress, 0.0, 1.0);
  j["progress"] = {
      {"ratio", ratio}, {"percent", std::round(ratio * 1000.0) / 10.0}, {"stage", r.stage}, {"message", message}};
  j["sheet_width_mm"] = r.body.value("sheet_width_mm", 0.0);
  j["sheet_height_mm"] = r.body.value("sheet_height_mm", 0.0);
  j["expected_part_count"] = parts;
  j["design_count"] = r.body.value("design_count", 0LL);
  j["counts"] = {{"expected_part_count", parts}, {"placed_part_count", placed}};
  j["settings"] = r.body.value("settings", ordered_json::object());
  j["submission"] = r.body.value("submission", ordered_json::object());
  j["nesting_tokens"] = r.tokens;
  j["created_at"] = r.created_at;
  j["updated_at"] = r.updated_at;
  // A default-built ordered_json is null, so a time not reached yet goes out as null and not as an
  // empty string.
  j["started_at"] = r.started_at.empty() ? ordered_json() : ordered_json(r.started_at);
  j["finished_at"] = r.finished_at.empty() ? ordered_json() : ordered_json(r.finished_at);
  // Reads "started_at" and "finished_at" back from `j`, so it has to come after they are set.
  j["timestamps"] = {{"created_at_utc", r.created_at},
                     {"started_at_utc", j["started_at"]},
                     {"updated_at_utc", r.updated_at},
                     {"completed_at_utc", j["finished_at"]}};
  j["error"] = r.error.empty() ? ordered_json() : ordered_json{{"message", r.error}};
  j["cancel_reason"] = r.cancel_reason.empty() ? ordered_json() : ordered_json(r.cancel_reason);
  j["classification"] = {{"workload_family", "true_shape_nesting"},
                         {"size_tier", size_tier(parts)},
                         {"recommended_worker_kind", "cpu_pool"},
                         {"part_count", parts},
                         {"design_count", r.body.value("design_count", 0LL)}};
  // Stays null unless the job is queued and something keeps it from starting.
  ordered_json advisory;
  if (r.status == JobStatus::queued) {
    // Another job of the key is looked for first: while one holds the turn, a recharge would not
    // start this job, so only the blocking job is named.
    if (const auto& held = advice.held(r.key_hash)) {
      // A job left in its hole review keeps the key's turn until it is answered or cancelled: named, so that
      // the user can go to it.
      const auto& [blocking, blocking_status] = *held;
      const bool reviewing = common::job_status_of(blocking_status) == JobStatus::needs_hole_review;
      advisory = {
          {"reason", "same_customer_active"},
          {"title", reviewing ? "Waiting for your job in hole review" : "Waiting for your current job"},
          {"message", reviewing ? "Nesting job " + blocking +
                                      " of this key waits for its hole review; this one starts when that "
                                      "review is answered or that job is cancelled."
                                : "Nesting job " + blocking + " of this key is running; this one starts when it ends."},
          {"blocking_job_id", blocking},
          {"blocking_job_status", blocking_status},
          {"blocking_job_in_hole_review", reviewing}};
    } else if (!r.charged && !advice.can_pay(r.key_hash, r.tokens)) {
      // Reached only for a job not charged yet. One that was paid for is not measured against the
      // balance again.
      const long long minimum = ctx.config.minimum_recharge_rupees;
      advisory = {{"reason", "recharge_required"},
                  {"title", "Recharge Required"},
                  {"message", "This job needs " + std::to_string(r.tokens) +
                                  " nesting token(s); it stays queued and starts once the key is recharged (minimum "
                                  "\u20b9" +
                                  std::to_string(minimum) + ")."},
                  {"nesting_tokens", r.tokens},
                  {"minimum_recharge_rupees", minimum}};
      j["minimum_recharge_rupees"] = minimum;
    }
  }
  j["queue_advisory"] = advisory;
  // Revision 0 means no snapshot yet and is sent as null. The path names the revision, so a client
  // that follows it after a newer snapshot has come gets a 409 from live_snapshot and not other
  // content under the old number.
  if (r.snapshot_revision > 0) {
    j["live_snapshot"] = {
        {"revision", r.snapshot_revision},
        {"path", BASE + "/" + r.job_id + "/live-snapshot?revision=" + std::to_string(r.snapshot_revision)},
        {"attempt_number", r.snapshot_attempt > 0 ? r.snapshot_attempt : r.attempts}};
    if (r.placed_count >= 0) {
      j["live_snapshot"]["placed_count"] = r.placed_count;
      j["live_snapshot"]["unplaced_count"] = std::max(0LL, r.unplaced_count);
    }
    // The digest and size let the client check the bytes it downloads.
    if (const auto digest = snapshot_digest(ctx, r)) {
      j["live_snapshot"]["sha256"] = digest->sha256;
      j["live_snapshot"]["size_bytes"] = digest->size_bytes;
    }
  } else
    j["live_snapshot"] = nullptr;
  // Present only while the job waits for its review; in any other status the field is absent, not
  // null.
  if (r.status == JobStatus::needs_hole_review && r.review_revision > 0)
    j["hole_review"] = {{"request_revision", r.review_revision}, {"item_count", r.review_item_count}};
  j["results_ready"] = r.status == JobStatus::completed;
  return j;
}

// For a reply with one job; list_jobs passes an Advice of its own so that its records share the
// look-ups.
ordered_json record_of(const JobRow& r, RouteContext& ctx) {
  Advice advice(ctx);
  return record_of(r, ctx, advice);
}

http::Response job_reply(int status, const JobRow& r, RouteContext& ctx) {
  http::Response res;
  reply_json(res, status, ordered_json{{"status", "success"}, {"job", record_of(r, ctx)}});
  return res;
}

http::Response refusal(int status, const std::string& detail) {
  http::Response res;
  reply_detail(res, status, detail);
  return res;
}

// This is the hash that key_check stored, not the key. The reference points into `req.state`, so
// it is good only while the request lives and its state is left alone.
const std::string& key_of(const http::Request& req) { return std::any_cast<const std::string&>(req.state); }

// Key first, before any body is read; what the handlers get is the key's stored hash.
http::HeaderCheck key_check(RouteContext& ctx, bool multipart = false) {
  return [&ctx, multipart](http::Request& req) -> std::optional<http::Response> {
    http::Response res;
    auto key = require_key(req, res, ctx.store, true, ctx.keys);
    if (!key) return res;
    if (multipart) {
      if (auto refused = check_multipart_headers(req, ctx.config.max_upload_bytes)) return refused;
    } else {
      req.body_limit = MAX_JSON_BODY;  // refused by its declared length, a chunked one stopped at the cap
    }
    // Must be a std::string, the type key_of casts to. The jobs are owned by this hash, so the
    // handlers never need the key itself.
    req.state = ServiceStore::key_hash(*key);
    return std::nullopt;
  };
}

using Work = std::function<http::Response(http::Request&)>;

http::Response busy_reply() {
  http::Response busy = http::HttpServer::refusal(503, "The service is busy; try again shortly.");
  busy.headers.emplace_back("Retry-After", "2");
  return busy;
}

// What work answers when it has handed the request on to other work, which answers it.
constexpr int HANDED_ON = 0;

// Runs job work off the I/O threads and answers with what it returns: changes (they sync files) on the write
// pool, reads on a small pool of their own, so a slow disk or a long list never holds an I/O thread.
// A change (`writes`) is refused while the disk is full: one half made (files without their row) helps nobody.
std::function<void()> pool_work(RouteContext& ctx, bool writes, const std::shared_ptr<http::Request>& req,
                                http::Reply reply, Work work) {
  return [&ctx, writes, req, reply, work] {
    // A request whose client left while it waited is dropped before any work, changes included.
    if (reply.cancelled()) return;
    if (writes && disk_is_full(ctx.config.data_dir)) return reply.send(disk_full_reply(ctx.config.data_dir));
    try {
      // DiskFull and StoreError are caught below ahead of std::exception, so each keeps its own
      // reply and only what is left falls to the general one.
      http::Response res = work(*req);
      if (res.status != HANDED_ON) reply.send(std::move(res));
    } catch (const Refusal& r) {
      reply.send(refusal(r.status, r.detail));
    } catch (const DiskFull&) {
      reply.send(disk_full_reply(ctx.config.data_dir));
    } catch (const StoreError&) {
      reply.send(http::HttpServer::refusal(500, "The service's database is not available."));
    } catch (const std::exception&) {
      // A job's files are written before its row: their failure on a full disk is the same fault.
      reply.send(disk_is_full(ctx.config.data_dir) ? disk_full_reply(ctx.config.data_dir)
                                                   : http::HttpServer::refusal(500, "Internal service error."));
    }
  };
}

void on_pool(RouteContext& ctx, http::WorkPool& pool, bool writes, const std::shared_ptr<http::Request>& req,
             http::Reply reply, Work work) {
  // `req` and `reply` are copied into the work and not moved, because `reply` is used again here
  // when the pool refuses it.
  if (!pool.post(pool_work(ctx, writes, req, reply, std::move(work)))) reply.send(busy_reply());
}

JobRow owned_job(RouteContext& ctx, const http::Request& req) {
  // The look-up takes the key's hash together with the id from the path, so a job of another key
  // comes back empty and ends in the same 404 as an unknown one.
  auto row = ctx.jobs->get(key_of(req), req.matches.at(1));
  if (!row) throw Refusal{404, NO_JOB};
  return *row;
}

// ---------------------------------------------------------------- handlers

http::Response create_job(http::Request& req, RouteContext& ctx) {
  // The whole body is checked before the store sees it, since it is stored as sent and later read
  // with defaults for what is missing.
  ordered_json body = json_body(req);
  const std::string header_id = req.header("Idempotency-Key");
  std::string body_id;
  if (body.contains("client_request_id") && !body["client_request_id"].is_null()) {
    if (!body["client_request_id"].is_string()) throw Refusal{422, "client_request_id must be a string."};
    body_id = body["client_request_id"].get<std::string>();
  }
  // The request id may come in the header, in the body or in both; two that differ are refused, as
  // it would be unclear which one a repeat is matched by.
  if (!header_id.empty() && !body_id.empty() && header_id != body_id)
    throw Refusal{422, "Idempotency-Key and client_request_id differ."};
  const std::string id = header_id.empty() ? body_id : header_id;
  // The length is counted in bytes, so a character outside ASCII counts for more than one.
  if (id.size() < 8 || id.size() > 128)
    throw Refusal{422, "An Idempotency-Key or client_request_id of 8 to 128 characters is required."};
  // With unsigned char the bytes of UTF-8 characters are 0x80 or more and pass; with a signed one
  // they would be negative and count as control characters.
  for (unsigned char c : id)
    if (c < 0x20 || c == 0x7f) throw Refusal{422, "The request id holds a control character."};
  // Called for the refusal only; the returned value is not used, and the size is read from the
  // stored body later.
  positive_mm(body, "sheet_width_mm");
  positive_mm(body, "sheet_height_mm");
  const long long parts = whole_field(body, "expected_part_count", 1, 100'000);
  whole_field(body, "design_count", 1, 100'000);
  // An absent or null field gives 2 attempts; a given one must be from 1 to 10.
  const long long attempts = whole_field(body, "max_attempts", 1, 10, 2);
  if (body.contains("settings") && !body["settings"].is_object() && !body["settings"].is_null())
    throw Refusal{422, "settings must be an object."};
  if (body.contains("submission") && !body["submission"].is_object() && !body["submission"].is_null())
    throw Refusal{422, "submission must be an object."};
  try {
    // The built settings are thrown away. The call is made for its SettingsError, so that bad
    // settings are refused at creation and not once the job runs.
    geometry::build_settings(body.value("settings", ordered_json::object()));
  } catch (const geometry::SettingsError& e) {
    throw Refusal{422, e.what()};
  }
  // The price is fixed here from the declared number of parts, which is why check_input_parts
  // later insists on the same number. The same id sent again with the same body returns the job it
  // made before with 200 instead of 201.
  auto [outcome, row] = ctx.jobs->create(key_of(req), id, body, attempts, nesting_job_cost(parts));
  if (outcome == JobStore::Created::conflict)
    throw Refusal{409, "This request id was used for another nesting job with a different body."};
  return job_reply(outcome == JobStore::Created::created ? 201 : 200, row, ctx);
}

// The stored input is what runs and what is paid for: its parts must be the ones the job was created (and
// priced) for, within the caps of a prepared package.
// `gone` is asked between the outlines and within a detailed one: an upload whose client has left is not read on.
void check_input_parts(const JobRow& job, const std::string& svg, const std::function<bool()>& gone) {
  const long long declared = job.body.value("expected_part_count", 0LL);
  // Left at its defaults. prepare_job starts from the same ones and changes only the image limits,
  // so a package it made meets the same caps on copies and points here.
  const TrueShapeLimits caps;
  std::vector<geometry::Shape> parts;
  try {
    parts = input_parts(svg, job.body.value("sheet_width_mm", 0.0), job.body.value("sheet_height_mm", 0.0),
                        caps.max_points, [&] {
                          // Leaves input_parts as an exception that the InputError catch below
                          // does not take, and ends up in check_inputs.
                          if (gone()) throw AttemptCancelled{};
                        });
  } catch (const InputError& e) {
    throw Refusal{422, e.what()};
  }
  const long long found = static_cast<long long>(parts.size());
  if (found > caps.max_copies)
    throw Refusal{422, "The uploaded input holds " + std::to_string(found) + " parts; at most " +
                           std::to_string(caps.max_copies) + " copies fit in one nesting job."};
  if (const size_t points = outline_points(parts); points > caps.max_points)
    throw Refusal{422, too_many_points_text(points, caps.max_points)};
  // A job created for 40 parts refuses a drawing of 41 as well as one of 39.
  if (found != declared)
    throw Refusal{422, "The uploaded input holds " + std::to_string(found) + " parts, but the job was created for " +
                           std::to_string(declared) + "."};
}

std::string megabytes(size_t bytes) { return common::format_g(static_cast<double>(bytes) / (1 << 20), 4) + " MB"; }

// Jobs cost nothing until a worker claims them, so without a bound one key could fill the disk with inputs.
void check_input_room(RouteContext& ctx, const std::string& key_hash, const std::string& job_id,
                      const std::vector<InputFile>& files) {
  size_t adding = 0;
  for (const auto& f : files) {
    // Each file is measured alone first, then the sum of them together with what the key holds
    // already.
    if (f.bytes.size() > ctx.config.max_job_input_bytes)
      throw Refusal{413, "The input \"" + f.kind + "\" is " + megabytes(f.bytes.size()) + "; at most " +
                             megabytes(ctx.config.max_job_input_bytes) + " is stored."};
    adding += f.bytes.size();
  }
  // The job's own inputs may be sent again: they do not count.
  const size_t held = static_cast<size_t>(ctx.jobs->held_input_bytes(key_hash, job_id));
  // Reaching the cap exactly is allowed: under a cap of 100 MB a key holding 90 may add 10, but
  // not 11.
  if (held + adding > ctx.config.max_key_job_bytes)
    throw Refusal{413, "This key's unfinished jobs hold " + megabytes(held) + " of inputs; with these " +
                           megabytes(adding) + " it would pass the " + megabytes(ctx.config.max_key_job_bytes) +
                           " it may hold. Let a job finish or cancel one first."};
}

// Carries an upload from the pool that reads it to the one that stores it. The files are copies,
// so they outlive the request's body.
struct CheckedInputs {
  std::vector<InputFile> files;
  bool enqueue = false;
};

// Reads and checks an upload; false with the refusal in `res` when the form cannot be read. Throws
// AttemptCancelled when the client has gone while it was read.
bool check_inputs(http::Request& req, RouteContext& ctx, CheckedInputs& out, http::Response& res,
                  const http::Reply& reply) {
  FormData form;
  if (!read_multipart_form(req, res, ctx.config.max_upload_bytes, form)) return false;
  // "source_svg" has to stay the first of these names: the drawing to be parsed is taken below as
  // `out.files.front()`.
  for (const char* kind : {"source_svg", "source_manifest", "client_job"}) {
    const FormPart* p = form.find(kind);
    if (!p || p->filename.empty()) throw Refusal{422, std::string("The upload has no file part \"") + kind + "\"."};
    if (p->content.empty()) throw Refusal{422, std::string("The file part \"") + kind + "\" is empty."};
    // The name is kept in the job's record, which is JSON text.
    if (common::first_invalid_utf8(p->filename) != std::string::npos)
      throw Refusal{422, std::string("The file name of the part \"") + kind + "\" is not UTF-8 text."};
    out.files.push_back({kind, p->filename, std::string(p->content)});
  }
  // This test needs only sizes and one query, so it goes before the parse, the costly step.
  check_input_room(ctx, key_of(req), req.matches.at(1), out.files);
  // A job that has ended (a cancel while its input is cleaned) is not cleaned on: its status is looked at now
  // and then.
  auto next_look = std::chrono::steady_clock::now();
  // Tells the two reasons for stopping apart once the parse has thrown: the job has ended, or the
  // client has gone.
  bool ended = false;
  try {
    check_input_parts(owned_job(ctx, req), out.files.front().bytes, [&] {
      // The parse asks this often, so the store is read at most once in 100 ms. `next_look` starts
      // at the present, so the first question is answered from the store at once.
      if (reply.cancelled()) return true;
      if (const auto now = std::chrono::steady_clock::now(); now >= next_look) {
        next_look = now + std::chrono::milliseconds(100);
        const auto row = ctx.jobs->get(key_of(req), req.matches.at(1));
        ended = !row || common::is_terminal(row->status);
      }
      return ended;
    });
  } catch (const AttemptCancelled&) {
    // An ended job keeps what it holds: the store answers (a replay of its own inputs as the first upload was).
    if (!ended || reply.cancelled()) throw;
  }
  // "TRUE", "1" and "Yes" count as yes; an absent field or any other word means the inputs are
  // stored without queueing the job.
  std::string enqueue_text = common::lower_ascii(form.field("auto_enqueue").value_or(""));
  out.enqueue = enqueue_text == "true" || enqueue_text == "1" || enqueue_text == "yes";
  // `out` holds copies of the files, so the body can go before the upload waits for the write
  // pool. The step that follows must not read it.
  req.release_body();
  return true;
}

http::Response store_checked_inputs(http::Request& req, RouteContext& ctx, const CheckedInputs& in) {
  auto [outcome, row] = ctx.jobs->store_inputs(key_of(req), req.matches.at(1), in.files, in.enqueue);
  switch (outcome) {
    case JobStore::Stored::missing:
      throw Refusal{404, NO_JOB};
    case JobStore::Stored::terminal:
      throw Refusal{409, "The nesting job has ended; its inputs cannot change."};
    case JobStore::Stored::conflict:
      throw Refusal{409, "The nesting job already holds other inputs."};
    // The same inputs sent again are answered like the first upload, so a client may repeat a
    // request whose reply it lost.
    case JobStore::Stored::same:
    case JobStore::Stored::stored:
      break;
  }
  // Goes by the job's status and not by `enqueue`, so the workers are also woken when the job was
  // queued already.
  if (row.status == JobStatus::queued) ctx.workers->poke();
  return job_reply(200, row, ctx);
}

// Each key's uploads are read one at a time: the rest wait their turn outside the pool, so one key's many
// (or abandoned) uploads leave its other threads to every other key.
class InputTurns : public std::enable_shared_from_this<InputTurns> {
 public:
  // Runs `work` on `pool` when the key has none running; `busy` when neither it nor its turn can be taken.
  void run(http::WorkPool& pool, const std::string& key, std::function<void()> work, std::function<void()> busy) {
    {
      // A key has a lane in the map from its first upload until its last turn is over, so a lane
      // that is running means: wait.
      std::lock_guard lock(mutex_);
      Lane& lane = lanes_[key];
      if (lane.running) {
        // With one upload running and 16 waiting, the next one is turned away. `busy` is called
        // under the lock here, so it must not call back into this object.
        if (lane.waiting.size() >= MAX_WAITING) return busy();
        lane.waiting.push_back({std::move(work), std::move(busy)});
        return;
      }
      // Set under the lock and before the post, so a second upload of the key arriving in between
      // joins the queue and does not start beside the first.
      lane.running = true;
    }
    start(pool, key, {std::move(work), std::move(busy)});
  }

 private:
  static constexpr size_t MAX_WAITING = 16;
  // `work` runs the upload; `busy` answers its client when the pool takes no more.
  struct Turn {
    std::function<void()> work, busy;
  };
  // `running` is never set back to false: the lane is erased when nothing waits, and the next
  // upload makes a new one.
  struct Lane {
    bool running = false;
    std::deque<Turn> waiting;
  };
  void start(http::WorkPool& pool, const std::string& key, Turn turn) {
    // Each pass tries one turn. If the pool refuses it, its client is told so and the next waiting
    // turn is tried, so no waiting upload is left without anyone to start it. The loop ends with a
    // turn posted or with the lane empty and erased.
    for (;;) {
      auto busy = turn.busy;
      // The task holds a shared pointer to this object, so it stays alive until the turn is over;
      // the pool is held by reference and must outlive it.
      if (pool.post([self = shared_from_this(), &pool, key, work = std::move(turn.work)] {
            // `work` has to return and not throw: the call after it is what hands the lane to the
            // next upload.
            work();
            self->finished(pool, key);
          }))
        return;
      busy();
      std::lock_guard lock(mutex_);
      Lane& lane = lanes_[key];
      // `lane` refers to the erased entry from here on, hence the return in the same statement.
      if (lane.waiting.empty()) return (void)lanes_.erase(key);
      turn = std::move(lane.waiting.front());
      lane.waiting.pop_front();
    }
  }
  void finished(http::WorkPool& pool, const std::string& key) {
    // Runs on the pool's thread after a turn. The next turn is posted anew and not run in place,
    // so work of other keys can get in between.
    Turn next;
    {
      std::lock_guard lock(mutex_);
      Lane& lane = lanes_[key];
      if (lane.waiting.empty()) return (void)lanes_.erase(key);
      next = std::move(lane.waiting.front());
      lane.waiting.pop_front();
    }
    // Called outside the lock, because start takes the same mutex when the pool refuses, and
    // std::mutex cannot be locked twice by one thread.
    start(pool, key, std::move(next));
  }
  // Guards `lanes_` and the lanes in it.
  std::mutex mutex_;
  std::unordered_map<std::string, Lane> lanes_;
};

// The input's parse is CPU work that grows with the drawing: it runs on a pool of its own, so uploads being
// read hold neither the conversions' pool nor the write pool every key's job changes wait on. Only the store
// itself goes there. An upload whose client has gone stops being read.
void store_inputs(RouteContext& ctx, InputTurns& turns, const std::shared_ptr<http::Request>& req,
                  const http::Reply& reply) {
  // Shared because two tasks on two pools use it one after the other: the first fills it, the
  // second stores it.
  auto checked = std::make_shared<CheckedInputs>();
  http::WorkPool& pool = ctx.job_inputs ? *ctx.job_inputs : ctx.cpu;
  Work work = [&ctx, req, reply, checked](http::Request& r) {
    http::Response res;
    try {
      // On false `res` holds the refusal of the form, and pool_work sends it because its status is
      // not HANDED_ON.
      if (!check_inputs(r, ctx, *checked, res, reply)) return res;
    } catch (const AttemptCancelled&) {
      res.status = HANDED_ON;  // nobody to answer
      return res;
    }
    // From here the write pool's task owns the answer, also when that pool is full. The key's turn
    // ends once this has been posted; it does not wait for the store.
    on_pool(ctx, *ctx.job_writes, true, req, reply,
            [&ctx, checked](http::Request& w) { return store_checked_inputs(w, ctx, *checked); });
    // Without this status pool_work would send the empty `res` as a reply of its own.
    res.status = HANDED_ON;
    return res;
  };
  // Passed as no change, because nothing is written in this step; the disk is checked when the
  // store's task runs.
  turns.run(pool, key_of(*req), pool_work(ctx, false, req, reply, std::move(work)),
            [reply] { reply.send(busy_reply()); });
}

http::Response enqueue_job(http::Request& req, RouteContext& ctx) {
  auto [outcome, row] = ctx.jobs->enqueue(key_of(req), req.matches.at(1));
  switch (outcome) {
    case JobStore::Enqueued::missing:
      throw Refusal{404, NO_JOB};
    case JobStore::Enqueued::no_inputs:
      throw Refusal{409, "The nesting job's inputs are not stored yet."};
    case JobStore::Enqueued::terminal:
      throw Refusal{409, "The nesting job has ended."};
    // Only a job that has just become queued wakes the workers. One that was queued or held before
    // gets the same 200 without it.
    case JobStore::Enqueued::queued:
      ctx.workers->poke();
      break;
    case JobStore::Enqueued::already:
      break;
  }
  return job_reply(200, row, ctx);
}

http::Response cancel_job(http::Request& req, RouteContext& ctx) {
  const ordered_json body = json_body(req);
  // The reason is optional: an empty body, a missing field or one that is not a string leaves this
  // text.
  std::string reason = "Cancelled.";
  if (body.contains("reason") && body["reason"].is_string()) reason = body["reason"].get<std::string>();
  // Shortened with utf8_prefix and not with substr: the reason goes out again in the job's record,
  // and the JSON library throws on text that is not valid UTF-8.
  reason = common::utf8_prefix(reason, 500);
  auto row = ctx.jobs->cancel(key_of(req), req.matches.at(1), reason);
  if (!row) throw Refusal{404, NO_JOB};
  return job_reply(200, *row, ctx);
}

// Answers at once, unless `after_revision` is current and a wait was asked: then the reply waits in the poll
// list (no thread) until a newer revision or the end of the wait.
void job_status(const std::shared_ptr<http::Request>& req, const http::Reply& reply, RouteContext& ctx) {
  try {
    http::Request& r = *req;
    double wait = 0.0;
    if (auto text = query_value(r, "wait_seconds")) {
      if (!common::parse_double(*text, wait) || !std::isfinite(wait))
        throw Refusal{422, "wait_seconds must be a number of seconds."};
      // A negative wait becomes 0, which answers at once, and 60 becomes 25.
      wait = std::clamp(wait, 0.0, 25.0);
    }
    const auto after = whole_query(r, "after_revision", 0, std::numeric_limits<long long>::max() / 2);
    const JobRow row = owned_job(ctx, r);
    // With after_revision=7 a job at revision 7 waits, while one at 8 is answered at once. Without
    // after_revision there is no wait, whatever wait_seconds says.
    if (after && wait > 0.0 && row.revision <= *after) {
      const auto deadline = std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(wait));
      RouteContext* c = &ctx;
      // The callback runs after this function has returned and builds its reply from the row it is
      // given, not from the one read here.
      if (ctx.polls->wait(row.job_id, *after, deadline, reply, [c](const JobRow& j) { return job_reply(200, j, *c); }))
        return;
    }
    reply.send(job_reply(200, row, ctx));  // also when too many polls wait already
  } catch (const Refusal& e) {
    reply.send(refusal(e.status, e.detail));
  }
}

http::Response list_jobs(http::Request& req, RouteContext& ctx) {
  // 50 jobs when no limit is asked, at most 100.
  const long long limit = whole_query(req, "limit", 1, 100).value_or(50);
  std::optional<JobStatus> status;
  if (std::optional<std::string> asked = query_value(req, "status")) {
    *asked = common::upper_ascii(*asked);
    // Upper-cased first, so "queued" finds QUEUED. An empty "status=" is not refused, unlike an
    // unknown word.
    status = common::parse_job_status(*asked);
    // Only the statuses of the job's course are stored.
    if (!asked->empty() && (!status || static_cast<size_t>(*status) >= common::kJobCourseStatuses))
      throw Refusal{422, "Unknown job status \"" + *asked + "\"."};
  }
  ordered_json jobs = ordered_json::array();
  Advice advice(ctx);
  for (const JobRow& r : ctx.jobs->list(key_of(req), status, limit)) jobs.push_back(record_of(r, ctx, advice));
  http::Response res;
  reply_json(res, 200, ordered_json{{"status", "success"}, {"jobs", std::move(jobs)}});
  return res;
}

http::Response queue_health(http::Request&, RouteContext& ctx) {
  // Counted over the jobs of all keys, since no key is passed; only totals leave here.
  const auto counts = ctx.jobs->status_counts();
  auto count = [&](std::initializer_list<JobStatus> statuses) {
    long long n = 0;
    // A status without jobs may be missing from the map and then counts as 0.
    for (JobStatus s : statuses)
      if (const auto it = counts.find(common::job_status_key(s)); it != counts.end()) n += it->second;
    return n;
  };
  // A job waiting for a retry counts as queued, since it too waits for a worker.
  const long long queued = count({JobStatus::queued, JobStatus::retry_wait});
  ordered_json q;
  // Set without a test: a store that cannot be read throws above, and pool_work answers with an
  // error instead.
  q["healthy"] = true;
  q["queued_jobs"] = queued;
  q["running_jobs"] = count({JobStatus::claimed, JobStatus::preparing, JobStatus::ready, JobStatus::running,
                             JobStatus::exporting, JobStatus::cancel_requested});
  q["hole_review_jobs"] = count({JobStatus::needs_hole_review});
  q["job_workers"] = std::max(1, ctx.config.job_workers);
  // The workers are the queue's consumers; every running one takes the next job it may.
  q["active_consumer_count"] = ctx.workers->running();
  q["consumer_count"] = std::max(1, ctx.config.job_workers);
  q["pending_count"] = queued;
  q["waiting_status_polls"] = ctx.polls->waiting();
  q["checked_at"] = utc_now_text();
  http::Response res;
  reply_json(res, 200, ordered_json{{"status", "success"}, {"queue", std::move(q)}});
  return res;
}

ordered_json public_artifact(ordered_json a) {
  // "_file" is the artifact's place inside the job's folder, used by download_result and not meant
  // for clients. The copy is changed, so the row keeps it.
  a.erase("_file");
  return a;
}

http::Response list_results(http::Request& req, RouteContext& ctx) {
  const JobRow row = owned_job(ctx, req);
  // A job that failed or was cancelled gets the same 409 as one still running; the status in the
  // text tells them apart.
  if (row.status != JobStatus::completed)
    throw Refusal{
        409, "The nesting job has no results yet (status " + std::string(common::job_status_key(row.status)) + ")."};
  ordered_json artifacts = ordered_json::array();
  for (const ordered_json& a : row.results) artifacts.push_back(public_artifact(a));
  http::Response res;
  reply_json(res, 200,
             ordered_json{{"status", "success"}, {"job_id", row.job_id}, {"artifacts", std::move(artifacts)}});
  return res;
}

http::Response download_result(http::Request& req, RouteContext& ctx) {
  const JobRow row = owned_job(ctx, req);
  if (row.status != JobStatus::completed)
    throw Refusal{
        409, "The nesting job has no results yet (status " + std::string(common::job_status_key(row.status)) + ")."};
  for (const ordered_json& a : row.results) {
    // The id from the path is only compared with the job's own records.
    if (a.value("artifact_id", "") != req.matches.at(2)) continue;
    http::Response res;
    res.status = 200;
    res.content_type = a.value("media_type", "application/octet-stream");
    // The file name comes from the record, so nothing in the request can choose which file is
    // sent.
    res.file = ctx.jobs->job_dir(row.job_id) / a.value("_file", "");
    res.headers.emplace_back("X-VizaDazu-Artifact-Id", a.value("artifact_id", ""));
    res.headers.emplace_back("X-VizaDazu-Artifact-SHA256", a.value("sha256", ""));
    res.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + a.value("filename", "result") + "\"");
    return res;
  }
  throw Refusal{404, "Result artifact not found."};
}

// A test course's fault of the live-snapshot reply: "short_body", "changed_byte", "no_revision_header",
// "older_revision_header" or "newer_revision_header".
std::string snapshot_fault(const ordered_json& body) {
  // Gives an empty string when the job's body asks for no fault or the field has another type.
  const auto it = body.find("test_course");
  if (it == body.end() || !it->is_object()) return {};
  const auto f = it->find("live_snapshot_fault");
  return f != it->end() && f->is_string() ? f->get<std::string>() : std::string();
}

http::Response live_snapshot(http::Request& req, RouteContext& ctx) {
  const JobRow row = owned_job(ctx, req);
  const auto wanted = whole_query(req, "revision", 0, std::numeric_limits<long long>::max() / 2);
  const long long latest = row.snapshot_revision;
  // With the latest revision at 5, a request for 5 or for none gets the file, 6 gets this 404 and
  // 4 the 409 below. Only the latest is served, so a client told of a replacement has to read the
  // record again.
  if (latest == 0 || (wanted && *wanted > latest)) throw Refusal{404, "This live snapshot does not exist yet."};
  if (wanted && *wanted < latest) {
    http::Response res;
    res.status = 409;
    res.set_content(
        "Live snapshot revision " + std::to_string(*wanted) + " was replaced by " + std::to_string(latest) + ".",
        "text/plain; charset=utf-8");
    return res;
  }
  http::Response res;
  res.status = 200;
  res.content_type = "application/json";
  res.file = snapshot_file(ctx, row.job_id, latest);
  // The row can name a revision whose file is not there, so the file is looked for before a 200 is
  // promised.
  if (!fs::exists(res.file)) throw Refusal{404, "This live snapshot does not exist yet."};
  // Faults are read only with the test hooks on; otherwise a job's "test_course" has no effect on
  // the reply.
  const std::string fault = ctx.config.test_hooks ? snapshot_fault(row.body) : std::string();
  if (fault != "no_revision_header") {
    const long long served = fault == "older_revision_header"   ? latest - 1
                             : fault == "newer_revision_header" ? latest + 1
                                                                : latest;
    res.headers.emplace_back("X-VizaDazu-Live-Snapshot-Revision", std::to_string(served));
  }
  // Damages a copy in memory, so the stored snapshot stays whole. "short_body" changes the length,
  // while "changed_byte" keeps it and alters the middle byte, which only the digest shows.
  if (fault == "short_body" || fault == "changed_byte") {
    std::ifstream in(res.file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (!bytes.empty()) {
      if (fault == "short_body")
        bytes.pop_back();
      else
        bytes[bytes.size() / 2] = bytes[bytes.size() / 2] == 'x' ? 'y' : 'x';
    }
    // The path is cleared so that the changed bytes go out as the content and not the file.
    res.file.clear();
    res.set_content(bytes, "application/json");
  }
  return res;
}

// The job's latest review while it waits for it; its revision is the review's own, read with it.
std::pair<JobRow, HoleReview> in_review(RouteContext& ctx, const http::Request& req, JobStore::ReviewPart part) {
  const JobRow row = owned_job(ctx, req);
  // Stays empty when the job is in another status and also when the store has no review to give;
  // both end in the same 409.
  std::optional<HoleReview> review;
  if (row.status == JobStatus::needs_hole_review && row.review_revision > 0)
    review = ctx.jobs->hole_review(row.job_id, part);
  if (!review)
    throw Refusal{409, "The nesting job waits for no hole review (status " +
                           std::string(common::job_status_key(row.status)) + ")."};
  return {row, std::move(*review)};
}

http::Response hole_review(http::Request& req, RouteContext& ctx) {
  // Only the items are loaded here; the geometry has a route of its own.
  auto [row, asked] = in_review(ctx, req, JobStore::ReviewPart::items);
  ordered_json review = {{"request_revision", asked.request_revision},
                         {"items", std::move(asked.items)},
                         {"counts", std::move(asked.counts)}};
  http::Response res;
  reply_json(res, 200, ordered_json{{"status", "success"}, {"job_id", row.job_id}, {"review", std::move(review)}});
  return res;
}

http::Response hole_review_geometry(http::Request& req, RouteContext& ctx) {
  auto [row, asked] = in_review(ctx, req, JobStore::ReviewPart::geometry);
  ordered_json geometry = std::move(asked.geometry);
  // Added so that a client can tell whether this geometry and the items it fetched separately
  // belong to the same review.
  geometry["request_revision"] = asked.request_revision;
  http::Response res;
  reply_json(res, 200, ordered_json{{"status", "success"}, {"job_id", row.job_id}, {"geometry", std::move(geometry)}});
  return res;
}

http::Response decide_holes(http::Request& req, RouteContext& ctx) {
  const ordered_json body = json_body(req);
  // The client names the review it was looking at, so an answer cannot be applied to one asked
  // later.
  const long long revision = whole_field(body, "request_revision", 1, std::numeric_limits<long long>::max() / 2);
  const auto keys_it = body.find("selected_usable_keys");
  if (keys_it == body.end() || !keys_it->is_array()) throw Refusal{422, "selected_usable_keys must be a list."};
  const bool confirm = body.value("confirm_all_ignored", false);
  const auto [row, asked] = in_review(ctx, req, JobStore::ReviewPart::items);
  if (asked.request_revision != revision)
    throw Refusal{409, "The hole review was asked again (revision " + std::to_string(asked.request_revision) + ")."};
  // The review may also hold items with other roles; only candidates may be chosen as usable.
  std::set<std::string> candidates;
  for (const ordered_json& item : asked.items)
    if (item.value("role", "") == "candidate_hole") candidates.insert(item.value("key", ""));
  ordered_json keys = ordered_json::array();
  for (const ordered_json& k : *keys_it) {
    if (!k.is_string() || !candidates.count(k.get<std::string>()))
      throw Refusal{422, "Unknown hole review key: " + (k.is_string() ? k.get<std::string>() : k.dump()) + "."};
    keys.push_back(k);
  }
  // An empty list alone could be a slip, so it needs confirm_all_ignored: [] with false is
  // refused, [] with true means that no hole is used.
  if (keys.empty() && !confirm)
    throw Refusal{422, "Select the usable holes, or confirm that every candidate is ignored."};
  // The revision is handed on although it was compared above: the review can be answered or asked
  // again between that read and this change, and the store then reports an outcome other than
  // accepted.
  auto [outcome, updated] = ctx.jobs->decide_hole_review(
      key_of(req), row.job_id, revision, {{"selected_usable_keys", keys}, {"confirm_all_ignored", confirm}});
  if (outcome == JobStore::Reviewed::missing) throw Refusal{404, NO_JOB};
  if (outcome != JobStore::Reviewed::accepted) throw Refusal{409, "The hole review was answered or asked again."};
  return job_reply(200, updated, ctx);
}

http::Response stored_input(http::Request& req, RouteContext& ctx) {
  const JobRow row = owned_job(ctx, req);
  // The path writes the names with hyphens, the record and the folder with underscores:
  // "source-svg" becomes "source_svg". The route's pattern admits three names only, so the value
  // can serve as a file name below.
  std::string kind = req.matches.at(2);
  std::replace(kind.begin(), kind.end(), '-', '_');
  if (!row.inputs.contains(kind)) throw Refusal{404, "This input of the nesting job is not stored."};
  http::Response res;
  res.status = 200;
  res.content_type = kind == "source_svg" ? "image/svg+xml" : "application/json";
  res.file = ctx.jobs->job_dir(row.job_id) / "inputs" / kind;
  // The digest is the one recorded with the input; the file is not hashed again for the download.
  res.headers.emplace_back("X-VizaDazu-Input-SHA256", row.inputs[kind].value("sha256", ""));
  return res;
}

http::Response prepare_job(http::Request& req, RouteContext& ctx) {
  FormData form;
  http::Response res;
  // On false `res` already holds the refusal. No tokens are asked for or charged in this function.
  if (!read_multipart_form(req, res, ctx.config.max_upload_bytes, form)) return res;
  TrueShapeLimits limits;
  limits.image = ImageLimits{ctx.config.max_image_pixels, ctx.config.max_image_side};
  limits.image.max_in_flight_bytes = ctx.config.max_decode_in_flight_bytes;
  try {
    const PreparedPackage package = prepare_package(true_shape_request_of(form), limits);
    // A package the job routes would not store is refused here, before the client builds on it.
    if (package.input_svg.size() > ctx.config.max_job_input_bytes)
      throw Refusal{422, "The prepared drawing would be " + megabytes(package.input_svg.size()) + "; at most " +
                             megabytes(ctx.config.max_job_input_bytes) + " is stored for a job. Use fewer copies."};
    res.status = 200;
    res.set_content(package_zip(package), "application/zip");
    return res;
  } catch (const TrueShapeRefusal& e) {
    // Turned into a Refusal because that is what the route's lambda answers; other exceptions go
    // on to answer_on_pool.
    throw Refusal{e.status, e.what()};
  } catch (const ImageError& e) {
    throw Refusal{e.status, e.what()};
  }
}

}  // namespace

void register_job_routes(http::HttpServer& server, RouteContext& ctx) {
  // Turns a plain handler into a route on the write pool, which also refuses it while the disk is
  // full; `read` below does the same for the read pool without that test. The job pointers in
  // `ctx` are used untested, so they have to be set before the first request; only `job_inputs`
  // may stay null.
  auto write = [&ctx](http::Response (*fn)(http::Request&, RouteContext&)) {
    return [&ctx, fn](const std::shared_ptr<http::Request>& req, http::Reply reply) {
      on_pool(ctx, *ctx.job_writes, true, req, std::move(reply), [&ctx, fn](http::Request& r) { return fn(r, ctx); });
    };
  };
  auto read = [&ctx](http::Response (*fn)(http::Request&, RouteContext&)) {
    return [&ctx, fn](const std::shared_ptr<http::Request>& req, http::Reply reply) {
      on_pool(ctx, *ctx.job_reads, false, req, std::move(reply), [&ctx, fn](http::Request& r) { return fn(r, ctx); });
    };
  };
  server.route(
      "POST", std::string(API_PREFIX) + "/prepare_vizadazu_job",
      [&ctx](const std::shared_ptr<http::Request>& req, http::Reply reply) {
        // Runs on the conversions' pool, as it decodes images. answer_on_pool has no catch for
        // Refusal and would answer 500, so it is caught inside.
        answer_on_pool(ctx, req, std::move(reply), [&ctx](http::Request& r, const http::Reply&) {
          try {
            return prepare_job(r, ctx);
          } catch (const Refusal& e) {
            return refusal(e.status, e.detail);
          }
        });
      },
      key_check(ctx, true));
  server.route("POST", BASE, write(create_job), key_check(ctx));
  server.route("GET", BASE, read(list_jobs), key_check(ctx));
  server.route("GET", std::string(API_PREFIX) + "/vizadazu/queue/health", read(queue_health), key_check(ctx));
  server.route("GET", BASE + "/" + JOB_ID,
               read([](http::Request& r, RouteContext& c) { return job_reply(200, owned_job(c, r), c); }),
               key_check(ctx));
  server.route(
      "GET", BASE + "/" + JOB_ID + "/status",
      [&ctx](const std::shared_ptr<http::Request>& req, http::Reply reply) {
        // Posted directly and not through on_pool, whose work returns its answer at once; here the
        // reply may be left with the poll list and sent later.
        const bool posted = ctx.job_reads->post([req, reply, &ctx] {
          if (reply.cancelled()) return;
          try {
            job_status(req, reply, ctx);
          } catch (const std::exception&) {
            reply.send(http::HttpServer::refusal(500, "The service's database is not available."));
          }
        });
        if (!posted) reply.send(busy_reply());
      },
      key_check(ctx));
  // The InputTurns object is made once, at registration, and shared by the requests of this route.
  // One for each request would know of no other upload and hold nothing back.
  server.route(
      "POST", BASE + "/" + JOB_ID + "/inputs",
      [&ctx, turns = std::make_shared<InputTurns>()](const std::shared_ptr<http::Request>& req, http::Reply reply) {
        store_inputs(ctx, *turns, req, reply);
      },
      key_check(ctx, true));
  server.route("POST", BASE + "/" + JOB_ID + "/enqueue", write(enqueue_job), key_check(ctx));
  server.route("POST", BASE + "/" + JOB_ID + "/cancel", write(cancel_job), key_check(ctx));
  server.route("GET", BASE + "/" + JOB_ID + "/results", read(list_results), key_check(ctx));
  // The artifact's id is the second group of the pattern, read as `req.matches.at(2)`.
  server.route("GET", BASE + "/" + JOB_ID + "/results/([a-z0-9-]{1,64})/download", read(download_result),
               key_check(ctx));
  server.route("GET", BASE + "/" + JOB_ID + "/live-snapshot", read(live_snapshot), key_check(ctx));
  server.route("GET", BASE + "/" + JOB_ID + "/hole-review", read(hole_review), key_check(ctx));
  server.route("GET", BASE + "/" + JOB_ID + "/hole-review/geometry", read(hole_review_geometry), key_check(ctx));
  server.route("POST", BASE + "/" + JOB_ID + "/hole-review", write(decide_holes), key_check(ctx));
  server.route("GET", BASE + "/" + JOB_ID + "/inputs/(source-svg|source-manifest|client-job)", read(stored_input),
               key_check(ctx));
}

}  // namespace movra::service
