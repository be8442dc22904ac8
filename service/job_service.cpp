#include "service/job_service.hpp"

#include <pugixml.hpp>
#include <zip.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "common/json_io.hpp"
#include "common/numtext.hpp"
#include "common/sha256.hpp"
#include "geometry/nesting_settings.hpp"
#include "geometry/hole_classifier.hpp"
#include "geometry/svg_reader.hpp"
#include "service/nesting/nest.hpp"
#include "service/nesting/result_files.hpp"
#include "service/http_util.hpp"
#include "service/nesting/snapshot_writer.hpp"

namespace movra::service {
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- status polls

StatusPolls::StatusPolls(JobStore& store, size_t cap) : store_(store), cap_(cap) {
  timer_ = std::thread([this] { run(); });
}

StatusPolls::~StatusPolls() { stop(); }

size_t StatusPolls::waiting() const {
  std::lock_guard lock(mutex_);
  return count_;
}

bool StatusPolls::wait(const std::string& job_id, long long after, Clock::time_point deadline, http::Reply reply,
                       Answer answer) {
  auto w = std::make_shared<Waiter>(Waiter{after, deadline, reply, std::move(answer)});
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || count_ >= cap_) return false;
    waiting_.emplace(job_id, w);
    ++count_;
  }
  cv_.notify_all();
  // A change committed before the entry was made would wake nobody: look once more.
  if (auto row = store_.get_any(job_id); row && row->revision > after) changed(*row);
  return true;
}

void StatusPolls::changed(const JobRow& row) {
  std::vector<std::shared_ptr<Waiter>> due;
  {
    std::lock_guard lock(mutex_);
    auto [b, e] = waiting_.equal_range(row.job_id);
    for (auto it = b; it != e;) {
      if (row.revision > it->second->after) {
        due.push_back(it->second);
        it = waiting_.erase(it);
        --count_;
      } else {
        ++it;
      }
    }
  }
  for (auto& w : due) w->reply.send(w->answer(row));
}

void StatusPolls::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    cv_.wait_for(lock, std::chrono::milliseconds(50));
    const auto now = Clock::now();
    std::vector<std::pair<std::string, std::shared_ptr<Waiter>>> due;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (it->second->deadline <= now || it->second->reply.cancelled()) {
        due.emplace_back(it->first, it->second);
        it = waiting_.erase(it);
        --count_;
      } else {
        ++it;
      }
    }
    if (due.empty()) continue;
    lock.unlock();
    for (auto& [id, w] : due) {
      if (w->reply.cancelled()) continue;
      try {
        if (auto row = store_.get_any(id)) w->reply.send(w->answer(*row));
      } catch (...) {
        w->reply.send(http::HttpServer::refusal(500, "The service's database is not available."));
      }
    }
    lock.lock();
  }
}

void StatusPolls::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  if (timer_.joinable()) timer_.join();
}

// ---------------------------------------------------------------- one attempt

namespace {
const char* const PREPARATION_CUT =
    "The time limit ended the job while the parts' outlines were still being prepared; the parts were never "
    "tried. Raise the time limit or nest fewer parts.";
}  // namespace

