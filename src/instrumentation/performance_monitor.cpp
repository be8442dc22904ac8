/*
 * Collects timings and counts from the whole process, samples CPU and memory of the process tree,
 * and writes both out as a text and a JSON report. Local durations and counters pile up in
 * process-wide tables; a report takes a snapshot of them when it is built and merges only the
 * growth since then when it finishes. Stage times and worker metrics go to the report in the
 * active slot and are dropped when there is none. A report is created, started and then finished,
 * which stops its sampler, clears the slot if it is still its own, and writes the files.
 */
#include "instrumentation/performance_monitor.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <thread>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "common/atomic_file.hpp"
#include "common/json_io.hpp"
#include "common/numtext.hpp"
#include "platform/paths.hpp"

namespace movra::instrumentation {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// ---------------------------------------------------------------------------------------------------------
// Text helpers

// White space as a trim of any Unicode text understands it (line breaks, separators, the space characters).
bool is_space(UChar32 c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Ill-formed bytes turn into U+FFFD instead of failing, so a round trip through to_utf8 need not
// give back the same bytes.
icu::UnicodeString to_unicode(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string to_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Characters of a UTF-8 text (continuation bytes are not counted).
size_t char_count(const std::string& s) {
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The width counts code points, not bytes, so text with accents still lines up. Text at or above
// the width comes back whole and is never cut.
std::string pad_right(const std::string& s, size_t width) {
  size_t n = char_count(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

std::string pad_left(const std::string& s, size_t width) {
  size_t n = char_count(s);
  return n >= width ? s : std::string(width - n, ' ') + s;
}

std::string grouped(std::int64_t v) {
  // Negated in unsigned arithmetic, because the lowest int64 has no positive counterpart and
  // negating it directly would overflow.
  unsigned long long mag = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  std::string digits = std::to_string(mag);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits still to come are a multiple of three: in 1234567 that
    // is before the 2, with six left, and before the 5, with three left, giving 1,234,567.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return v < 0 ? "-" + out : out;
}

// A sum overflows only when both operands have the same sign, so the sign of b tells which end was
// passed. Counters therefore stick at the limit and do not wrap to the opposite sign.
std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

// The reverse of the addition: overflow with a negative b has gone past the top, with a positive b
// past the bottom.
std::int64_t sub_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

// NaN fails the comparison and becomes 0, as negative times do. Infinity passes through and ends
// up as null in the JSON.
double positive_or_zero(double seconds) { return seconds > 0.0 ? seconds : 0.0; }

// ---------------------------------------------------------------------------------------------------------
// Module state. Never destroyed: workers may still record while the process leaves.

struct LocalTables {
  std::mutex LOCAL_LOCK;
  OrderedTable<double> LOCAL_DURATIONS;
  OrderedTable<std::int64_t> LOCAL_COUNTS;
};

// The local static is set up once even when several threads arrive first together; after that
// LOCAL_LOCK guards the contents.
LocalTables& local_tables() {
  static LocalTables* tables = new LocalTables;
  return *tables;
}

struct ActiveSlot {
  std::mutex ACTIVE_LOCK;
  std::shared_ptr<PerformanceReport> ACTIVE_REPORT;
};

ActiveSlot& active_slot() {
  static ActiveSlot* slot = new ActiveSlot;
  return *slot;
}

// Clears the slot only while it holds `report`: finishing an older report must not unhook a newer one.
void clear_active_report_if(const PerformanceReport* report) {
  auto& slot = active_slot();
  // Declared before the lock guard and so destroyed after it: if this was the last reference, the
  // report's destructor runs with ACTIVE_LOCK already released.
  std::shared_ptr<PerformanceReport> dropped;
  std::lock_guard<std::mutex> lk(slot.ACTIVE_LOCK);
  if (slot.ACTIVE_REPORT.get() == report) dropped = std::move(slot.ACTIVE_REPORT);
}

// ---------------------------------------------------------------------------------------------------------
// JSON helpers

double number_as_double(const ordered_json& v, const std::string& name) {
  if (v.is_number() || v.is_boolean()) return v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>();
  throw PerformanceError("metric " + name + " is not a number");
}

std::int64_t number_as_count(const ordered_json& v, const std::string& name) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  // is_number_integer is true for unsigned values as well, and one above the signed maximum would
  // change when read as int64, so those go to the checked branch below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw PerformanceError("count " + name + " is out of range");
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) {
    // Fractions are cut towards zero, 2.9 to 2 and -2.9 to -2. The upper bound is refused with >=
    // because 2^63 is one past the largest int64, while -2^63 still fits.
    double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
      throw PerformanceError("count " + name + " is not a whole number in range");
    return static_cast<std::int64_t>(d);
  }
  throw PerformanceError("count " + name + " is not a number");
}

// The JSON form of a metadata value: non-finite doubles become null, binary data has none.
ordered_json json_form(const ordered_json& v) {
  // Arrays and maps are rebuilt item by item, so a NaN deep inside becomes null too: a list of 1
  // and NaN comes out as 1 and null. A binary value at any depth throws for the whole value.
  switch (v.type()) {
    case ordered_json::value_t::number_float:
      return std::isfinite(v.get<double>()) ? v : ordered_json(nullptr);
    case ordered_json::value_t::array: {
      ordered_json out = ordered_json::array();
      for (const auto& item : v) out.push_back(json_form(item));
      return out;
    }
    case ordered_json::value_t::object: {
      ordered_json out = ordered_json::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = json_form(it.value());
      return out;
    }
    case ordered_json::value_t::binary:
    case ordered_json::value_t::discarded:
      throw PerformanceError("a metadata value has no JSON form");
    default:
      return v;
  }
}

ordered_json number_or_null(double v) { return std::isfinite(v) ? ordered_json(v) : ordered_json(nullptr); }

// The way back from number_or_null for the text report: a figure stored as null is formatted as
// NaN.
double double_or_nan(const ordered_json& v) {
  return v.is_number() ? v.get<double>() : std::numeric_limits<double>::quiet_NaN();
}

// The plain text form of a value in the text report.
std::string plain_text(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::string:
      return v.get<std::string>();
    case ordered_json::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case ordered_json::value_t::null:
      return "None";
    case ordered_json::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case ordered_json::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case ordered_json::value_t::number_float:
      return common::repr_float(v.get<double>());
    default: {
      // Arrays and maps go on a single line, so that each metadata entry keeps to one line of the
      // report.
      common::JsonStyle one_line{-1, ", ", ": ", false, false};
      return common::dump_json(v, one_line);
    }
  }
}

template <class V>
ordered_json table_json(const OrderedTable<V>& table, bool doubles) {
  // Sorts pointers to the entries, leaving the table itself in place. ordered_json keeps insertion
  // order, so this sort is what makes the output independent of the order in which metrics
  // arrived.
  std::vector<const typename OrderedTable<V>::Entry*> rows;
  for (const auto& e : table) rows.push_back(&e);
  std::sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->first < b->first; });
  ordered_json out = ordered_json::object();
  for (auto* e : rows) {
    if (doubles)
      out[e->first] = number_or_null(static_cast<double>(e->second));
    else
      out[e->first] = e->second;
  }
  return out;
}

// Rows by value, largest first; equal values (and NaN, placed last) keep their first-entry order.
std::vector<std::pair<std::string, double>> by_seconds(const OrderedTable<double>& table) {
  std::vector<std::pair<std::string, double>> rows(table.begin(), table.end());
  // NaN compares false with everything, which breaks the ordering a sort relies on; mapped to
  // minus infinity, it takes a fixed place at the end.
  auto key = [](double v) { return std::isnan(v) ? -std::numeric_limits<double>::infinity() : v; };
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const auto& a, const auto& b) { return key(a.second) > key(b.second); });
  return rows;
}

