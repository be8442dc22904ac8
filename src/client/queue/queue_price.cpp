#include "client/queue/queue_price.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "client/window/client_ui_hooks.hpp"
#include "client/window/queue_paths.hpp"
#include "client/window/dimension_entries.hpp"
#include "client/filestate/file_quote.hpp"
#include "client/account/machine_id.hpp"
#include "client/filestate/raster_physical_size.hpp"
#include "client/filestate/row_aspect.hpp"
#include "client/queue/queue_image_decode.hpp"
#include "client/window/service_http.hpp"
#include "client/account/service_key.hpp"
#include "common/image_codec.hpp"
#include "common/numtext.hpp"
#include "common/sha256.hpp"
#include "lightburn/lightburn_clipboard_bridge.hpp"

namespace movra::client {

namespace {

constexpr long long MAX_PREVIEW_PIXELS = 200LL * 1000 * 1000;

// Why a row got no preview: a definite answer (a 4xx other than 429, or no decodable picture) is not asked
// again until the row's inputs change; anything else (transport, 5xx, 429) backs off per row.
enum class FetchOutcome { Ok, Refused, Failed };

struct FetchResult {
  VecDataPtr record;
  FetchOutcome outcome = FetchOutcome::Failed;
};

// What a request depends on: the file as it is on disk, the reduction and the key.
struct RowInputs {
  std::string file;
  long long size = -1;
  long long mtime_ns = 0;
  int reduction = 0;
  std::string key;
  bool operator==(const RowInputs&) const = default;
};

struct RowMemo {
  RowInputs inputs;
  bool refused = false;
  int failures = 0;
  std::chrono::steady_clock::time_point next_try{};
};

constexpr auto FIRST_BACKOFF = std::chrono::milliseconds(120);
constexpr auto LAST_BACKOFF = std::chrono::seconds(30);

struct LoaderState {
  std::mutex _queue_quote_loader_lock;
  bool _queue_quote_loader_active = false;
  long long _queue_quote_generation = 0;
  bool _queue_quote_paused = false;
  bool _queue_quote_ui_refresh_pending = false;  // Tk thread only
  std::mutex raster_lookup_mutex;
  std::function<std::optional<cv::Mat>(const std::string&)> raster_lookup;
  std::map<std::string, RowMemo> memo;  // the pass's threads only (one pass at a time, under its memo lock)
};

LoaderState& loader() {
  static auto* s = new LoaderState;  // outlives a detached worker at exit
  return *s;
}

using FamilyKey = std::pair<std::string, int>;
using FamilyMap = std::map<FamilyKey, VecDataPtr>;

std::vector<std::string> queue_files() {
  auto& f = client_ui_hooks().selected_files;
  return f ? f() : std::vector<std::string>{};
}

QueuePaths queue_paths() {
  auto& f = client_ui_hooks().queue_paths;
  return f ? f() : QueuePaths(queue_files());
}

// Which of `paths` the queue still holds, in one look.
std::vector<bool> still_queued(const std::vector<std::string>& paths) {
  auto& f = client_ui_hooks().queue_contains;
  if (f) return f(paths);
  std::vector<std::string> files = queue_files();
  std::unordered_set<std::string> queued(files.begin(), files.end());
  std::vector<bool> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(queued.count(p) != 0);
  return out;
}

bool schedule(int delay_ms, std::function<void()> fn) {
  auto& after = client_ui_hooks().after;
  if (!after) return false;
  try {
    return after(std::max(0, delay_ms), std::move(fn));
  } catch (const std::exception&) {
    return false;
  }
}

RowInputs row_inputs(const std::string& path, int reduction) {
  RowInputs in;
  in.file = path;
  in.reduction = reduction;
  in.key = common::sha256_hex(user_api_key().value_or(""));  // compared only; the key itself is not kept
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    in.size = static_cast<long long>(st.st_size);
    in.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  }
  return in;
}

// Whether the row may be asked for now; a memo for other inputs is dropped.
bool may_ask(std::map<std::string, RowMemo>& memo, const std::string& path, const RowInputs& in) {
  auto it = memo.find(path);
  if (it == memo.end()) return true;
  if (!(it->second.inputs == in)) {
    memo.erase(it);
    return true;
  }
  if (it->second.refused) return false;
  return std::chrono::steady_clock::now() >= it->second.next_try;
}

void remember(std::map<std::string, RowMemo>& memo, const std::string& path, const RowInputs& in, FetchOutcome o) {
  if (o == FetchOutcome::Ok) {
    memo.erase(path);
    return;
  }
  RowMemo& m = memo[path];
  if (!(m.inputs == in)) m = RowMemo{in};
  if (o == FetchOutcome::Refused) {
    m.refused = true;
    return;
  }
  auto wait = FIRST_BACKOFF * (1LL << std::min(m.failures, 10));
  m.failures += 1;
  m.next_try = std::chrono::steady_clock::now() + std::min<std::chrono::steady_clock::duration>(wait, LAST_BACKOFF);
}

FetchResult fetch_preview(const std::string& file_path, int reduction);

void schedule_refresh_from_worker() {
  schedule(0, [] { schedule_entire_queue_price_update(0); });
}

// A pass fetches on this many threads; rows of one preview family stay on one thread, so each family is asked
// for once. Membership in the queue is checked for a chunk of families in one look, and the label refreshed
// every twentieth of the pass, so neither costs the Tk thread a step per row.
constexpr int PRICE_WORKERS = 4;
constexpr std::size_t PRICE_CHUNK_FAMILIES = 16;
constexpr std::size_t PRICE_REFRESH_MIN_ROWS = 8;

struct PricePass {
  long long generation = 0;
  std::vector<std::pair<FamilyKey, std::vector<std::string>>> families;
  FamilyMap known;  // read only while the pass runs
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0}, refreshed_at{0};
  std::size_t refresh_every = PRICE_REFRESH_MIN_ROWS;
  std::mutex memo_mutex;
};

