/*
 * Drives the service over HTTP as a client would: a job is created from a JSON body, its package
 * is uploaded as multipart fields, and its record is then polled until a condition holds. The
 * order matters, since the upload and the polls need the id that the creation returned. The calls
 * all go to the one service the fixture owns.
 */
#pragma once
// A running service with nesting jobs, a prepared package written like the client's, and small JSON calls.
#include <chrono>
#include <thread>

#include "common/numtext.hpp"
#include "service_fixture.hpp"

namespace movra::service::testing {

using nlohmann::ordered_json;

struct Rect {
  double w, h;
};

// "input.svg" of a package: the sheet first, then one group per copy right of the sheet.
inline std::string package_svg(double sheet_w, double sheet_h, const std::vector<Rect>& copies) {
  // The copies stand in one row from y 0, with gaps of 10. For a 300 x 200 sheet and two 40 x 30
  // copies, x starts at 310, the copies span 310 to 350 and 360 to 400, and the drawing ends 410
  // wide and 200 high.
  double x = sheet_w + 10, width = sheet_w + 10, height = sheet_h;
  std::string groups;
  for (size_t i = 0; i < copies.size(); ++i) {
    const Rect& r = copies[i];
    const std::string x0 = common::repr_float(x), x1 = common::repr_float(x + r.w), y1 = common::repr_float(r.h);
    groups += "<g id=\"copy-" + std::to_string(i) + "\"><path d=\"M " + x0 + ",0 L " + x1 + ",0 L " + x1 + "," + y1 +
              " L " + x0 + "," + y1 + " Z\"/></g>";
    x += r.w + 10;
    width = x;
    // A copy taller than the sheet raises the height, so the viewBox still covers it.
    height = std::max(height, r.h);
  }
  const std::string w = common::repr_float(width), h = common::repr_float(height);
  const std::string sw = common::repr_float(sheet_w), sh = common::repr_float(sheet_h);
  // The viewBox repeats the millimetre size, so one user unit is one millimetre.
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w + "mm\" height=\"" + h + "mm\" viewBox=\"0 0 " + w +
         " " + h + "\"><path id=\"vizadazu-sheet\" data-vizadazu-role=\"sheet\" d=\"M 0,0 L " + sw + ",0 L " + sw +
         "," + sh + " L 0," + sh + " Z\"/>" + groups + "</svg>";
}

struct JobService {
  explicit JobService(ServiceConfig config = {}) : svc(with_hooks(std::move(config))) {}
  // Static because it runs before svc is built; it overrides whatever the caller's config holds
  // for these two settings.
  static ServiceConfig with_hooks(ServiceConfig c) {
    c.test_hooks = true;
    c.cpu_budget = 2;
    return c;
  }

  httplib::Result post_json(const std::string& path, const ordered_json& body, httplib::Headers h = key_headers()) {
    return svc.client()->Post(path, h, body.dump(), "application/json");
  }
  httplib::Result get(const std::string& path, httplib::Headers h = key_headers()) {
    return svc.client()->Get(path, h);
  }
  // Needs a result that holds a response; a body that is not JSON throws.
  static ordered_json json_of(const httplib::Result& r) { return ordered_json::parse(r->body); }

  ordered_json creation_body(const std::string& request_id, double sheet_w, double sheet_h, long long parts,
                             ordered_json settings = ordered_json::object()) {
    return {{"client_request_id", request_id},    {"sheet_width_mm", sheet_w}, {"sheet_height_mm", sheet_h},
            {"expected_part_count", parts},       {"design_count", 1},         {"settings", std::move(settings)},
            {"submission", {{"source", "test"}}}, {"max_attempts", 2}};
  }

  httplib::Result upload(const std::string& job_id, const std::string& svg, bool auto_enqueue = true,
                         const std::string& manifest = R"({"items":[]})") {
    httplib::MultipartFormDataItems items;
    items.push_back({"auto_enqueue", auto_enqueue ? "true" : "false", "", ""});
    items.push_back({"source_svg", svg, "input.svg", "image/svg+xml"});
    items.push_back({"source_manifest", manifest, "source_manifest.json", "application/json"});
    items.push_back(
        {"client_job", R"({"contract_version":"movra-vizadazu-handoff-v1"})", "job.json", "application/json"});
    return svc.client()->Post("/api/vizadazu/jobs/" + job_id + "/inputs", key_headers(), items);
  }

  // Creates, uploads and queues; returns the job id.
  std::string submit(const ordered_json& body, const std::string& svg,
                     const std::string& manifest = R"({"items":[]})") {
    auto r = post_json("/api/vizadazu/jobs", body);
    // The result is tested before its status, because a failed connection leaves no response to
    // read.
    if (!r || r->status != 201) throw std::runtime_error("creation failed");
    const std::string id = json_of(r)["job"]["job_id"];
    auto u = upload(id, svg, true, manifest);
    if (!u || u->status != 200) throw std::runtime_error("upload failed: " + (u ? u->body : std::string("-")));
    return id;
  }

  ordered_json record(const std::string& id) { return json_of(get("/api/vizadazu/jobs/" + id))["job"]; }

  // Follows the job's record until `pred` holds or the time is up.
  ordered_json wait_for(const std::string& id, const std::function<bool(const ordered_json&)>& pred,
                        std::chrono::seconds limit = std::chrono::seconds(30)) {
    // The time is checked only between polls, so a poll begun just before the limit still runs to
    // its end. On a timeout the last record comes back, so the caller must test it again.
    const auto until = std::chrono::steady_clock::now() + limit;
    ordered_json rec = record(id);
    while (!pred(rec) && std::chrono::steady_clock::now() < until) {
      auto r = get("/api/vizadazu/jobs/" + id +
                   "/status?wait_seconds=2&after_revision=" + std::to_string(rec["revision"].get<long long>()));
      rec = json_of(r)["job"];
    }
    return rec;
  }
  static std::function<bool(const ordered_json&)> status_is(std::string s) {
    // The status is captured by copy, so the predicate can outlive this call.
    return [s](const ordered_json& j) { return j["status"] == s; };
  }

  RunningService svc;
};

}  // namespace movra::service::testing