std::string seconds_text(double v) { return pad_left(common::format_fixed(v, 3), 10); }

}  // namespace

// -------------------------------------------------------------------------------------------------------------
// Names and local metrics

std::string _normalise_name(std::string_view name) {
  // Makes the table key: trimmed, lower case, with inner spaces as underscores, so " SVG Parse "
  // and "svg_parse" share one entry. Only the space character is replaced; a tab inside the name
  // stays. Pure ASCII names are handled here without ICU.
  if (is_ascii(name)) {
    size_t b = 0, e = name.size();
    while (b < e && is_space(static_cast<unsigned char>(name[b]))) ++b;
    while (e > b && is_space(static_cast<unsigned char>(name[e - 1]))) --e;
    std::string out(name.substr(b, e - b));
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
      else if (c == ' ')
        c = '_';
    }
    return out;
  }
  icu::UnicodeString u = to_unicode(name);
  int32_t b = 0, e = u.length();
  // Every white space character lies in the Basic Multilingual Plane, so one unit is one character here.
  while (b < e && is_space(u.charAt(b))) ++b;
  while (e > b && is_space(u.charAt(e - 1))) --e;
  icu::UnicodeString trimmed(u, b, e - b);
  trimmed.toLower(icu::Locale::getRoot());
  trimmed.findAndReplace(icu::UnicodeString(u' '), icu::UnicodeString(u'_'));
  return to_utf8(trimmed);
}

void record_local_duration(std::string_view name, double seconds, std::int64_t calls) {
  std::string key = _normalise_name(name);
  auto& t = local_tables();
  std::lock_guard<std::mutex> lk(t.LOCAL_LOCK);
  // The duration and its number of calls go under the same key in two tables, which is how the
  // text report finds the calls that belong to a time. A negative or NaN duration adds no time,
  // but its calls still count.
  t.LOCAL_DURATIONS[key] += positive_or_zero(seconds);
  auto& count = t.LOCAL_COUNTS[key];
  count = add_saturating(count, std::max<std::int64_t>(0, calls));
}

void increment_local_counter(std::string_view name, std::int64_t amount) {
  std::string key = _normalise_name(name);
  auto& t = local_tables();
  std::lock_guard<std::mutex> lk(t.LOCAL_LOCK);
  auto& count = t.LOCAL_COUNTS[key];
  // Unlike the calls of a duration, the amount is not held at zero, so a negative one lowers the
  // counter.
  count = add_saturating(count, amount);
}

MetricsDocument local_metrics_snapshot() {
  auto& t = local_tables();
  std::lock_guard<std::mutex> lk(t.LOCAL_LOCK);
  // Both tables are copied under the lock that record_local_duration holds for its two updates, so
  // a snapshot never shows a time without its calls.
  return MetricsDocument{t.LOCAL_DURATIONS, t.LOCAL_COUNTS};
}

// A name absent from the earlier snapshot counts from zero. Durations are kept only when they
// grew, but counts when they changed either way: 5 before and 3 after gives -2.
MetricsDocument local_metrics_delta(const MetricsDocument& before, const MetricsDocument& after) {
  MetricsDocument out;
  for (const auto& [name, value] : after.durations) {
    double diff = value - before.durations.value_or(name, 0.0);
    if (diff > 0.0) out.durations[name] = diff;
  }
  for (const auto& [name, value] : after.counts) {
    std::int64_t diff = sub_saturating(value, before.counts.value_or(name, 0));
    if (diff != 0) out.counts[name] = diff;
  }
  return out;
}