bool pass_current(long long generation) {
  LoaderState& L = loader();
  std::lock_guard<std::mutex> lock(L._queue_quote_loader_lock);
  return L._queue_quote_generation == generation;
}

void price_row(PricePass& pass, const std::string& path, const FamilyKey& key, VecDataPtr& family_record) {
  LoaderState& L = loader();
  FileViewStatePtr state = get_file_state(path);
  if (!state->read([](const FileViewFields& f) { return lacks_preview_vectors(f); })) return;
  VecDataPtr record = family_record;
  if (!record) {
    const RowInputs inputs = row_inputs(path, key.second);
    bool ask = false;
    {
      std::lock_guard<std::mutex> lock(pass.memo_mutex);
      ask = may_ask(L.memo, path, inputs);
    }
    if (ask) {
      FetchResult fetched = fetch_preview(path, key.second);
      if (fetched.record && fetched.record->is_object() && !fetched.record->empty()) {
        family_record = fetched.record;
        record = fetched.record;
      }
      // A 200 without vectors (a blank picture) says the same next time: not asked again either.
      if (fetched.outcome == FetchOutcome::Ok && !vec_data_has_vectors(fetched.record))
        fetched.outcome = FetchOutcome::Refused;
      std::lock_guard<std::mutex> lock(pass.memo_mutex);
      remember(L.memo, path, inputs, fetched.outcome);
    }
  }
  if (record && record->is_object() && !record->empty()) {
    state->update([&](FileViewFields& w) { w.vec_data = record; });
    sync_locked_dimensions_to_preview_aspect(state.get());
  }
}

void price_families(PricePass& pass) {
  for (;;) {
    const std::size_t from = pass.next.fetch_add(PRICE_CHUNK_FAMILIES);
    if (from >= pass.families.size() || !pass_current(pass.generation)) return;
    const std::size_t to = std::min(pass.families.size(), from + PRICE_CHUNK_FAMILIES);
    std::vector<std::string> paths;
    for (std::size_t i = from; i < to; ++i)
      paths.insert(paths.end(), pass.families[i].second.begin(), pass.families[i].second.end());
    const std::vector<bool> queued = still_queued(paths);
    std::size_t at = 0;
    for (std::size_t i = from; i < to; ++i) {
      const FamilyKey& key = pass.families[i].first;
      VecDataPtr record;
      auto it = pass.known.find(key);
      if (it != pass.known.end()) record = it->second;
      for (const std::string& path : pass.families[i].second) {
        const bool in_queue = at < queued.size() && queued[at];
        ++at;
        if (!pass_current(pass.generation)) return;
        if (in_queue) price_row(pass, path, key, record);
        const std::size_t done = ++pass.done;
        std::size_t last = pass.refreshed_at.load();
        if (done - last >= pass.refresh_every && pass.refreshed_at.compare_exchange_strong(last, done))
          schedule_refresh_from_worker();
      }
    }
  }
}

void end_pass() {
  LoaderState& L = loader();
  std::lock_guard<std::mutex> lock(L._queue_quote_loader_lock);
  L._queue_quote_loader_active = false;
}