long long nesting_job_cost(long long part_count) { return std::max<long long>(1, (part_count + 99) / 100); }

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("A stored input of the job is missing: " + p.filename().string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TestCourse course_of(const ordered_json& body) {
  TestCourse c;
  const ordered_json& t = body.contains("test_course") ? body["test_course"] : ordered_json();
  if (!t.is_object()) return c;
  c.hold_ms = t.value("hold_ms", 0LL);
  c.hold_attempts = t.value("hold_attempts", 0LL);
  c.fail_attempts = t.value("fail_attempts", 0LL);
  c.fail_at = t.value("fail_at", std::string());
  if (t.contains("artifact_overrides") && t["artifact_overrides"].is_object())
    c.artifact_overrides = t["artifact_overrides"];
  if (t.contains("live_snapshots") && t["live_snapshots"].is_array()) c.live_snapshots = t["live_snapshots"];
  c.live_snapshot_gap_ms = t.value("live_snapshot_gap_ms", 0LL);
  c.kill_at = t.value("kill_at", std::string());
  c.await_cancel_at = t.value("await_cancel_at", std::string());
  return c;
}

class StoreSink : public nesting::PlanSink {
 public:
  // Revisions go on from the job's earlier attempts: the store's count never starts again.
  StoreSink(const AttemptContext& ctx, long long part_count)
      : latest_(ctx.job.snapshot_revision), ctx_(ctx), part_count_(part_count) {}
  void plan(const nesting::Plan& plan) override {
    long long placed = 0;
    for (const nesting::SheetPlan& s : plan.sheets) placed += static_cast<long long>(s.placements.size());
    publish(nesting::placement_snapshot_text(plan, latest_ + 1), placed, static_cast<long long>(plan.unplaced.size()));
  }
  // A test course's document; one without "revision" gets the revision it is published under.
  void publish_document(ordered_json document) {
    if (!document.contains("revision")) document["revision"] = latest_ + 1;
    long long placed = 0;
    if (document.contains("sheets") && document["sheets"].is_array())
      for (const ordered_json& sheet : document["sheets"])
        if (sheet.is_object() && sheet.contains("placements") && sheet["placements"].is_array())
          placed += static_cast<long long>(sheet["placements"].size());
    publish(common::dump_json(document, common::settings_style()) + "\n", placed, std::max(0LL, part_count_ - placed));
  }
  long long latest_ = 0;

 private:
  // The document names its revision, so the file is written for the one the store hands out next.
  void publish(const std::string& text, long long placed, long long unplaced) {
    const long long next = latest_ + 1;
    ctx_.jobs.write_job_file(ctx_.job.job_id, "live/snapshot_" + std::to_string(next) + ".json", text);
    latest_ = ctx_.jobs.publish_snapshot(ctx_.job.job_id, ctx_.worker, placed, unplaced);
    std::error_code ec;
    if (latest_ > 1)
      fs::remove(ctx_.jobs.job_dir(ctx_.job.job_id) / "live" / ("snapshot_" + std::to_string(latest_ - 1) + ".json"),
                 ec);
  }
  void progress(double ratio) override {
    const auto now = Clock::now();
    if (now - last_ < std::chrono::milliseconds(250)) return;
    last_ = now;
    ctx_.jobs.advance(ctx_.job.job_id, ctx_.worker, JobStatus::running, 0.1 + 0.8 * ratio, "nesting");
  }

 private:
  const AttemptContext& ctx_;
  long long part_count_ = 0;
  Clock::time_point last_{};
};

ordered_json artifact(const std::string& job_id, const std::string& id, const std::string& kind, const fs::path& file,
                      const std::string& media, bool primary) {
  const std::string bytes = read_file(file);
  if (bytes.empty()) throw std::runtime_error("A result file of the job is empty: " + file.filename().string());
  ordered_json a;
  a["artifact_id"] = id;
  a["kind"] = kind;
  a["filename"] = file.filename().string();
  a["media_type"] = media;
  a["size_bytes"] = bytes.size();
  a["sha256"] = common::sha256_hex(bytes);
  a["primary"] = primary;
  a["download_path"] = "/api/vizadazu/jobs/" + job_id + "/results/" + id + "/download";
  a["_file"] = fs::relative(file, file.parent_path().parent_path()).generic_string();
  return a;
}

// The bundle is compressed at the fastest level: at the job caps its drawings hold tens of megabytes, and the
// export must not outlast the job's time limit by seconds. `cancelled` is heard while it compresses.
void write_bundle(const fs::path& zip_path, const std::vector<fs::path>& files,
                  const std::function<bool()>& cancelled) {
  const fs::path temp = zip_path.string() + ".tmp";
  int err = 0;
  zip_t* z = zip_open(temp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("The result bundle could not be made.");
  for (const fs::path& f : files) {
    zip_source_t* s = zip_source_file(z, f.c_str(), 0, -1);
    const zip_int64_t index = s ? zip_file_add(z, f.filename().c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) : -1;
    if (index < 0 || zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1) < 0) {
      if (s && index < 0) zip_source_free(s);
      zip_discard(z);
      throw std::runtime_error("The result bundle could not be made.");
    }
  }
  const std::function<bool()>* hook = &cancelled;
  zip_register_cancel_callback_with_state(
      z, [](zip_t*, void* state) { return (*static_cast<const std::function<bool()>*>(state))() ? 1 : 0; }, nullptr,
      const_cast<std::function<bool()>*>(hook));
  if (zip_close(z) != 0) {
    zip_discard(z);
    std::error_code ec;
    fs::remove(temp, ec);
    if (cancelled()) throw AttemptCancelled{};
    throw std::runtime_error("The result bundle could not be written.");
  }
  fs::rename(temp, zip_path);
}

void maybe_fail(const TestCourse& c, const JobRow& job, const char* step) {
  if (c.fail_attempts > 0 && job.attempts <= c.fail_attempts && (c.fail_at.empty() || c.fail_at == step))
    throw std::runtime_error(std::string("Test fault at ") + step + " (attempt " + std::to_string(job.attempts) + ").");
}

ordered_json points_json(const geometry::Polygon& pts) {
  ordered_json out = ordered_json::array();
  for (const geometry::Point& p : pts) out.push_back({{"x", p.x}, {"y", p.y}});
  return out;
}

// The design and copy of every geometry element of the input, in the order the reader numbers them, from the
// groups a prepared package draws each copy in ({-1, -1} outside them); empty when the drawing holds what the
// reader expands (<use>) or its count is not `element_count`.
std::vector<std::pair<long long, long long>> element_copies(const std::string& svg, size_t element_count) {
  pugi::xml_document xml;
  if (!xml.load_buffer(svg.data(), svg.size(), pugi::parse_default & ~pugi::parse_doctype, pugi::encoding_auto))
    return {};
  const auto local = [](const char* name) {
    std::string_view n(name);
    const size_t colon = n.find(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
  };
  static const std::set<std::string_view> drawn = {"path", "rect", "circle", "ellipse", "polyline", "polygon", "line"};
  std::vector<std::pair<long long, long long>> out;
  struct Visit {
    pugi::xml_node node;
    std::pair<long long, long long> copy;
  };
  std::vector<Visit> stack{{xml.document_element(), {-1, -1}}};
  while (!stack.empty()) {
    Visit v = stack.back();
    stack.pop_back();
    const std::string_view tag = local(v.node.name());
    if (geometry::svg::never_drawn_element(tag)) continue;
    if (tag == "use") return {};
    if (drawn.count(tag)) {
      out.push_back(v.copy);
      continue;
    }
    if (tag == "g") {
      long long design = 0, copy = 0;
      const pugi::xml_attribute d = v.node.attribute("data-movra-design-index");
      const pugi::xml_attribute c = v.node.attribute("data-movra-copy-index");
      if (d && c && common::parse_int(d.value(), design) && common::parse_int(c.value(), copy) && design >= 0 &&
          copy >= 0)
        v.copy = {design, copy};
    }
    std::vector<pugi::xml_node> kids;
    for (pugi::xml_node k = v.node.first_child(); k; k = k.next_sibling())
      if (k.type() == pugi::node_element) kids.push_back(k);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back({*it, v.copy});
  }
  if (out.size() != element_count) return {};
  return out;
}

// The parts of each design, copy by copy (each copy its parts in drawing order: a design nested as its islands
// has several), first copy first. From the copies' groups in the drawing, else from the manifest's items
// (design_index, quantity) in copy order, else every part is a design of its own.
using DesignCopies = std::vector<std::vector<size_t>>;
std::vector<DesignCopies> design_copies(const std::vector<geometry::Shape>& parts, const std::string& svg,
                                        size_t element_count, const ordered_json& manifest) {
  const auto by_element = element_copies(svg, element_count);
  const auto copy_of = [&](const geometry::Shape& part) -> std::pair<long long, long long> {
    const long long e = part.outer->element_index;
    return e >= 0 && static_cast<size_t>(e) < by_element.size() ? by_element[static_cast<size_t>(e)]
                                                                : std::make_pair(-1LL, -1LL);
  };
  if (!by_element.empty() &&
      std::all_of(parts.begin(), parts.end(), [&](const geometry::Shape& part) { return copy_of(part).first >= 0; })) {
    std::map<long long, std::map<long long, std::vector<size_t>>> grouped;
    for (size_t i = 0; i < parts.size(); ++i) {
      const auto [design, copy] = copy_of(parts[i]);
      grouped[design][copy].push_back(i);
    }
    std::vector<DesignCopies> out;
    for (auto& [design, copies] : grouped) {
      DesignCopies d;
      for (auto& [copy, members] : copies) {
        // Islands in drawing order: the same order in every copy of the design.
        std::sort(members.begin(), members.end(), [&](size_t a, size_t b) {
          const geometry::Contour &x = *parts[a].outer, &y = *parts[b].outer;
          return std::tie(x.element_index, x.subpath_index, x.source) <
                 std::tie(y.element_index, y.subpath_index, y.source);
        });
        d.push_back(std::move(members));
      }
      out.push_back(std::move(d));
    }
    return out;
  }
  std::vector<DesignCopies> out;
  size_t next = 0;
  if (manifest.is_object() && manifest.contains("items") && manifest["items"].is_array()) {
    for (const ordered_json& item : manifest["items"]) {
      const long long q = item.is_object() && item.contains("quantity") && item["quantity"].is_number_integer()
                              ? item["quantity"].get<long long>()
                              : 1;
      if (q < 1 || next + static_cast<size_t>(q) > parts.size()) break;
      DesignCopies d;
      for (long long c = 0; c < q; ++c) d.push_back({next++});
      out.push_back(std::move(d));
    }
  }
  if (next != parts.size()) {
    out.clear();
    for (size_t i = 0; i < parts.size(); ++i) out.push_back({{i}});
  }
  return out;
}

// Inner contours in pre-order, the outer left out: the same position in every copy of one design.
std::vector<geometry::Contour*> inner_contours(geometry::Shape& part) {
  std::vector<geometry::Contour*> out;
  part.outer->iter_tree([&](geometry::Contour& c) {
    if (&c != part.outer.get()) out.push_back(&c);
  });
  return out;
}

// Pauses in NEEDS_HOLE_REVIEW when a design's first copy has candidate holes, waits for the decision and
// gives every copy of the design, each of its islands, the decided roles. One item per inner contour of each
// design's first copy. True when it waited for a decision.
bool review_holes(const AttemptContext& ctx, std::vector<geometry::Shape>& parts, const std::string& svg,
                  size_t element_count, const ordered_json& manifest) {
  const auto candidate = [](const geometry::Contour* c) { return c->role == geometry::ROLE_CANDIDATE_HOLE; };
  // Most jobs have nothing to review: the request, every outline's points, is only made for one that has.
  if (!std::any_of(parts.begin(), parts.end(), [&](geometry::Shape& part) {
        const auto inner = inner_contours(part);
        return std::any_of(inner.begin(), inner.end(), candidate);
      }))
    return false;
  const std::vector<DesignCopies> designs = design_copies(parts, svg, element_count, manifest);
  const auto key_of = [&](size_t part, const geometry::Contour* c) {
    return std::to_string(parts[part].id) + ":" + std::to_string(c->source);
  };
  ordered_json items = ordered_json::array();
  ordered_json geometry_parts = ordered_json::array();
  long long candidates = 0, usable = 0;
  for (const DesignCopies& design : designs)
    for (size_t first : design.front()) {
      geometry::Shape& part = parts[first];
      ordered_json contours = ordered_json::array();
      for (geometry::Contour* c : inner_contours(part)) {
        const std::string key = key_of(first, c);
        items.push_back({{"key", key},
                         {"shape_id", part.id},
                         {"contour_source", c->source},
                         {"role", c->role},
                         {"role_reason", c->role_reason},
                         {"width_mm", c->width},
                         {"height_mm", c->height}});
        contours.push_back({{"key", key}, {"points", points_json(c->points)}});
        candidates += candidate(c);
        usable += c->role == geometry::ROLE_USABLE_HOLE;
      }
      geometry_parts.push_back(
          {{"shape_id", part.id}, {"outer", points_json(part.outer->points)}, {"contours", std::move(contours)}});
    }
  if (candidates == 0) return false;
  ordered_json request = {{"items", std::move(items)},
                          {"counts", {{"candidate_count", candidates}, {"usable_count", usable}}},
                          {"geometry", {{"parts", std::move(geometry_parts)}}}};
  ctx.jobs.open_hole_review(ctx.job.job_id, ctx.worker, std::move(request));
  ordered_json decision;
  while (true) {
    if (ctx.cancelled()) throw AttemptCancelled{};
    auto row = ctx.jobs.get_any(ctx.job.job_id);
    if (!row || row->status == JobStatus::cancel_requested || common::is_terminal(row->status))
      throw AttemptCancelled{};
    if (row->status == JobStatus::ready && row->review_revision > 0) {
      decision = ctx.jobs.hole_review_decision(ctx.job.job_id).value_or(ordered_json::object());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::set<std::string> approved;
  for (const ordered_json& k : decision.value("selected_usable_keys", ordered_json::array()))
    if (k.is_string()) approved.insert(k.get<std::string>());
  for (const DesignCopies& design : designs) {
    // The roles of each island of the first copy, by position; every copy's same island takes them.
    std::vector<std::vector<std::string>> roles;
    for (size_t first : design.front()) {
      std::vector<std::string>& island = roles.emplace_back();
      for (geometry::Contour* c : inner_contours(parts[first]))
        island.push_back(!candidate(c)                      ? c->role
                         : approved.count(key_of(first, c)) ? geometry::ROLE_USABLE_HOLE
                                                            : geometry::ROLE_IGNORED_INTERNAL);
    }
    for (const std::vector<size_t>& copy : design)
      for (size_t n = 0; n < copy.size() && n < roles.size(); ++n) {
        const std::vector<geometry::Contour*> inner = inner_contours(parts[copy[n]]);
        for (size_t k = 0; k < inner.size() && k < roles[n].size(); ++k) {
          inner[k]->role = roles[n][k];
          inner[k]->role_reason = "decided in the hole review";
        }
      }
  }
  ctx.jobs.advance(ctx.job.job_id, ctx.worker, JobStatus::running, 0.1, "nesting");
  return true;
}

}  // namespace

std::vector<geometry::Shape> input_parts(const std::string& svg, double sw, double sh, size_t max_points,
                                         const std::function<void()>& checkpoint, size_t* element_count) {
  std::vector<geometry::Shape> shapes;
  // The sheet's own outline is read too, and is not a part.
  constexpr size_t SHEET_POINTS = 1024;
  const auto too_many = [max_points] {
    return InputError("The uploaded input has more than " + std::to_string(max_points) + " outline points; at most " +
                      std::to_string(max_points) + " fit in one nesting job.");
  };
  try {
    const geometry::svg::Document doc = geometry::svg::parse_svg_bytes(svg);
    if (element_count) *element_count = doc.elements.size();
    size_t budget = geometry::MAX_FLATTENED_POINTS;
    if (max_points > 0) {
      // Every vertex the path data names is a point: counted before any outline is cleaned, which costs about
      // the square of its points. Curves flattening past the cap stop the reading itself.
      size_t vertices = 0;
      for (const auto& element : doc.elements) {
        for (const auto& segment : element.path()) vertices += segment.kind != geometry::svg::SegmentKind::Close;
        if (vertices > max_points + SHEET_POINTS) throw too_many();
      }
      budget = max_points + SHEET_POINTS;
    }
    geometry::SvgReadOptions options;
    options.curve_tolerance_mm = geometry::DEFAULT_CURVE_TOLERANCE_MM;
    options.max_points = budget;
    options.checkpoint = checkpoint;
    shapes = geometry::shapes_from_contours(geometry::read_svg_contours(doc, options));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const AttemptCancelled&) {
    throw;
  } catch (const nesting::NestError&) {
    throw;
  } catch (const InputError&) {
    throw;
  } catch (const geometry::svg::SvgError& e) {
    if (max_points > 0 && std::string(e.what()).find("too many points") != std::string::npos) throw too_many();
    throw InputError(std::string("The job's input SVG cannot be read: ") + e.what());
  } catch (const std::exception& e) {
    throw InputError(std::string("The job's input SVG cannot be read: ") + e.what());
  }
  std::vector<geometry::Shape> parts;
  size_t sheet_index = shapes.size();
  double largest = -1.0;
  for (size_t i = 0; i < shapes.size(); ++i) {
    const geometry::Shape& b = shapes[i];
    const double area = b.width * b.height;
    if (area > largest && b.width >= sw - 0.5 && b.height >= sh - 0.5) {
      largest = area;
      sheet_index = i;
    }
  }
  for (size_t i = 0; i < shapes.size(); ++i)
    if (i != sheet_index) parts.push_back(std::move(shapes[i]));
  return parts;
}

size_t outline_points(const std::vector<geometry::Shape>& parts) {
  size_t n = 0;
  for (const geometry::Shape& part : parts)
    if (part.outer) part.outer->iter_tree([&](const geometry::Contour& c) { n += c.points.size(); });
  return n;
}

AttemptResult run_attempt(const AttemptContext& ctx) {
  // The job's time limit counts from here: reading and classifying thousands of outlines is part of the run.
  auto started = Clock::now();
  const JobRow& job = ctx.job;
  const TestCourse course = ctx.test_hooks ? course_of(job.body) : TestCourse{};
  ctx.jobs.advance(job.job_id, ctx.worker, JobStatus::preparing, 0.02, "reading inputs");
  maybe_fail(course, job, "preparing");
  geometry::Settings settings = geometry::build_settings(job.body.value("settings", ordered_json::object()));
  settings.worker_count = std::clamp<long long>(settings.resolved_worker_count(), 1, ctx.engine_threads);
  const std::string svg = read_file(ctx.jobs.job_dir(job.job_id) / "inputs" / "source_svg");
  const double sw = job.body.value("sheet_width_mm", 0.0);
  const double sh = job.body.value("sheet_height_mm", 0.0);
  // Cleaning thousands of detailed outlines takes seconds on a loaded machine: the limit and a cancel are
  // heard between them.
  const auto limit = settings.time_limit_seconds();
  const auto deadline =
      limit ? started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*limit))
            : Clock::time_point::max();
  size_t element_count = 0;
  std::vector<geometry::Shape> parts = input_parts(
      svg, sw, sh, 0,
      [&] {
        if (ctx.cancelled()) throw AttemptCancelled{};
        if (Clock::now() >= deadline) throw nesting::NestError(PREPARATION_CUT);
      },
      &element_count);
  // What is nested is what was paid for (inputs stored before the upload counted them included).
  const long long declared = job.body.value("expected_part_count", 0LL);
  if (static_cast<long long>(parts.size()) != declared)
    throw InputError("The job's input holds " + std::to_string(parts.size()) + " parts, but the job was created for " +
                     std::to_string(declared) + ".");
  if (ctx.cancelled()) throw AttemptCancelled{};
  geometry::classify_all_shapes(parts);
  if (ctx.cancelled()) throw AttemptCancelled{};
  if (settings.enable_part_in_part && !settings.quick_nest) {
    ordered_json manifest;
    try {
      manifest = ordered_json::parse(read_file(ctx.jobs.job_dir(job.job_id) / "inputs" / "source_manifest"));
    } catch (const nlohmann::json::exception&) {}
    // The user's time deciding is not the job's.
    if (review_holes(ctx, parts, svg, element_count, manifest)) started = Clock::now();
  }
  const geometry::Shape sheet(geometry::Contour::make({{0, 0}, {sw, 0}, {sw, sh}, {0, sh}}, 0), 0);

  ctx.jobs.advance(job.job_id, ctx.worker, JobStatus::running, 0.1, "nesting");
  StoreSink sink(ctx, static_cast<long long>(parts.size()));
  for (const ordered_json& document : course.live_snapshots) {
    if (ctx.cancelled()) throw AttemptCancelled{};
    if (document.is_object()) sink.publish_document(document);
    std::this_thread::sleep_for(std::chrono::milliseconds(course.live_snapshot_gap_ms));
  }
  if (course.hold_ms > 0 && (course.hold_attempts == 0 || job.attempts <= course.hold_attempts)) {
    const auto until = Clock::now() + std::chrono::milliseconds(course.hold_ms);
    while (Clock::now() < until) {
      if (ctx.cancelled()) throw AttemptCancelled{};
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  maybe_fail(course, job, "running");
  nesting::CancelToken token;
  std::atomic<bool> done{false};
  std::thread watch([&] {
    while (!done.load()) {
      if (ctx.cancelled()) token.cancel();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  nesting::NestResult result;
  try {
    result = nesting::nest(parts, sheet, settings, sink, token, started);
  } catch (...) {
    done = true;
    watch.join();
    throw;
  }
  done = true;
  watch.join();
  if (token.cancelled() || ctx.cancelled()) throw AttemptCancelled{};
  // Parts the first layout had no time for were never tried: that is no result to hand over as complete.
  if (!result.prepared) throw nesting::NestError(PREPARATION_CUT);
  if (!result.first_layout_complete) {
    size_t placed = 0;
    for (const nesting::SheetPlan& s : result.best.sheets) placed += s.placements.size();
    throw nesting::NestError("The time limit ended the first layout after " + std::to_string(placed) + " of " +
                             std::to_string(parts.size()) +
                             " parts; the others were never tried. Raise the time limit or nest fewer parts.");
  }

  ctx.jobs.advance(job.job_id, ctx.worker, JobStatus::exporting, 0.95, "writing results");
  maybe_fail(course, job, "exporting");
  const fs::path folder = ctx.jobs.job_dir(job.job_id) / "results";
  fs::create_directories(folder);
  // A cancel is heard between the drawings' parts and while the bundle is compressed.
  const auto checkpoint = [&] {
    if (ctx.cancelled()) throw AttemptCancelled{};
  };
  const nesting::ResultFiles files = nesting::write_result_files(
      folder, job.job_id, parts, sheet, result, settings.quick_nest, std::max(1LL, sink.latest_), checkpoint);
  std::vector<fs::path> all = {files.best_placement, files.summary};
  all.insert(all.end(), files.sheets.begin(), files.sheets.end());
  all.push_back(files.all_sheets);
  const fs::path bundle = folder / (job.job_id + "_results.zip");
  write_bundle(bundle, all, ctx.cancelled);
  checkpoint();
  ordered_json artifacts = ordered_json::array();
  artifacts.push_back(artifact(job.job_id, "result-bundle", "result_bundle", bundle, "application/zip", true));
  artifacts.push_back(
      artifact(job.job_id, "best-placement", "best_placement", files.best_placement, "application/json", false));
  artifacts.push_back(
      artifact(job.job_id, "nesting-summary", "nesting_summary", files.summary, "application/json", false));
  for (size_t i = 0; i < files.sheets.size(); ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "sheet-%02zu", i + 1);
    artifacts.push_back(artifact(job.job_id, id, "sheet_svg", files.sheets[i], "image/svg+xml", false));
  }
  artifacts.push_back(artifact(job.job_id, "all-sheets", "all_sheets_svg", files.all_sheets, "image/svg+xml", false));
  for (ordered_json& a : artifacts) {
    const std::string id = a["artifact_id"];
    if (!course.artifact_overrides.contains(id) || !course.artifact_overrides[id].is_object()) continue;
    for (const auto& [key, value] : course.artifact_overrides[id].items()) {
      if (key == "_file") continue;
      if (value.is_null())
        a.erase(key);
      else
        a[key] = value;
    }
  }
  AttemptResult out;
  out.artifacts = std::move(artifacts);
  out.placed = 0;
  for (const nesting::SheetPlan& s : result.best.sheets) out.placed += static_cast<long long>(s.placements.size());
  out.unplaced = static_cast<long long>(result.best.unplaced.size());
  if (course.await_cancel_at == "exported")
    for (const auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until;) {
      const auto row = ctx.jobs.get_any(job.job_id);
      if (!row || row->status == JobStatus::cancel_requested) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  return out;
}

// ---------------------------------------------------------------- workers

JobWorkers::JobWorkers(const ServiceConfig& config, JobStore& jobs, ServiceStore& accounts)
    : config_(config), jobs_(jobs), accounts_(accounts) {}

JobWorkers::~JobWorkers() { stop(); }

// A stop may come from the signal thread while the service is still starting: the thread list is guarded, and
// workers are not started after a stop.
void JobWorkers::start() {
  std::lock_guard join_lock(join_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
  }
  for (int i = 0; i < std::max(1, config_.job_workers); ++i) threads_.emplace_back([this, i] { run(i); });
}

void JobWorkers::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  std::lock_guard join_lock(join_mutex_);
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void JobWorkers::poke() {
  {
    std::lock_guard lock(mutex_);
    poked_ = true;
  }
  cv_.notify_all();
}

namespace {

// The test course's kill: in the job's first attempt the process dies at once, as with kill -9, right after
// the named commit.
void kill_point(const ServiceConfig& config, const JobRow& job, const char* point) {
  if (config.test_hooks && job.attempts == 1 && course_of(job.body).kill_at == point) ::raise(SIGKILL);
}

}  // namespace

void JobWorkers::run(int index) {
  const std::string worker = "w" + std::to_string(getpid()) + "-" + std::to_string(index);
  ++running_;
  struct Leaving {
    std::atomic<int>& n;
    ~Leaving() { --n; }
  } leaving{running_};
  while (true) {
    {
      std::unique_lock lock(mutex_);
      if (stopping_) return;
    }
    std::optional<JobRow> job;
    // On a full disk no job is claimed (nor charged): its attempt could write nothing.
    if (!disk_is_full(config_.data_dir)) {
      try {
        job = jobs_.claim(worker, config_.job_lease, pay_from_keys());
      } catch (const std::exception&) {}
    }
    if (job) {
      kill_point(config_, *job, "claimed");
      attempt(*job, worker);
      poke();  // the key is free again
      continue;
    }
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping_ || poked_; });
    poked_ = false;
  }
}

void JobWorkers::attempt(const JobRow& job, const std::string& worker) {
  std::atomic<bool> cancel{false};
  std::atomic<bool> done{false};
  std::mutex m;
  std::condition_variable cv;
  // Renews the lease and brings a cancel request to the attempt within a quarter second.
  std::thread beat([&] {
    std::unique_lock lock(m);
    while (!done.load()) {
      cv.wait_for(lock, std::min<std::chrono::milliseconds>(config_.job_lease / 4, std::chrono::milliseconds(250)));
      if (done.load()) break;
      try {
        bool lost = false;
        if (jobs_.heartbeat(job.job_id, worker, config_.job_lease, &lost) || lost) cancel = true;
      } catch (...) {}
    }
  });
  const int budget = cpu_budget_of(config_);
  AttemptContext ctx{
      jobs_, job, worker, std::max(1, budget / std::max(1, config_.job_workers)), config_.test_hooks, [&] {
        bool stop;
        {
          std::lock_guard lock(mutex_);
          stop = stopping_;
        }
        return cancel.load() || stop;
      }};
  std::string status = "COMPLETED";
  std::string error;
  AttemptResult results;
  bool stopped = false;
  try {
    results = run_attempt(ctx);
  } catch (const InputError& e) {
    status = "FAILED";
    error = e.what();
  } catch (const AttemptCancelled&) {
    std::lock_guard lock(mutex_);
    stopped = stopping_ && !cancel.load();
    status = "CANCELLED";
  } catch (const geometry::SettingsError& e) {
    status = "FAILED";
    error = e.what();
  } catch (const nesting::NestError& e) {
    status = "FAILED";
    error = e.what();
  } catch (const std::exception& e) {
    // A disk that filled up under the attempt is no fault of the job: it waits for room, attempts unspent.
    if (disk_is_full(config_.data_dir)) {
      status = "DISK_FULL";
      error = std::string("The disk of the service's data folder is full; the job waits for room (") + e.what() + ").";
    } else {
      status = "RETRY_WAIT";
      error = e.what();
    }
  }
  // An attempt the service's own stop cut short goes back to the queue unspent.
  JobRow after;
  if (stopped) {
    try {
      after = jobs_.complete(job.job_id, worker, "STOPPED", "");
    } catch (...) {
      // Left held: the next start puts it back.
    }
  }
  while (!stopped) {
    try {
      after = jobs_.complete(job.job_id, worker, status, error, results.artifacts, results.placed, results.unplaced);
      break;
    } catch (...) {
      // A full disk refuses even the record's update: the job keeps its lease until there is room to say how
      // it ended, rather than being taken for a lost worker's and spending an attempt.
      if (!disk_is_full(config_.data_dir)) break;
      std::unique_lock lock(mutex_);
      if (cv_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stopping_; })) break;
    }
  }
  // A cancel that came in while the results were written ended the job instead: its files are no result.
  if (status == "COMPLETED" && after.status == JobStatus::cancelled) {
    std::error_code ec;
    fs::remove_all(jobs_.job_dir(job.job_id) / "results", ec);
  }
  done = true;
  cv.notify_all();
  beat.join();
  if (common::is_terminal(after.status)) kill_point(config_, job, "terminal");
}

}  // namespace movra::service