ordered_json metrics_to_json(const MetricsDocument& doc) {
  ordered_json out = ordered_json::object();
  out["durations"] = ordered_json::object();
  out["counts"] = ordered_json::object();
  for (const auto& [name, v] : doc.durations) out["durations"][name] = v;
  for (const auto& [name, v] : doc.counts) out["counts"][name] = v;
  return out;
}

// Null stands for no metrics, and a missing or null part for an empty table. Anything else of the
// wrong type throws, and since the document is built locally, no half-read result gets out. Names
// are kept as they come; merge_locked brings them to table form.
MetricsDocument metrics_from_json(const ordered_json& value) {
  MetricsDocument doc;
  if (value.is_null()) return doc;
  if (!value.is_object()) throw PerformanceError("worker metrics are not a map");
  if (auto it = value.find("durations"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) throw PerformanceError("worker durations are not a map");
    for (auto d = it->begin(); d != it->end(); ++d) doc.durations[d.key()] += number_as_double(d.value(), d.key());
  }
  if (auto it = value.find("counts"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) throw PerformanceError("worker counts are not a map");
    for (auto c = it->begin(); c != it->end(); ++c) {
      auto& count = doc.counts[c.key()];
      count = add_saturating(count, number_as_count(c.value(), c.key()));
    }
  }
  return doc;
}