// The rows a pass fetches for: those lacking vectors, by preview family, and the vectors the other rows' families
// may lend.
struct PassRows {
  std::vector<std::pair<FamilyKey, std::vector<std::string>>> families;
  FamilyMap known;
  std::size_t rows = 0;
};

PassRows rows_to_price(const QueuePaths& files) {
  PassRows out;
  // What each row lacks; only then the vectors the others' families may lend: once a pass has priced every
  // row, building the families of 20,000 rows would lend nothing.
  std::vector<FileViewStatePtr> states;
  states.reserve(files.size());
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < files.size(); ++i) {
    states.push_back(get_file_state(std::string(files[i])));
    if (states.back()->read([](const FileViewFields& f) { return lacks_preview_vectors(f); })) missing.push_back(i);
  }
  if (missing.empty()) return out;
  if (missing.size() < files.size())
    for (std::size_t i = 0; i < files.size(); ++i)
      states[i]->read([&](const FileViewFields& f) {
        if (!lacks_preview_vectors(f)) out.known.emplace(preview_family_key(f, std::string(files[i])), f.vec_data);
      });
  std::map<FamilyKey, std::size_t> index;
  for (std::size_t i : missing) {
    std::string path(files[i]);
    const FamilyKey key = states[i]->read([&](const FileViewFields& f) { return preview_family_key(f, path); });
    auto [it, fresh] = index.emplace(key, out.families.size());
    if (fresh) out.families.push_back({key, {}});
    out.families[it->second].second.push_back(std::move(path));
  }
  out.rows = missing.size();
  return out;
}

// A pass, on a thread of its own. Given no rows, it first finds them in `files`; a queue whose every row is priced
// then ends the pass with a refresh of the label and no further start.
void worker(long long generation, std::shared_ptr<const QueuePaths> files, std::optional<PassRows> given) {
  try {
    PassRows rows = given ? std::move(*given) : rows_to_price(*files);
    files = nullptr;
    if (rows.families.empty()) {
      schedule_refresh_from_worker();
      end_pass();  // last: once the pass is seen over, its thread touches nothing more
      return;
    }
    auto pass = std::make_shared<PricePass>();
    pass->generation = generation;
    pass->families = std::move(rows.families);
    pass->known = std::move(rows.known);
    pass->refresh_every = std::max(PRICE_REFRESH_MIN_ROWS, rows.rows / 20);
    const int threads = static_cast<int>(std::min<std::size_t>(
        PRICE_WORKERS, (pass->families.size() + PRICE_CHUNK_FAMILIES - 1) / PRICE_CHUNK_FAMILIES));
    std::vector<std::thread> helpers;
    for (int t = 1; t < threads; ++t) {
      try {
        helpers.emplace_back([pass] {
          try {
            price_families(*pass);
          } catch (...) {}
        });
      } catch (const std::system_error&) {
        break;  // the pass goes on with the threads it has
      }
    }
    price_families(*pass);
    for (auto& h : helpers) h.join();
  } catch (...) {
    // A failed pass ends here; the end steps below still run and the next pass retries.
  }
  end_pass();
  schedule_refresh_from_worker();
  schedule(120, [] { ensure_entire_queue_quote_ready(); });
}

}  // namespace

std::string entire_queue_price_text(double total, size_t file_count, size_t ready_count) {
  std::string t = std::isfinite(total) ? common::format_fixed(std::trunc(total), 0) : common::format_g(total);
  if (t == "-0") t = "0";
  std::string text = "ENTIRE QUEUE PRICE: ₹" + t;
  if (ready_count != file_count) text += "  •  " + std::to_string(file_count - ready_count) + " CALCULATING";
  return text;
}

bool lacks_preview_vectors(const FileViewFields& state) { return !vec_data_has_vectors(state.vec_data); }

std::optional<std::string> unpriceable_reason(const std::string& path, const FileViewFields& state) {
  if (lightburn::is_direct_vector_file(path) && lacks_preview_vectors(state)) return NO_VECTOR_PREVIEW_REASON;
  return std::nullopt;
}

std::string unpriced_quote_line(const std::string& reason) {
  return "CUT LENGTH: \u2014  |  TIME: \u2014  |  PRICE: \u2014  (" + reason + ")";
}

std::pair<std::string, int> preview_family_key(const FileViewFields& state, const std::string& path) {
  std::string family = state._queue_preview_family.empty() ? path : state._queue_preview_family;
  return {family, state.reduction};
}

namespace {

// The sum over rows [from, to) of `files`.
struct PriceSum {
  double total = 0.0;
  size_t ready = 0, unpriceable = 0;
};

void add_prices(const QueuePaths& files, PriceSum& sum) {
  std::string path;
  for (size_t i = 0; i < files.size(); ++i) {
    path.assign(files[i]);
    const FileViewStatePtr state = get_file_state(path);
    // A row without vectors has no quote, and a reason only when it is a direct vector: told without copying
    // its whole record, as a queue of 20,000 new rows is walked on every refresh.
    if (!state->read([](const FileViewFields& f) { return vec_data_has_vectors(f.vec_data); })) {
      if (lightburn::is_direct_vector_file(path)) ++sum.unpriceable;
      continue;
    }
    QuotePtr q = quote_from_file_state(*state);
    if (!q) {
      if (unpriceable_reason(path, state->snapshot())) ++sum.unpriceable;
      continue;
    }
    sum.total += q->price;
    ++sum.ready;
  }
}

void show_prices(size_t file_count, const PriceSum& sum) {
  auto& set_text = client_ui_hooks().set_queue_price_text;
  if (!set_text) return;
  if (file_count == 0)
    set_text("ENTIRE QUEUE PRICE: ₹0");
  else
    set_text(entire_queue_price_text(sum.total, file_count - sum.unpriceable, sum.ready));
}

// A refresh of a queue longer than this sums its rows on a thread of its own, over a copy of the queue's paths;
// the Tk thread only shows the finished sum, so a queue of 20,000 rows never holds the window for its walk. The
// label changes once, at the walk's end. A refresh asked for during a walk runs once it ends.
constexpr size_t PRICE_WALK_ROWS = 2000;

struct PriceWalk {
  std::atomic<bool> active{false};  // cleared by the walk's thread only when it cannot hand its sum back
  bool again = false;               // Tk thread only
};

PriceWalk& price_walk() {
  static auto* w = new PriceWalk;  // outlives a walk's thread at exit
  return *w;
}

void refresh_entire_queue_price();

// Tk thread: the walk's sum, or none when it failed.
void finish_price_walk(size_t file_count, const std::optional<PriceSum>& sum) {
  PriceWalk& w = price_walk();
  if (sum) show_prices(file_count, *sum);
  w.active = false;
  if (std::exchange(w.again, false)) refresh_entire_queue_price();
}

void refresh_entire_queue_price() {
  if (!client_ui_hooks().set_queue_price_text) return;
  PriceWalk& w = price_walk();
  if (w.active) {
    w.again = true;
    return;
  }
  auto files = std::make_shared<const QueuePaths>(queue_paths());
  if (files->size() > PRICE_WALK_ROWS) {
    w.active = true;
    try {
      std::thread([files] {
        std::optional<PriceSum> sum;
        try {
          sum.emplace();
          add_prices(*files, *sum);
        } catch (...) {
          sum.reset();
        }
        const size_t count = files->size();
        if (!schedule(0, [count, sum] { finish_price_walk(count, sum); })) price_walk().active = false;
      }).detach();
      return;
    } catch (const std::system_error&) {
      w.active = false;  // no thread: walked here
    }
  }
  PriceSum sum;
  add_prices(*files, sum);
  show_prices(files->size(), sum);
}

}  // namespace

void update_entire_queue_price() {
  if (!client_ui_hooks().set_queue_price_text) return;
  const QueuePaths files = queue_paths();
  if (files.size() > PRICE_WALK_ROWS) {  // summed off the Tk thread, as a scheduled refresh is
    schedule_entire_queue_price_update(0);
    return;
  }
  PriceSum sum;
  add_prices(files, sum);
  show_prices(files.size(), sum);
}

void schedule_entire_queue_price_update(int delay_ms) {
  LoaderState& L = loader();
  if (L._queue_quote_ui_refresh_pending) return;
  L._queue_quote_ui_refresh_pending = true;
  bool ok = schedule(delay_ms, [] {
    loader()._queue_quote_ui_refresh_pending = false;
    refresh_entire_queue_price();
  });
  if (!ok) L._queue_quote_ui_refresh_pending = false;
}