double perf_counter() {
  using namespace std::chrono;
  // The steady clock is not moved when the system time is set, so differences never come out
  // negative. The value alone is no time of day.
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

LocalTimer::LocalTimer(std::string name) : name_(std::move(name)), started_(perf_counter()) {}

LocalTimer::~LocalTimer() {
  try {
    // Runs whenever the scope is left, also through an exception, so failed work is timed as well.
    record_local_duration(name_, perf_counter() - started_);
  } catch (...) {
    // Only an allocation can fail here; timing must never replace the body's own outcome.
  }
}

// Returned without a copy, so just one timer exists and it records once. The caller must keep it
// in a named variable; otherwise it ends at the close of the statement and times nothing.
LocalTimer measure_local(std::string name) { return LocalTimer(std::move(name)); }

// -------------------------------------------------------------------------------------------------------------
// Active report, stages and worker metrics

void set_active_report(std::shared_ptr<PerformanceReport> report) {
  auto& slot = active_slot();
  std::lock_guard<std::mutex> lk(slot.ACTIVE_LOCK);
  slot.ACTIVE_REPORT.swap(report);
  // The replaced report, if this was its last holder, is released after the lock (below, by `report`).
}

std::shared_ptr<PerformanceReport> get_active_report() {
  auto& slot = active_slot();
  std::lock_guard<std::mutex> lk(slot.ACTIVE_LOCK);
  // Hands out a shared reference, so the report stays alive for the caller even if another thread
  // clears or replaces the slot in the meantime.
  return slot.ACTIVE_REPORT;
}

void record_stage_duration(std::string_view name, double seconds) {
  if (auto report = get_active_report()) report->add_stage_duration(name, seconds);
}

StageTimer::StageTimer(std::string name) : name_(std::move(name)), started_(perf_counter()) {}

StageTimer::~StageTimer() {
  try {
    // The report is looked up when the scope ends, not when the timer was made, so the time goes
    // to whichever report is active by then.
    record_stage_duration(name_, perf_counter() - started_);
  } catch (...) {
    // As for LocalTimer: the scope's own exception, if any, is what the caller gets.
  }
}

StageTimer performance_stage(std::string name) { return StageTimer(std::move(name)); }

void merge_worker_metrics(const ordered_json& metrics) {
  // Only null and an empty map are passed over here. Any other value of the wrong type is refused
  // by metrics_from_json, but only if a report is active to receive it.
  if (metrics.is_null() || (metrics.is_object() && metrics.empty())) return;
  if (auto report = get_active_report()) report->merge_worker_metrics(metrics);
}

void merge_worker_metrics(const MetricsDocument& metrics) {
  if (auto report = get_active_report()) report->merge_worker_metrics(metrics);
}

// -------------------------------------------------------------------------------------------------------------
// Process-tree sampler

struct ProcessTreeSampler::State {
  // The state belongs jointly to the sampler and its detached thread, so it lasts until both have
  // let go. The interval, metrics source and clock are set before the thread exists and only read
  // later, which is why they need no lock.
  double interval_seconds = 0.2;
  std::shared_ptr<ProcessMetrics> metrics;
  std::function<double()> clock;

  // The sampler's one lock: held for a whole sample and while the figures are read.
  mutable std::mutex sample_lock;
  SamplerFigures figures;
  // Each sample weighs as much as the time it covers: 100 % over 1 s and 200 % over 3 s average to
  // 700 / 4 = 175 %.
  double weighted_cpu_total = 0.0;
  double weighted_seconds = 0.0;
  std::unordered_map<int, double> previous_cpu;
  std::optional<double> last_sample_time;

  // The stop signal and the end of the thread.
  std::mutex signal_lock;
  std::condition_variable signal;
  bool stop_requested = false;
  bool thread_done = false;

  // Held throughout start and stop, so the two never overlap and at most one thread is made.
  std::mutex control_lock;
  bool thread_made = false;

  // Lists this process first and then its descendants. If either query fails with one of the two
  // caught errors, the list is given up as empty, not returned in part; the sample then adds no
  // memory and still counts one process.
  std::vector<int> processes() const {
    if (!metrics) return {};
    try {
      int own = metrics->own_pid();
      std::vector<int> out{own};
      for (int pid : metrics->descendants(own)) out.push_back(pid);
      return out;
    } catch (const NoSuchProcess&) {
      return {};
    } catch (const AccessDenied&) {
      return {};
    }
  }

  void sample() {
    if (!metrics) return;
    std::lock_guard<std::mutex> lk(sample_lock);
    double now = clock();
    std::vector<int> pids = processes();
    std::int64_t rss = 0;
    std::unordered_map<int, double> current_cpu;
    for (int pid : pids) {
      std::int64_t resident = 0;
      double cpu = 0.0;
      // A process can end between being listed and being read. Both figures are fetched before
      // either is used, so one that vanishes halfway adds neither memory nor a process to the
      // count.
      try {
        resident = metrics->resident_bytes(pid);
        cpu = metrics->cpu_seconds(pid);
      } catch (const NoSuchProcess&) {
        continue;
      } catch (const AccessDenied&) {
        continue;
      }
      rss += resident;
      current_cpu[pid] = cpu;
    }
    figures.peak_rss_bytes = std::max(figures.peak_rss_bytes, rss);
    figures.peak_process_count = std::max<std::int64_t>(
        figures.peak_process_count, std::max<std::int64_t>(1, static_cast<std::int64_t>(current_cpu.size())));
    figures.sample_count += 1;
    // CPU use is a difference between two samples, so the first one only sets the base.
    if (last_sample_time) {
      // The floor keeps the division below defined when the clock has not moved since the last
      // sample.
      double elapsed = std::max(1e-9, now - *last_sample_time);
      double cpu_delta = 0.0;
      for (const auto& [pid, total] : current_cpu) {
        auto prev = previous_cpu.find(pid);
        // A process seen for the first time has no base and adds nothing until the next sample. A
        // total lower than before cannot be the same process running on, as when its number has
        // been reused, so it is skipped too.
        if (prev != previous_cpu.end() && total >= prev->second) cpu_delta += total - prev->second;
      }
      // In percent of one core, so values above 100 are normal: 0.6 CPU seconds within 0.2 s give
      // 300 %.
      double cpu_percent = cpu_delta / elapsed * 100.0;
      figures.peak_cpu_percent = std::max(figures.peak_cpu_percent, cpu_percent);
      weighted_cpu_total += cpu_percent * elapsed;
      weighted_seconds += elapsed;
    }
    // Replaced, not merged, so processes that have ended are forgotten.
    previous_cpu = std::move(current_cpu);
    last_sample_time = now;
  }

  // Takes the state by value, and that reference keeps it alive after the sampler object is gone.
  static void run(std::shared_ptr<State> s) {
    // The kernel keeps 15 characters of a thread name.
    ::pthread_setname_np(::pthread_self(), std::string("vizadazu-performance-sampler").substr(0, 15).c_str());
    try {
      for (;;) {
        {
          std::unique_lock<std::mutex> lk(s->signal_lock);
          // True means stop was asked for; running out of time returns false and leads to the next
          // sample. The inner block releases signal_lock before sampling, so stop can raise its
          // flag while a slow sample is under way.
          if (s->signal.wait_for(lk, std::chrono::duration<double>(s->interval_seconds),
                                 [&] { return s->stop_requested; }))
            break;
        }
        s->sample();
      }
    } catch (...) {
      // A failed sample ends the thread; the figures so far stay and stop still takes its last sample.
    }
    {
      std::lock_guard<std::mutex> lk(s->signal_lock);
      // Reached after an exception as well, so stop is woken and need not sit out its full
      // timeout.
      s->thread_done = true;
    }
    s->signal.notify_all();
  }
};

ProcessTreeSampler::ProcessTreeSampler(double interval_seconds, std::shared_ptr<ProcessMetrics> metrics,
                                       std::function<double()> clock)
    : state_(std::make_shared<State>()) {
  // A zero or negative interval would make the thread spin without a pause. NaN ends up at 0.05
  // too, because std::max keeps its first argument when the comparison fails.
  state_->interval_seconds = std::max(0.05, interval_seconds);
  state_->metrics = std::move(metrics);
  state_->clock = clock ? std::move(clock) : std::function<double()>(perf_counter);
  state_->figures.available = state_->metrics != nullptr;
}

ProcessTreeSampler::~ProcessTreeSampler() {
  {
    // Asks the thread to end but does not wait for it; the thread holds its own reference to the
    // state and can finish later.
    std::lock_guard<std::mutex> lk(state_->signal_lock);
    state_->stop_requested = true;
  }
  state_->signal.notify_all();
}

void ProcessTreeSampler::start() {
  if (!state_->metrics) return;
  std::lock_guard<std::mutex> lk(state_->control_lock);
  // thread_made is never reset, so a second start does nothing, even after a stop.
  if (state_->thread_made) return;
  // The first sample is taken on the caller's thread and sets the CPU base, so even a job shorter
  // than one interval gets a CPU figure from the sample stop takes.
  state_->sample();
  // Detached on purpose: the thread shares the state, never keeps the process alive, and a stop that
  // times out can leave it to finish on its own.
  std::thread(State::run, state_).detach();
  state_->thread_made = true;
}

void ProcessTreeSampler::stop() {
  if (!state_->metrics) return;
  std::lock_guard<std::mutex> control(state_->control_lock);
  {
    std::unique_lock<std::mutex> lk(state_->signal_lock);
    // The wait below gives up signal_lock, which lets the thread take it to see this flag and to
    // set thread_done.
    state_->stop_requested = true;
    state_->signal.notify_all();
    if (state_->thread_made)
      state_->signal.wait_for(lk, std::chrono::duration<double>(join_timeout_seconds()),
                              [&] { return state_->thread_done; });
  }
  // Covers the stretch since the last tick. If the wait above timed out, sample_lock still keeps
  // this sample apart from one the thread has under way.
  state_->sample();
  std::lock_guard<std::mutex> lk(state_->sample_lock);
  // With no time between samples there is nothing to divide by, and the average keeps its earlier
  // value.
  if (state_->weighted_seconds > 0.0)
    state_->figures.average_cpu_percent = state_->weighted_cpu_total / state_->weighted_seconds;
}

void ProcessTreeSampler::_sample() { state_->sample(); }

std::vector<int> ProcessTreeSampler::_processes() const { return state_->processes(); }

SamplerFigures ProcessTreeSampler::figures() const {
  std::lock_guard<std::mutex> lk(state_->sample_lock);
  return state_->figures;
}

double ProcessTreeSampler::interval_seconds() const { return state_->interval_seconds; }

// Four intervals but at least one second: for 0.2 s that is max(1, 0.8) = 1 s, for 0.5 s it is 2
// s.
double ProcessTreeSampler::join_timeout_seconds() const { return std::max(1.0, 4.0 * state_->interval_seconds); }

bool ProcessTreeSampler::thread_started() const {
  std::lock_guard<std::mutex> lk(state_->control_lock);
  return state_->thread_made;
}

// -------------------------------------------------------------------------------------------------------------
// Performance report

LocalDateTime local_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // std::tm counts years from 1900 and months from 0, hence the two corrections.
  return LocalDateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::string iso_format(const LocalDateTime& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return buf;
}

// A report must be owned by a shared_ptr, because start calls shared_from_this, which throws for
// an object without such an owner.
std::shared_ptr<PerformanceReport> PerformanceReport::create(Fields fields, ReportEnvironment env) {
  return std::make_shared<PerformanceReport>(Key{}, std::move(fields), std::move(env));
}

// Fixes the starting points for later differences: both clocks and the snapshot of the local
// tables. The clocks and the sampler read env_, so it must be initialised before them, and that
// follows the order of the member declarations, not of this list.
PerformanceReport::PerformanceReport(Key, Fields fields, ReportEnvironment env)
    : job_name_(std::move(fields.job_name)),
      input_file_(std::move(fields.input_file)),
      output_directory_(std::move(fields.output_directory)),
      stage_durations_(std::move(fields.stage_durations)),
      worker_durations_(std::move(fields.worker_durations)),
      worker_counts_(std::move(fields.worker_counts)),
      status_(std::move(fields.status)),
      error_(std::move(fields.error)),
      env_(std::move(env)),
      started_at_wall_(env_.wall_clock()),
      started_at_perf_(env_.perf_clock()),
      local_start_(local_metrics_snapshot()),
      sampler_(0.2, env_.process_metrics, env_.perf_clock) {
  if (!fields.metadata.is_null() && !fields.metadata.is_object())
    throw PerformanceError("report metadata must be a map");
  // Converted right away, so a value without a JSON form fails here and not when the report is
  // written.
  metadata_ = fields.metadata.is_null() ? ordered_json::object() : json_form(fields.metadata);
  // The working directory of this program is its per-user working folder (see platform/paths.hpp).
  if (output_directory_.empty())
    output_directory_ = platform::state_folder();
  else if (output_directory_.is_relative())
    output_directory_ = platform::working_folder(output_directory_.string());
}

void PerformanceReport::start() {
  // The slot now shares ownership, so the report lives on until finish clears the slot or another
  // report takes its place, even if the creator lets go of it.
  set_active_report(shared_from_this());
  sampler_.start();
}

void PerformanceReport::add_stage_duration(std::string_view name, double seconds) {
  std::string key = _normalise_name(name);
  std::lock_guard<std::mutex> lk(lock_);
  stage_durations_[key] += positive_or_zero(seconds);
}

// The caller must hold lock_. Names are normalised here, so figures from workers and from this
// process add up under one key. Values are added as they come, without a floor at zero.
void PerformanceReport::merge_locked(const MetricsDocument& metrics) {
  for (const auto& [name, value] : metrics.durations) worker_durations_[_normalise_name(name)] += value;
  for (const auto& [name, value] : metrics.counts) {
    auto& count = worker_counts_[_normalise_name(name)];
    count = add_saturating(count, value);
  }
}

void PerformanceReport::merge_worker_metrics(const MetricsDocument& metrics) {
  std::lock_guard<std::mutex> lk(lock_);
  merge_locked(metrics);
}

void PerformanceReport::merge_worker_metrics(const ordered_json& metrics) {
  // Read before the lock is taken, so a malformed document throws with the report unchanged and
  // other threads are not kept waiting by the conversion.
  MetricsDocument doc = metrics_from_json(metrics);
  std::lock_guard<std::mutex> lk(lock_);
  merge_locked(doc);
}

void PerformanceReport::update_metadata(const std::vector<std::pair<std::string, ordered_json>>& values) {
  // Two passes, so that a value without a JSON form throws before anything is stored. Null values
  // are skipped and leave an earlier entry in place, while a non-finite number becomes null and
  // does replace it.
  std::vector<std::pair<std::string, ordered_json>> converted;
  for (const auto& [name, value] : values)
    if (!value.is_null()) converted.emplace_back(name, json_form(value));
  std::lock_guard<std::mutex> lk(lock_);
  for (auto& [name, value] : converted) metadata_[name] = std::move(value);
}

PerformanceReport::Paths PerformanceReport::finish(const std::string& status, const std::exception& error) {
  return finish(status, std::optional<std::string>(error.what()));
}

namespace {

// Claims a free pair of names next to `base` by exclusive creation: base, then base_2, base_3, ...
PerformanceReport::Paths claim_paths(const fs::path& base) {
  for (int n = 1; n <= 10000; ++n) {
    std::string stem = base.string() + (n == 1 ? std::string() : "_" + std::to_string(n));
    fs::path text_path = stem + ".txt", json_path = stem + ".json";
    // O_EXCL makes the call fail when the name exists, so two processes finishing in the same
    // second cannot both claim it; the loser goes on to the next number.
    int fd = ::open(text_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      throw common::FileError("Cannot create " + text_path.string() + ": " + std::strerror(errno));
    }
    ::close(fd);
    fd = ::open(json_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      // Saved at once, because the unlink that follows may overwrite errno. The text file is given
      // back so that both files of a report always share one stem.
      int err = errno;
      ::unlink(text_path.c_str());
      if (err == EEXIST) continue;
      throw common::FileError("Cannot create " + json_path.string() + ": " + std::strerror(err));
    }
    ::close(fd);
    return {text_path, json_path};
  }
  throw common::FileError("No free report name beside " + base.string());
}

}  // namespace

PerformanceReport::Paths PerformanceReport::finish(const std::string& status, const std::optional<std::string>& error) {
  std::lock_guard<std::mutex> lk(lock_);
  // Only the first call does the work. A later one ignores its own status and error and returns
  // the names already claimed, or the unnumbered ones if none were.
  if (finished_) return written_ ? *written_ : paths_locked();
  status_ = status;
  error_ = error;
  // Stopped before the texts are made, because stop works out the average CPU figure that they
  // print.
  sampler_.stop();
  finished_at_wall_ = env_.wall_clock();
  total_wall_seconds_ = std::max(0.0, env_.perf_clock() - started_at_perf_);
  MetricsDocument local_end = local_metrics_snapshot();
  // Work measured in this process joins the worker tables, limited to what was added since the
  // report was built. merge_locked is called directly because lock_ is already held and the public
  // methods would take it again.
  merge_locked(local_metrics_delta(local_start_, local_end));
  finished_ = true;
  // From here on a lookup no longer finds this report, so new stage times do not reach it while it
  // is being written.
  clear_active_report_if(this);

  // Both texts are made before anything is written, so a finished report leaves both files or neither.
  std::string text = to_text_locked();
  std::string json_text = common::dump_json(to_dict_locked(), common::JsonStyle{2, ",", ": ", true, true});
  Paths base = paths_locked();
  fs::create_directories(base.first.parent_path());
  fs::path stem = base.first;
  // Takes off just .txt, since paths_locked leaves no other dot in the file name; claim_paths adds
  // a number where needed and both extensions.
  stem.replace_extension();
  Paths paths = claim_paths(stem);
  written_ = paths;
  // The two names already exist as empty files, so a failed write removes both before passing the
  // error on.
  try {
    common::write_file_atomic(paths.first, text, false);
    common::write_file_atomic(paths.second, json_text, false);
  } catch (...) {
    ::unlink(paths.first.c_str());
    ::unlink(paths.second.c_str());
    throw;
  }
  std::string out = "\n" + text + "\n" + "Performance report TXT : " + paths.first.string() + "\n" +
                    "Performance report JSON: " + paths.second.string() + "\n";
  // Written in one call, so output from other threads does not land in the middle of the report.
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return paths;
}

PerformanceReport::Paths PerformanceReport::_paths() const {
  std::lock_guard<std::mutex> lk(lock_);
  return paths_locked();
}

PerformanceReport::Paths PerformanceReport::paths_locked() const {
  const LocalDateTime& t = started_at_wall_;
  char timestamp[64];
  std::snprintf(timestamp, sizeof timestamp, "%04d%02d%02d_%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  icu::UnicodeString name = to_unicode(job_name_);
  icu::UnicodeString safe;
  for (int32_t i = 0; i < name.length();) {
    // Goes by code point, not by UTF-16 unit, so a character made of two units is kept or replaced
    // as a whole.
    UChar32 c = name.char32At(i);
    // Letters and numeric characters of any script stay, along with hyphen and underscore. Slashes
    // and dots become underscores, so the job name remains a single path component.
    bool keep = u_isalpha(c) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE || c == u'-' || c == u'_';
    safe.append(keep ? c : UChar32(u'_'));
    i += U16_LENGTH(c);
  }
  std::string safe_name = to_utf8(safe);
  size_t b = safe_name.find_first_not_of('_');
  // Underscores at both ends are cut: the job "Plate #2 (A)" first becomes Plate__2__A_ and then
  // Plate__2__A. A name made up only of replaced characters ends empty and gets the fallback
  // below.
  safe_name = b == std::string::npos ? std::string() : safe_name.substr(b, safe_name.find_last_not_of('_') - b + 1);
  if (safe_name.empty()) safe_name = "nesting_job";
  std::string stem = "stage1_" + safe_name + "_" + std::string(timestamp);
  fs::path base = output_directory_ / stem;
  return {fs::path(base.string() + ".txt"), fs::path(base.string() + ".json")};
}

ordered_json PerformanceReport::to_dict() const {
  std::lock_guard<std::mutex> lk(lock_);
  return to_dict_locked();
}

ordered_json PerformanceReport::to_dict_locked() const {
  // The caller holds lock_, while the sampler figures come as a copy taken under the sampler's own
  // lock.
  SamplerFigures fig = sampler_.figures();
  int cpus = env_.logical_cpus ? env_.logical_cpus() : 0;
  // A missing or failed count is reported as one core.
  if (cpus <= 0) cpus = 1;
  ordered_json resources = ordered_json::object();
  // 100 percent is one core fully used, so 250 percent is shown as 2.5 cores.
  resources["average_cpu_cores_used"] = number_or_null(fig.average_cpu_percent / 100.0);
  resources["average_cpu_percent_process_tree"] = number_or_null(fig.average_cpu_percent);
  resources["logical_cpu_cores"] = cpus;
  resources["peak_cpu_cores_used"] = number_or_null(fig.peak_cpu_percent / 100.0);
  resources["peak_cpu_percent_process_tree"] = number_or_null(fig.peak_cpu_percent);
  resources["peak_process_count"] = fig.peak_process_count;
  resources["peak_ram_mb_process_tree"] = static_cast<double>(fig.peak_rss_bytes) / 1048576.0;
  resources["resource_sample_count"] = fig.sample_count;
  resources["resource_sampling_available"] = fig.available;

  // The keys are inserted in alphabetical order by hand, here and in the resources map, because
  // ordered_json writes them as they were added. A new key needs its sorted place to keep that
  // order.
  ordered_json d = ordered_json::object();
  d["cumulative_compute_seconds"] = table_json(worker_durations_, true);
  d["error"] = error_ ? ordered_json(*error_) : ordered_json(nullptr);
  d["finished_at"] = finished_at_wall_ ? ordered_json(iso_format(*finished_at_wall_)) : ordered_json(nullptr);
  d["input_file"] = input_file_;
  d["job_name"] = job_name_;
  d["notes"] = ordered_json::array(
      {"Cumulative compute time is summed across all worker processes and may exceed total wall time when "
       "workers run in parallel.",
       "No nesting decision is changed by this instrumentation."});
  d["operation_counts"] = table_json(worker_counts_, false);
  d["resources"] = std::move(resources);
  d["result"] = metadata_;
  d["stage"] = "SERVER SPEED STAGE 1";
  d["started_at"] = iso_format(started_at_wall_);
  d["status"] = status_;
  d["total_wall_seconds"] = number_or_null(total_wall_seconds_);
  d["wall_clock_stages_seconds"] = table_json(stage_durations_, true);
  return d;
}

std::string PerformanceReport::_pretty_name(std::string_view name) {
  static const std::vector<std::pair<std::string_view, std::string_view>> labels = {
      {"svg_loading", "SVG loading"},
      {"shape_detection", "Shape/contour detection"},
      {"hole_classification", "Hole classification"},
      {"baseline_placement", "Protected baseline placement"},
      {"genetic_optimization", "Global genetic optimization"},
      {"export", "Export"},
      {"search_total", "Complete nesting search"},
      {"nfp_outer", "Outer NFP calculations"},
      {"nfp_inner", "Inner-fit calculations (includes outer NFP calls)"},
      {"nfp_clipper", "Clipper Minkowski calculations"},
      {"nfp_cpp", "C++ hole-aware Minkowski calculations"},
      {"fixed_plan_placement", "Fixed-plan placement"},
      {"exact_validation", "Exact final/plan validation"},
      {"genome_evaluation", "Genome evaluation"},
      {"svg_parse", "SVG parser"},
      {"contour_flattening", "Curve flattening and contour cleanup"},
      {"containment_tree", "Containment tree and Shape objects"},
  };
  // Known names get their fixed label; any other goes through the title casing below.
  for (const auto& [key, label] : labels)
    if (key == name) return std::string(label);
  icu::UnicodeString u = to_unicode(name);
  icu::UnicodeString out;
  bool previous_cased = false;
  for (int32_t i = 0; i < u.length();) {
    UChar32 c = u.char32At(i);
    i += U16_LENGTH(c);
    if (c == u'_') c = u' ';
    // A letter after another letter is lowered, and one after a space or digit is raised, so
    // cut_2d_path becomes "Cut 2D Path".
    out.append(previous_cased ? u_tolower(c) : u_totitle(c));
    previous_cased = u_hasBinaryProperty(c, UCHAR_CASED);
  }
  return to_utf8(out);
}

std::string PerformanceReport::to_text() const {
  std::lock_guard<std::mutex> lk(lock_);
  return to_text_locked();
}

std::string PerformanceReport::to_text_locked() const {
  // Uses the variant that expects lock_ to be held; the public to_dict would lock the same mutex
  // again on this thread.
  const ordered_json data = to_dict_locked();
  const ordered_json& resources = data["resources"];
  const std::string equals(70, '=');
  const std::string hyphens(70, '-');
  auto header = [](const std::string& label, size_t width) { return pad_right(label, width) + ": "; };
  auto title = [](const std::string& t) { return pad_right(t, 30); };

  std::vector<std::string> lines;
  lines.push_back(equals);
  lines.push_back("SERVER SPEED STAGE 1 \u2014 PERFORMANCE REPORT");
  lines.push_back(equals);
  lines.push_back(header("Status", 27) + status_);
  lines.push_back(header("Input", 27) + input_file_);
  lines.push_back(header("Started", 27) + data["started_at"].get<std::string>());
  lines.push_back(header("Finished", 27) +
                  (data["finished_at"].is_null() ? std::string("-") : data["finished_at"].get<std::string>()));
  lines.push_back("");
  lines.push_back("WALL-CLOCK PHASES");
  lines.push_back(hyphens);
  if (stage_durations_.empty()) lines.push_back("No wall-clock phase data recorded.");
  for (const auto& [name, seconds] : by_seconds(stage_durations_))
    lines.push_back(title(_pretty_name(name)) + ": " + seconds_text(seconds) + " s");
  lines.push_back(title("TOTAL JOB WALL TIME") + ": " + seconds_text(total_wall_seconds_) + " s");
  lines.push_back("");
  lines.push_back("CUMULATIVE COMPUTE ACROSS ALL PROCESSES");
  lines.push_back("(These values can exceed wall time because workers run together.)");
  lines.push_back(hyphens);
  if (worker_durations_.empty()) lines.push_back("No cumulative compute data recorded.");
  for (const auto& [name, seconds] : by_seconds(worker_durations_)) {
    // The calls are the count stored under the same name as the duration; when it is zero or
    // absent, the note is left out.
    std::int64_t calls = worker_counts_.value_or(name, 0);
    lines.push_back(title(_pretty_name(name)) + ": " + seconds_text(seconds) + " s" +
                    (calls != 0 ? "  (" + grouped(calls) + " calls)" : std::string()));
  }
  lines.push_back("");
  lines.push_back("OPERATION COUNTS");
  lines.push_back(hyphens);
  if (worker_counts_.empty()) lines.push_back("No operation counts recorded.");
  std::vector<std::pair<std::string, std::int64_t>> counts(worker_counts_.begin(), worker_counts_.end());
  // Equal counts are ordered by name, and names are unique, so the order is fully settled without
  // a stable sort.
  std::sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  for (const auto& [name, count] : counts) lines.push_back(title(_pretty_name(name)) + ": " + grouped(count));
  lines.push_back("");
  lines.push_back("RESOURCES \u2014 MAIN PROCESS + CHILD WORKERS");
  lines.push_back(hyphens);
  lines.push_back(header("Logical CPU cores", 28) + plain_text(resources["logical_cpu_cores"]));
  lines.push_back(header("Average CPU", 28) +
                  common::format_fixed(double_or_nan(resources["average_cpu_percent_process_tree"]), 1) + "%  (~" +
                  common::format_fixed(double_or_nan(resources["average_cpu_cores_used"]), 2) + " cores)");
  lines.push_back(header("Peak CPU", 28) +
                  common::format_fixed(double_or_nan(resources["peak_cpu_percent_process_tree"]), 1) + "%  (~" +
                  common::format_fixed(double_or_nan(resources["peak_cpu_cores_used"]), 2) + " cores)");
  lines.push_back(header("Peak RAM", 28) +
                  common::format_fixed(double_or_nan(resources["peak_ram_mb_process_tree"]), 1) + " MB");
  lines.push_back(header("Peak process count", 28) + plain_text(resources["peak_process_count"]));
  lines.push_back("");
  lines.push_back("JOB / RESULT DATA");
  lines.push_back(hyphens);
  if (metadata_.empty()) lines.push_back("No result metadata recorded.");
  // Holds pointers into metadata_, which stay valid because the caller's lock keeps the map from
  // changing until the lines are built.
  std::vector<std::pair<std::string, const ordered_json*>> meta;
  for (auto it = metadata_.begin(); it != metadata_.end(); ++it) meta.emplace_back(it.key(), &it.value());
  std::sort(meta.begin(), meta.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, value] : meta) lines.push_back(title(_pretty_name(key)) + ": " + plain_text(*value));
  // An empty error text prints nothing here, though the JSON keeps it as an empty string.
  if (error_ && !error_->empty()) {
    lines.push_back("");
    lines.push_back("Error: " + *error_);
  }
  lines.push_back("");
  lines.push_back("Stage 1 instrumentation only: nesting logic and placement decisions are unchanged.");
  lines.push_back(equals);

  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Line breaks go between lines only, so the text has none at its end; finish adds its own
    // around it.
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// The job name, input file and output directory do not change after construction, so these three
// are read without the lock.
std::string PerformanceReport::job_name() const { return job_name_; }
std::string PerformanceReport::input_file() const { return input_file_; }
fs::path PerformanceReport::output_directory() const { return output_directory_; }

OrderedTable<double> PerformanceReport::stage_durations() const {
  // The table is copied while the lock is held, so the caller can walk through its copy while
  // other threads go on recording.
  std::lock_guard<std::mutex> lk(lock_);
  return stage_durations_;
}

OrderedTable<double> PerformanceReport::worker_durations() const {
  std::lock_guard<std::mutex> lk(lock_);
  return worker_durations_;
}

OrderedTable<std::int64_t> PerformanceReport::worker_counts() const {
  std::lock_guard<std::mutex> lk(lock_);
  return worker_counts_;
}

ordered_json PerformanceReport::metadata() const {
  std::lock_guard<std::mutex> lk(lock_);
  return metadata_;
}

std::string PerformanceReport::status() const {
  std::lock_guard<std::mutex> lk(lock_);
  return status_;
}

std::optional<std::string> PerformanceReport::error() const {
  std::lock_guard<std::mutex> lk(lock_);
  return error_;
}

LocalDateTime PerformanceReport::started_at_wall() const { return started_at_wall_; }

std::optional<LocalDateTime> PerformanceReport::finished_at_wall() const {
  std::lock_guard<std::mutex> lk(lock_);
  return finished_at_wall_;
}

double PerformanceReport::total_wall_seconds() const {
  std::lock_guard<std::mutex> lk(lock_);
  return total_wall_seconds_;
}

bool PerformanceReport::finished() const {
  std::lock_guard<std::mutex> lk(lock_);
  return finished_;
}

// Needs no lock_, since the sampler guards its figures itself. Before finish it shows the peaks so
// far, while the average is worked out only by stop.
SamplerFigures PerformanceReport::resources() const { return sampler_.figures(); }

}  // namespace movra::instrumentation