void ensure_entire_queue_quote_ready() {
  LoaderState& L = loader();
  auto files = std::make_shared<const QueuePaths>(queue_paths());
  if (files->empty() || !has_user_api_key()) {
    schedule_entire_queue_price_update(0);
    return;
  }
  long long generation;
  {
    std::lock_guard<std::mutex> lock(L._queue_quote_loader_lock);
    if (L._queue_quote_paused || L._queue_quote_loader_active) return;
    generation = L._queue_quote_generation;
    L._queue_quote_loader_active = true;
  }
  // A short queue is looked over here; a long one by the pass's thread, so 20,000 rows never hold the window.
  std::optional<PassRows> rows;
  if (files->size() <= PRICE_WALK_ROWS) {
    try {
      rows = rows_to_price(*files);
    } catch (const std::exception&) {
      end_pass();
      return;
    }
    if (rows->families.empty()) {
      end_pass();
      schedule_entire_queue_price_update(0);
      return;
    }
    files = nullptr;
  }
  try {
    std::thread(worker, generation, std::move(files), std::move(rows)).detach();
  } catch (const std::exception&) {
    end_pass();
  }
}

void cancel_entire_queue_quote_loader(bool pause) {
  LoaderState& L = loader();
  std::lock_guard<std::mutex> lock(L._queue_quote_loader_lock);
  ++L._queue_quote_generation;
  if (pause) L._queue_quote_paused = true;
}

void resume_entire_queue_quote_loader(int delay_ms) {
  LoaderState& L = loader();
  {
    std::lock_guard<std::mutex> lock(L._queue_quote_loader_lock);
    L._queue_quote_paused = false;
  }
  schedule(delay_ms, [] { ensure_entire_queue_quote_ready(); });
}

namespace {

FetchResult fetch_preview(const std::string& file_path, int reduction) {
  FetchResult out;
  try {
    cv::Mat raster;
    {
      std::function<std::optional<cv::Mat>(const std::string&)> lookup;
      {
        std::lock_guard<std::mutex> lock(loader().raster_lookup_mutex);
        lookup = loader().raster_lookup;
      }
      if (lookup) {
        if (std::optional<cv::Mat> copy = lookup(file_path)) raster = copy->clone();
      }
    }
    if (raster.empty()) {
      // A row without a decodable picture of its own is never sent: its answer would not change.
      out.outcome = FetchOutcome::Refused;
      // Outside files: refuse a decode whose declared size would need gigabytes, before OpenCV allocates it.
      // Divided, not multiplied: two 32-bit sides overflow a 64-bit product.
      if (auto dims = raster_pixel_dimensions(file_path); dims && dims->first > MAX_PREVIEW_PIXELS / dims->second)
        return out;
      cv::Mat bgr = decode_image_file_capped(file_path, common::PixelLayout::bgr);
      if (bgr.empty()) return out;
      cv::cvtColor(bgr, raster, cv::COLOR_BGR2RGB);
    }
    out.outcome = FetchOutcome::Failed;
    std::string jpeg;
    // The RGB raster goes to the encoder as it is, like the selected row's own preview request does.
    try {
      jpeg = common::encode_jpeg(raster);
    } catch (const std::exception&) {
      return out;
    }
    std::optional<std::string> key = user_api_key();
    if (!key || key->empty()) return out;
    std::string url = SERVER_URL() + "/preview";
    ensure_key_may_be_sent(url);
    HttpHeaders headers = {{"x-api-key", *key}, {"x-hwid", get_machine_id()}};
    MultipartFile file{"file", "preview.jpg", "image/jpeg", std::move(jpeg)};
    ServiceReply reply =
        service_transport()->post_multipart(url, headers, {{"reduction", std::to_string(reduction)}}, {file}, 12.0);
    if (reply.status != 200) {
      if (reply.status >= 400 && reply.status < 500 && reply.status != 429) out.outcome = FetchOutcome::Refused;
      return out;
    }
    auto parsed = std::make_shared<const nlohmann::json>(nlohmann::json::parse(reply.body));
    out.record = repair_server_preview_aspect(parsed, raster);
    out.outcome = FetchOutcome::Ok;
  } catch (...) {
    out.record = nullptr;
  }
  return out;
}

}  // namespace

VecDataPtr _fetch_preview_vectors_for_queue_file(const std::string& file_path, int reduction) {
  return fetch_preview(file_path, reduction).record;
}

void set_working_raster_copy(std::function<std::optional<cv::Mat>(const std::string& path)> lookup) {
  std::lock_guard<std::mutex> lock(loader().raster_lookup_mutex);
  loader().raster_lookup = std::move(lookup);
}

bool queue_quote_loader_active() {
  std::lock_guard<std::mutex> lock(loader()._queue_quote_loader_lock);
  return loader()._queue_quote_loader_active;
}

bool queue_quote_loader_paused() {
  std::lock_guard<std::mutex> lock(loader()._queue_quote_loader_lock);
  return loader()._queue_quote_paused;
}

}  // namespace movra::client
