/*
 * Shows the server's jobs as a window of cards and keeps them in step with the server. A refresh
 * fetches the list on a background thread and posts it back to the app, where the cards are
 * matched to it by job id and the next timed refresh is armed. Closing only hides the window and
 * stops that cycle; opening shows it again and restarts it. Card buttons either pass the job to
 * the owner's callbacks or run a cancel or download on a thread of their own, which also reports
 * back through the app. Status text from the server decides title, colour and buttons of a card.
 */
#include "jobs/job_inbox.hpp"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>

#include "common/job_status.hpp"
#include "common/json_coerce.hpp"
#include "common/numtext.hpp"
#include "common/text.hpp"
#include "jobs/job_text.hpp"

namespace movra::jobs {

namespace fs = std::filesystem;
using detail::strip;

namespace {

using common::JobStatus;

// A card shows a job as running while it holds its key's turn or waits to retry; one waiting for its review
// has a card of its own, which every table below tests first.
bool shown_running(JobStatus s) { return s == JobStatus::retry_wait || common::is_active(s); }
// States before a job gets its turn. Title, colour and button tables ask shown_running first, so a
// state that both accepted would show as running; the message choice in _update_job_row asks this
// one alone.
bool shown_queued(JobStatus s) {
  return s == JobStatus::created || s == JobStatus::uploading || s == JobStatus::queued;
}

// The window's own colours.
constexpr const char* WINDOW_BG = "#15191f";
constexpr const char* PANEL_BG = "#202731";
constexpr const char* CARD_BORDER = "#344250";
constexpr const char* HEADER_TEXT = "#8fd3ff";
constexpr const char* STATUS_TEXT = "#aab7c4";
constexpr const char* ERROR_TEXT = "#ff6b6b";
constexpr const char* SUCCESS_TEXT = "#75e6a4";
constexpr const char* REFRESH_BUTTON = "#24608a";
constexpr const char* REFRESH_HOVER = "#2f78aa";
constexpr const char* EMPTY_TEXT = "#7d8995";
constexpr const char* TITLE_TEXT = "#c8d2dc";
constexpr const char* META_TEXT = "#9daab7";
constexpr const char* MESSAGE_TEXT = "#c0c9d2";
constexpr const char* BLUE_BUTTON = "#245d77";
constexpr const char* BLUE_HOVER = "#376d87";

// Counted from the moment a list or an error has been handled, not from the start of the fetch, so
// a slow server stretches the cycle instead of piling up requests.
constexpr int REFRESH_INTERVAL_MS = 4000;
// How long the window stays above all others after it is shown.
constexpr int TOPMOST_MS = 300;
constexpr long long LIST_LIMIT = 50;

const ordered_json& member(const ordered_json& o, const char* key) { return common::json_member(o, key); }

// A member that is present but null counts as had; _resolved_part_counts relies on this to tell
// null from absent.
bool has(const ordered_json& object, const char* key) { return object.is_object() && object.contains(key); }

// Anything but an object, also an absent or null member, becomes an empty object, so callers can
// look up nested keys without a check of their own.
ordered_json map_member(const ordered_json& object, const char* key) {
  const ordered_json& v = member(object, key);
  return v.is_object() ? v : ordered_json::object();
}

// Text of a member; "" when it is absent or null.
std::string text_member(const ordered_json& object, const char* key) {
  if (!has(object, key)) return "";
  return common::json_text(member(object, key), true);
}

// Underscores become spaces and each word is capitalised: a letter after a non-letter starts a word.
std::string capitalised_words(std::string text) {
  // "needs_hole_review" becomes "Needs Hole Review" and "PACKING v2b" becomes "Packing V2B", since
  // the digit starts a new word. Bytes outside the ASCII letters stay as they are.
  std::replace(text.begin(), text.end(), '_', ' ');
  bool start = true;
  for (char& c : text) {
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    if (upper || lower) {
      // Upper and lower case letters lie 32 apart in ASCII.
      if (start && lower) c = static_cast<char>(c - 32);
      if (!start && upper) c = static_cast<char>(c + 32);
      start = false;
    } else {
      start = true;
    }
  }
  return text;
}

// Upper case makes the server's spelling irrelevant to the status lookups; title, colour and
// buttons all start from this one text.
std::string status_of(const ordered_json& job) {
  if (!has(job, "status")) return "UNKNOWN";
  return common::upper_ascii(common::json_text(member(job, "status")));
}

// Trimmed and lowered, so " Recharge_Required " matches "recharge_required"; without a reason the
// result is empty and matches no special case.
std::string reason_of(const ordered_json& advisory) {
  return common::lower_ascii(strip(text_member(advisory, "reason")));
}

// Only numbers stored as whole pass: 5 does, 5.0 and "5" do not, and the recharge title then does
// without its figures.
bool is_integer(const ordered_json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

// Base count: 0 when absent, null, 0 or empty; otherwise a whole number or an error.
long long base_count(const ordered_json& counts, const char* key) {
  const ordered_json& v = member(counts, key);
  if (!common::json_truthy(v)) return 0;
  if (std::optional<long long> n = common::json_whole_number(v)) return *n;
  // This leaves _update_job_row before any widget has changed; _sync_job_rows catches it, so the
  // card keeps its earlier content.
  throw std::invalid_argument(std::string("Job count ") + key + " is not a whole number.");
}

// Calendar fields as written in the text: the full year and months from 1, unlike struct tm.
struct LocalFields {
  int year, month, day, hour, minute, second;
};

// Reads exactly `count` digits at `i`, so "7" fails where two are wanted. Only a success moves `i`
// and sets `out`; "07" gives 7 and moves `i` by 2.
bool read_digits(const std::string& s, size_t& i, size_t count, int& out) {
  if (i + count > s.size()) return false;
  int v = 0;
  for (size_t k = 0; k < count; ++k) {
    const char c = s[i + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  i += count;
  return true;
}

// ISO 8601 date and time: a date alone means midnight; seconds, a fraction and a ±hh:mm offset are optional.
bool parse_iso(const std::string& s, LocalFields& f, std::optional<int>& offset_seconds) {
  size_t i = 0;
  f = {0, 0, 0, 0, 0, 0};
  offset_seconds.reset();
  // The order inside this condition matters: each character is read only after its bounds check,
  // and the same step moves `i` past the dash.
  if (!read_digits(s, i, 4, f.year) || i >= s.size() || s[i++] != '-' || !read_digits(s, i, 2, f.month) ||
      i >= s.size() || s[i++] != '-' || !read_digits(s, i, 2, f.day))
    return false;
  if (i < s.size()) {
    if (s[i] != 'T' && s[i] != ' ') return false;
    ++i;
    if (!read_digits(s, i, 2, f.hour)) return false;
    if (i < s.size() && s[i] == ':') {
      ++i;
      if (!read_digits(s, i, 2, f.minute)) return false;
      if (i < s.size() && s[i] == ':') {
        ++i;
        if (!read_digits(s, i, 2, f.second)) return false;
        // The fraction is checked for at least one digit but not kept: 10:20:30.987 reads as
        // 10:20:30.
        if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
          ++i;
          const size_t start = i;
          while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
          if (i == start) return false;
        }
      }
    }
    // Whatever is left after the time can only be an offset; any other text makes the value
    // unreadable.
    if (i < s.size()) {
      if (s[i] != '+' && s[i] != '-') return false;
      const int sign = s[i++] == '-' ? -1 : 1;
      int oh = 0, om = 0, os = 0;
      if (!read_digits(s, i, 2, oh)) return false;
      // The colon is optional, so +05:30 and +0530 read alike.
      if (i < s.size() && s[i] == ':') ++i;
      if (!read_digits(s, i, 2, om)) return false;
      if (i < s.size() && s[i] == ':') {
        ++i;
        if (!read_digits(s, i, 2, os)) return false;
      }
      if (i != s.size() || oh > 23 || om > 59 || os > 59) return false;
      // +05:30 gives 5 * 3600 + 30 * 60 = 19800 seconds; west of Greenwich the value is negative.
      offset_seconds = sign * (oh * 3600 + om * 60 + os);
    }
  }
  static const int days_in[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested before it serves as an index into the table. February passes here with 29
  // days, and the leap year test below settles it.
  if (f.year < 1 || f.month < 1 || f.month > 12 || f.day < 1 || f.day > days_in[f.month - 1]) return false;
  // 2024 and 2000 are leap years, 1900 is not.
  const bool leap = (f.year % 4 == 0 && f.year % 100 != 0) || f.year % 400 == 0;
  if (f.month == 2 && f.day == 29 && !leap) return false;
  return f.hour <= 23 && f.minute <= 59 && f.second <= 59;
}

std::string format_local(int year, int month, int day, int hour, int minute) {
  // Hours 0 and 12 both show as 12: 00:05 on 31 January 2026 gives "31-01-2026 12:05 AM", and
  // 13:05 gives "01:05 PM".
  const int hour12 = hour % 12 == 0 ? 12 : hour % 12;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d-%02d-%04d %02d:%02d %s", day, month, year, hour12, minute,
                hour < 12 ? "AM" : "PM");
  return buf;
}

}  // namespace

// ---------------------------------------------------------------------------------------------- window

JobInbox::JobInbox(tk::App& app_, JobInboxArgs args)
    : app(app_),
      parent(std::move(args.parent)),
      client_factory(std::move(args.client_factory)),
      local_store(args.local_store),
      open_job_callback(std::move(args.open_job_callback)),
      rerun_job_callback(std::move(args.rerun_job_callback)),
      find_local_record(std::move(args.find_local_record)),
      default_download_directory(std::move(args.default_download_directory)) {}

// Shows the existing window when it is still there, with its cards, or builds a new one. A window
// closed by the user was only withdrawn, so the first path is the one taken on reopening.
void JobInbox::open() {
  if (window) {
    try {
      if (tk::winfo_exists(app, window->path())) {
        // Must come before refresh, which returns at once while the inbox counts as closed.
        _closed = false;
        _show_over_parent();
        refresh(false);
        return;
      }
    } catch (const std::exception&) {}
    // The old window is gone: a new one starts with no cards.
    window.reset();
    // These handles belong to the lost window. Keeping them would make the next sync update
    // widgets that no longer exist, and an old _row_order could make it skip the packing.
    scroll.reset();
    status_label.reset();
    _rows.clear();
    _row_order.clear();
    _empty_label.reset();
    _refresh_after_id.reset();
  }
  _closed = false;
  build_window_();
  // Lets Tk work out the layout of the new widgets before the window is sized, placed and shown.
  window->update_idletasks();
  _show_over_parent();
  refresh(true);
}

void JobInbox::build_window_() {
  window = tk::Toplevel::create(app, parent, {{"-background", WINDOW_BG}});
  // Hidden while it is being built; _show_over_parent brings it up once size and place are set.
  window->withdraw();
  window->title("Movra \u2014 Zudi Doda Jobs");
  window->geometry("1040x680");
  window->minsize(760, 460);
  // The close button hides the window instead of destroying it, which is what lets open reuse the
  // cards.
  window->protocol("WM_DELETE_WINDOW", [this] { _on_close(); });
  // Both calls are hints to the window manager; where one is refused, the window works without it.
  try {
    window->transient(parent);
    window->attributes("-type", "utility");
  } catch (const std::exception&) {}

  tk::FrameOptions header_options;
  header_options.fg_color = PANEL_BG;
  header_options.corner_radius = 0;
  header_options.width = 1;
  header_options.height = 1;
  tk::RoundedFrame header(app, window->path(), header_options);
  header.pack({{"-fill", "x"}});

  tk::LabelOptions title_options;
  title_options.text = "ZUDI DODA JOBS";
  title_options.font = tk::Font{"Roboto Medium", 20};
  title_options.text_color = HEADER_TEXT;
  tk::ThemedLabel title(app, header.path(), title_options);
  title.pack({{"-side", "left"}, {"-padx", 18}, {"-pady", 16}});

  tk::ButtonOptions refresh_options;
  refresh_options.text = "Refresh";
  refresh_options.width = 92;
  refresh_options.fg_color = REFRESH_BUTTON;
  refresh_options.hover_color = REFRESH_HOVER;
  refresh_options.command = [this] { refresh(true); };
  tk::RoundedButton refresh_button(app, header.path(), refresh_options);
  refresh_button.pack({{"-side", "right"}, {"-padx", 16}, {"-pady", 12}});

  tk::LabelOptions status_options;
  status_options.text = "Loading your server jobs...";
  status_options.anchor = "w";
  status_options.fg_color = WINDOW_BG;
  status_options.text_color = STATUS_TEXT;
  // Status line and card area are kept as members because later refreshes write to them; the
  // header widgets are not touched again.
  status_label = tk::ThemedLabel(app, window->path(), status_options);
  status_label->pack({{"-fill", "x"}, {"-padx", 18}, {"-pady", std::vector<std::string>{"10", "4"}}});

  tk::ScrollableFrameOptions scroll_options;
  scroll_options.fg_color = WINDOW_BG;
  scroll_options.corner_radius = 0;
  scroll = tk::ScrollableFrame(app, window->path(), scroll_options);
  scroll->pack({{"-fill", "both"}, {"-expand", 1}, {"-padx", 12}, {"-pady", std::vector<std::string>{"0", "12"}}});
}

void JobInbox::_show_over_parent() {
  if (!window) return;
  const std::string path = window->path();
  try {
    tk::Widget owner(app, parent);
    owner.update_idletasks();
    window->update_idletasks();
    const int px = owner.winfo_rootx();
    const int py = owner.winfo_rooty();
    const int pw = std::max(1, owner.winfo_width());
    const int ph = std::max(1, owner.winfo_height());
    // The inbox is 60 pixels smaller than its owner, but never narrower than 760 or wider than
    // 1040: an owner of 700 gives 760, one of 1000 gives 940, one of 1600 gives 1040.
    const int width = std::min(1040, std::max(760, pw - 60));
    const int height = std::min(680, std::max(460, ph - 60));
    auto floor_div2 = [](int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); };
    // Centred over the owner: at an owner width of 1200 the inbox takes 1040 and starts 80 pixels
    // in. When the inbox is the wider one, the offset is 0 and the left edges line up.
    const int x = px + std::max(0, floor_div2(pw - width));
    const int y = py + std::max(0, floor_div2(ph - height));
    window->geometry(std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" +
                     std::to_string(y));
    window->deiconify();
    // With a second window named, Tk's raise puts the inbox just above that window.
    app.call({"raise", path, parent});
    window->focus_force();
  } catch (const std::exception&) {
    // Without the owner's measurements the window is still shown, with whatever size and place it
    // has.
    try {
      window->deiconify();
      app.call({"raise", path});
      window->focus_force();
    } catch (const std::exception&) {}
    return;
  }
  try {
    // A short time as topmost brings the window in front of other programs; the timer then takes
    // the setting back, so it does not go on covering them.
    window->attributes("-topmost", 1);
    // The inbox may be gone when the timer fires: the app and the window's path are all it keeps.
    app.after(TOPMOST_MS, [&a = app, path] {
      try {
        if (tk::winfo_exists(a, path)) tk::Toplevel(a, path).attributes("-topmost", 0);
      } catch (const std::exception&) {}
    });
  } catch (const std::exception&) {}
}

// Starts one fetch. `manual` only decides whether the status line announces it; timed refreshes
// stay quiet, so the line does not flicker on every cycle.
void JobInbox::refresh(bool manual) {
  if (_refreshing || _closed || !window) return;
  // Set before the thread starts and cleared when its result is applied, so a click during a fetch
  // does not start a second one.
  _refreshing = true;
  if (manual && status_label) {
    status_label->configure("text", "Checking server jobs...");
    status_label->configure("text_color", STATUS_TEXT);
  }
  // The thread touches no widget: it collects plain values and leaves everything visible to
  // _apply_jobs.
  std::thread([this] {
    std::vector<ordered_json> jobs;
    std::optional<std::string> error;
    try {
      // Each fetch makes its own client, so none is shared with a cancel or download running at
      // the same time.
      std::unique_ptr<NestJobClient> client = client_factory();
      const ordered_json list = client->list_jobs(std::nullopt, LIST_LIMIT);
      for (const ordered_json& job : list) jobs.push_back(job);
    } catch (const std::exception& e) {
      jobs.clear();
      error = e.what();
    } catch (...) {
      // There is no text to show, but the error must still be set: _apply_jobs tests whether it is
      // present, not what it says.
      jobs.clear();
      error = std::string();
    }
    // When the app does not take the call, _apply_jobs will not run, and the flag has to be
    // cleared here or no later refresh would start.
    if (!app.post([this, jobs = std::move(jobs), error] { _apply_jobs(jobs, error); })) _refreshing = false;
  }).detach();
}

void JobInbox::_apply_jobs(const std::vector<ordered_json>& jobs, const std::optional<std::string>& error) {
  // Cleared before the early return, so an inbox closed during the fetch can refresh again once it
  // is reopened.
  _refreshing = false;
  // A list that arrives after closing is dropped and arms no timer. If the inbox was reopened
  // meanwhile, this same result fills it and restarts the cycle.
  if (_closed || !window || !scroll) return;
  if (error) {
    if (status_label) {
      status_label->configure("text", "Could not load jobs: " + *error);
      status_label->configure("text_color", ERROR_TEXT);
    }
    // A failure leaves the cards as they were and tries again after the usual interval, so the
    // list recovers by itself.
    _schedule_refresh();
    return;
  }
  _jobs = jobs;
  if (status_label) {
    const std::string wanted =
        std::to_string(_jobs.size()) + " most recent job(s) \u2014 server status updates automatically";
    // After an error, a manual refresh or a finished action the line holds another text, so this
    // branch restores both wording and colour; an unchanged count causes no redraw.
    if (status_label->cget("text") != wanted) {
      status_label->configure("text", wanted);
      status_label->configure("text_color", STATUS_TEXT);
    }
  }
  try {
    _sync_job_rows(_jobs);
  } catch (const std::exception& e) {
    // The cycle goes on whatever one list did to the cards.
    app.report_exception(e.what());
  }
  _schedule_refresh();
}

void JobInbox::_schedule_refresh() {
  if (!window || _closed) return;
  try {
    // At most one timer is pending: a manual refresh that ends between two timed ones replaces the
    // waiting timer instead of adding a second cycle.
    if (_refresh_after_id) app.after_cancel(*_refresh_after_id);
    _refresh_after_id.reset();
    _refresh_after_id = app.after(REFRESH_INTERVAL_MS, [this] {
      // A timer that has fired is spent, so its id must not be left for a later cancel.
      _refresh_after_id.reset();
      refresh(false);
    });
  } catch (const std::exception&) {
    // The cycle stands still without a timer until a manual refresh or a reopening starts it
    // again.
    _refresh_after_id.reset();
  }
}

void JobInbox::_on_close() {
  // Set first, so a fetch still on its way is dropped in _apply_jobs and cannot arm a new timer.
  _closed = true;
  if (window && _refresh_after_id) {
    try {
      app.after_cancel(*_refresh_after_id);
    } catch (const std::exception&) {}
  }
  _refresh_after_id.reset();
  if (window) {
    try {
      window->withdraw();
    } catch (const std::exception&) {}
  }
}

// ---------------------------------------------------------------------------------------------- cards

void JobInbox::_sync_job_rows(const std::vector<ordered_json>& jobs) {
  // Matches cards to the list in steps: drop cards of jobs no longer listed, show or remove the
  // empty notice, create and update the rest, and repack them if the order changed.
  if (!scroll) return;
  std::vector<std::string> order;
  for (const ordered_json& job : jobs) {
    const std::string id = text_member(job, "job_id");
    // A record without an id gets no card, since the id is the key of everything below.
    if (!id.empty()) order.push_back(id);
  }
  const std::set<std::string> listed(order.begin(), order.end());
  for (auto it = _rows.begin(); it != _rows.end();) {
    if (listed.count(it->first)) {
      ++it;
      continue;
    }
    // A card whose widget cannot be destroyed is still removed from the table.
    try {
      it->second->card.destroy();
    } catch (const std::exception&) {}
    // erase returns the next entry, which keeps the loop valid while entries go.
    it = _rows.erase(it);
  }
  if (order.empty()) {
    // Only made when it is missing, so repeated empty lists do not stack up notices.
    if (!_empty_label || !_empty_label->exists()) {
      tk::LabelOptions o;
      o.text = "No Zudi Doda jobs yet.";
      o.font = tk::Font{"Roboto", 16};
      o.text_color = EMPTY_TEXT;
      _empty_label = tk::ThemedLabel(app, scroll->interior(), o);
      _empty_label->pack({{"-pady", 60}});
    }
    // The next list with jobs then differs from the stored order and packs its cards afresh.
    _row_order.clear();
    return;
  }
  if (_empty_label) {
    try {
      _empty_label->destroy();
    } catch (const std::exception&) {}
    _empty_label.reset();
  }
  // If an id occurs twice, the last record wins and both turns of the loop below show it on the
  // same card.
  std::map<std::string, ordered_json> by_id;
  for (const ordered_json& job : jobs) {
    const std::string id = text_member(job, "job_id");
    if (!id.empty()) by_id[id] = job;
  }
  for (const std::string& id : order) {
    std::shared_ptr<JobRow>& row = _rows[id];
    // The new card is stored in _rows through the reference before it is updated; _update_job_row
    // looks it up there to give its buttons an owner.
    if (!row) row = _create_job_row(by_id[id]);
    try {
      _update_job_row(*row, by_id[id]);
    } catch (const std::exception& e) {
      // One record that cannot be shown keeps its card as it was; the others go on updating.
      app.report_exception("Job " + id + ": " + e.what());
    }
  }
  // Packing puts a card at the end, so forgetting and packing all in turn yields the list's order.
  // With cards A and B, a new job C listed first is created last, as A, B, C; this loop makes it
  // C, A, B. An unchanged order costs no layout work.
  if (order != _row_order) {
    for (const std::string& id : order) {
      const tk::RoundedFrame& card = _rows[id]->card;
      card.pack_forget();
      card.pack({{"-fill", "x"}, {"-padx", 4}, {"-pady", 6}});
    }
  }
  _row_order = order;
}

// Builds the frame and the empty labels only. Texts, colours and buttons come from
// _update_job_row, which the sync calls right after, so both new and old cards are filled in one
// place.
std::shared_ptr<JobInbox::JobRow> JobInbox::_create_job_row(const ordered_json& job) {
  auto row = std::make_shared<JobRow>();
  tk::FrameOptions card_options;
  card_options.fg_color = PANEL_BG;
  card_options.corner_radius = 10;
  card_options.border_width = 1;
  card_options.border_color = CARD_BORDER;
  card_options.width = 1;
  card_options.height = 1;
  row->card = tk::RoundedFrame(app, scroll->interior(), card_options);
  row->card.pack({{"-fill", "x"}, {"-padx", 4}, {"-pady", 6}});

  tk::FrameOptions plain;
  plain.fg_color = "transparent";
  plain.corner_radius = 0;
  plain.width = 1;
  plain.height = 1;
  tk::RoundedFrame left(app, row->card.path(), plain);
  left.pack({{"-side", "left"}, {"-fill", "both"}, {"-expand", 1}, {"-padx", 14}, {"-pady", 12}});

  // The three text lines differ only in font and colour.
  auto label = [&](const char* family, int size, const char* colour) {
    tk::LabelOptions o;
    o.anchor = "w";
    o.font = tk::Font{family, size};
    o.text_color = colour;
    return tk::ThemedLabel(app, left.path(), o);
  };
  row->title = label("Roboto Medium", 16, TITLE_TEXT);
  row->title.pack({{"-fill", "x"}});
  row->meta = label("Consolas", 11, META_TEXT);
  row->meta.pack({{"-fill", "x"}, {"-pady", std::vector<std::string>{"4", "0"}}});
  row->message = label("Roboto", 11, MESSAGE_TEXT);
  row->message.pack({{"-fill", "x"}, {"-pady", std::vector<std::string>{"3", "0"}}});

  // The button area stays empty here; its content depends on the status and is exchanged as that
  // changes.
  row->actions = tk::RoundedFrame(app, row->card.path(), plain);
  row->actions.pack({{"-side", "right"}, {"-padx", 12}, {"-pady", 12}});
  row->job = job;
  return row;
}

// Brings a card up to date with a record: first the texts, then the stored record and labels, and
// last the buttons, if the status now calls for another set.
void JobInbox::_update_job_row(JobRow& row, const ordered_json& job) {
  // Every text is worked out before a widget changes, so a record that cannot be shown changes nothing.
  const std::string status = status_of(job);
  const ordered_json progress = map_member(job, "progress");
  const ordered_json timestamps = map_member(job, "timestamps");
  double percent = 0.0;
  // An absent, null or zero percentage shows as 0; one that is set but cannot be read as a number
  // rejects the whole record.
  if (common::json_truthy(member(progress, "percent"))) {
    const std::optional<double> p = common::json_real(member(progress, "percent"));
    if (!p) throw std::invalid_argument("Job progress percent is not a number.");
    percent = *p;
  }
  const auto [placed, expected] = _resolved_part_counts(job);
  const std::string created = _friendly_time(member(timestamps, "created_at_utc"));
  const std::string title = _status_title(status, percent, job);
  const std::string meta = text_member(job, "job_id") + "   \u2022   " + created + "   \u2022   " +
                           std::to_string(placed) + "/" + std::to_string(expected) + " parts";

  const std::string advisory_message = strip(text_member(map_member(job, "queue_advisory"), "message"));
  std::string message;
  // A queued job shows the server's queue advice first. Otherwise the progress message is used,
  // and without one the phase in words, such as "hole_check" as "Hole Check".
  if (shown_queued(common::job_status_of(status)) && !advisory_message.empty())
    message = advisory_message;
  else if (!text_member(progress, "message").empty())
    message = text_member(progress, "message");
  else
    message = capitalised_words(text_member(job, "phase"));
  const std::string colour = _status_colour(status, job);
  const std::vector<std::string> signature = _action_signature(status);

  // From here on the card changes. Buttons that are kept act on this record from now on.
  row.job = job;
  _configure_if_changed(row.title, title, {{"text_color", colour}});
  _configure_if_changed(row.meta, meta);
  _configure_if_changed(row.message, message);
  // Buttons are rebuilt only when the set changes; otherwise every cycle would destroy them,
  // perhaps in the middle of a click.
  if (!row.action_signature || *row.action_signature != signature) {
    for (const std::string& child : row.actions.winfo_children()) {
      // The frame's own drawing canvas stays.
      if (tk::Widget(app, child).winfo_class() == "Canvas" && tk::Widget(app, child).manager() == "place") continue;
      app.call({"destroy", child});
    }
    row.buttons.clear();
    // The commands need a shared owner to watch, but only a reference is at hand, so the owner is
    // searched for in _rows. A card that is not in the table gets no buttons.
    std::shared_ptr<JobRow> shared;
    for (auto& [id, r] : _rows)
      if (r.get() == &row) shared = r;
    if (shared) _build_actions(row.actions, shared, status);
    // Stored last: if building the buttons throws, the signature still differs at the next update
    // and they are built again.
    row.action_signature = signature;
  }
}

// Reads each option first and writes only those that differ, so a cycle without news redraws
// nothing. An option that cannot be read counts as changed.
void JobInbox::_configure_if_changed(const tk::ThemedLabel& widget, const std::string& text,
                                     const std::vector<std::pair<std::string, std::string>>& options) {
  std::vector<std::pair<std::string, std::string>> changes;
  try {
    if (widget.cget("text") != text) changes.emplace_back("text", text);
  } catch (const std::exception&) {
    changes.emplace_back("text", text);
  }
  for (const auto& [name, value] : options) {
    try {
      if (widget.cget(name) != value) changes.emplace_back(name, value);
    } catch (const std::exception&) {
      changes.emplace_back(name, value);
    }
  }
  for (const auto& [name, value] : changes) widget.configure(name, value);
}

// Names the button set of a status, for comparison only. Its cases must match those of
// _build_actions, in the same order, or a card would keep the wrong buttons. Moving from created
// to queued gives the same set and keeps the buttons.
std::vector<std::string> JobInbox::_action_signature(const std::string& status) {
  const JobStatus s = common::job_status_of(status);
  if (s == JobStatus::completed) return {"open_result", "download"};
  if (s == JobStatus::needs_hole_review) return {"review"};
  if (shown_running(s)) return {"open_progress", "cancel"};
  if (shown_queued(s)) return {"cancel"};
  if (s == JobStatus::failed) return {"error", "retry"};
  if (s == JobStatus::cancelled) return {"run_again"};
  return {};
}

std::string JobInbox::_status_title(const std::string& status, double percent, const ordered_json& job) {
  const JobStatus s = common::job_status_of(status);
  if (s == JobStatus::completed) return "Completed";
  if (s == JobStatus::needs_hole_review) return "Needs Hole Review";
  if (shown_running(s)) return "Running \u2014 " + common::format_fixed(percent, 1) + "%";
  if (shown_queued(s)) {
    const ordered_json advisory = map_member(job, "queue_advisory");
    const std::string reason = reason_of(advisory);
    if (reason == "recharge_required") {
      const ordered_json& tokens = member(advisory, "nesting_tokens");
      const ordered_json& minimum = member(advisory, "minimum_recharge_rupees");
      // The figures are shown only when both are whole numbers; otherwise the plain wording below
      // is used.
      if (is_integer(tokens) && is_integer(minimum))
        return "Recharge Required \u2014 " + common::json_text(tokens) + " tokens \u2022 minimum \u20b9" +
               common::json_text(minimum);
      return "Recharge Required \u2014 job safely queued";
    }
    if (reason == "same_customer_active") return "Queued \u2014 waiting for your current job";
    // For any other reason the server's own title is taken, and a general one if it is blank.
    const std::string title = strip(text_member(advisory, "title"));
    return title.empty() ? "Queued \u2014 waiting for worker" : title;
  }
  if (s == JobStatus::failed) return "Failed";
  if (s == JobStatus::cancelled) return "Cancelled";
  // A status outside the cases above is shown in words: "ON_HOLD" becomes "On Hold".
  return capitalised_words(status);
}

// Follows the order of cases in _status_title. Queued jobs are split by reason: one that needs a
// recharge looks like a failure, one behind the customer's own job looks like a pending review.
std::string JobInbox::_status_colour(const std::string& status, const ordered_json& job) {
  const JobStatus s = common::job_status_of(status);
  if (s == JobStatus::completed) return "#65e59a";
  if (s == JobStatus::needs_hole_review) return "#ffb85c";
  if (shown_running(s)) return "#70c8ff";
  if (shown_queued(s)) {
    const std::string reason = reason_of(map_member(job, "queue_advisory"));
    if (reason == "recharge_required") return "#ff7777";
    if (reason == "same_customer_active") return "#ffb85c";
    return "#e8c765";
  }
  if (s == JobStatus::failed || s == JobStatus::cancelled) return "#ff7777";
  return TITLE_TEXT;
}

// Turns a timestamp into the computer's local time. Text that cannot be read as a date is shown
// unchanged, so the card still tells what the server sent.
std::string JobInbox::_friendly_time(const ordered_json& value) {
  const std::string raw = common::json_truthy(value) ? strip(common::json_text(value)) : std::string();
  if (raw.empty()) return "time unavailable";
  std::string text = raw;
  // parse_iso knows offsets but no Z, so "08:05:09Z" becomes "08:05:09+00:00". The search goes on
  // 6 characters later, behind the inserted text.
  for (size_t at = text.find('Z'); at != std::string::npos; at = text.find('Z', at + 6)) text.replace(at, 1, "+00:00");
  LocalFields f{};
  std::optional<int> offset;
  if (!parse_iso(text, f, offset)) return raw;
  // Without an offset there is nothing to convert from, so the time is shown as written.
  if (!offset) return format_local(f.year, f.month, f.day, f.hour, f.minute);
  struct tm utc {};
  // struct tm counts years from 1900 and months from 0.
  utc.tm_year = f.year - 1900;
  utc.tm_mon = f.month - 1;
  utc.tm_mday = f.day;
  utc.tm_hour = f.hour;
  utc.tm_min = f.minute;
  utc.tm_sec = f.second;
  // timegm reads the fields as UTC, whatever the local zone; taking off the offset gives the true
  // moment: 08:05 at +05:30 is 02:35 UTC.
  const time_t moment = ::timegm(&utc) - *offset;
  struct tm local {};
  if (!::localtime_r(&moment, &local)) return raw;
  return format_local(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
}

// Combines the job's stored counts with the live snapshot of a running attempt. With 4 of 10
// stored and a snapshot of 6 placed and 5 unplaced from the same attempt, the result is 6 of 11;
// if the snapshot belongs to another attempt, it stays 4 of 10.
std::pair<long long, long long> _resolved_part_counts(const ordered_json& job) {
  const ordered_json counts = map_member(job, "counts");
  long long expected = base_count(counts, "expected_part_count");
  long long placed = base_count(counts, "placed_part_count");

  const ordered_json live = map_member(job, "live_snapshot");
  const ordered_json attempt = map_member(job, "attempt");
  // -1 stands for a live count that is not known, and 0 for an unknown attempt number.
  long long live_placed = -1, live_unplaced = -1, live_attempt = 0, current_attempt = 0;
  bool readable = true;
  auto convert = [&](const ordered_json& object, const char* key, long long when_absent, long long& out) {
    if (!has(object, key)) {
      out = when_absent;
      return;
    }
    const ordered_json& v = member(object, key);
    // Null means 0 and not "absent": a placed_count of null is a known count of zero.
    if (v.is_null()) {
      out = 0;
      return;
    }
    if (std::optional<long long> n = common::json_whole_number(v))
      out = *n;
    else
      readable = false;
  };
  convert(live, "placed_count", -1, live_placed);
  convert(live, "unplaced_count", -1, live_unplaced);
  convert(live, "attempt_number", 0, live_attempt);
  // execution_number takes precedence whenever it is present, even as null.
  convert(attempt, has(attempt, "execution_number") ? "execution_number" : "number", 0, current_attempt);
  // One unreadable value discards all four, so parts of a broken snapshot never mix with good
  // ones. Unlike a bad base count, this does not reject the record.
  if (!readable) {
    live_placed = -1;
    live_unplaced = -1;
    live_attempt = 0;
    current_attempt = 0;
  }
  const bool both_known = live_attempt > 0 && current_attempt > 0;
  if (live_placed >= 0) {
    if (both_known) {
      // Within the same attempt the snapshot replaces the stored count even when it is lower: 9
      // stored and 3 live gives 3.
      if (live_attempt == current_attempt) placed = live_placed;
    } else {
      // When an attempt number is missing, it is unclear which figure is newer, so the higher one
      // is shown.
      placed = std::max(placed, live_placed);
    }
  }
  // The live total can raise the expected count but not lower it, and a snapshot known to be from
  // another attempt is left out.
  if (live_placed >= 0 && live_unplaced >= 0 && !(both_known && live_attempt != current_attempt))
    expected = std::max(expected, live_placed + live_unplaced);
  return {placed, expected};
}

// ---------------------------------------------------------------------------------------------- actions

void JobInbox::_build_actions(const tk::RoundedFrame& actions, const std::shared_ptr<JobRow>& row,
                              const std::string& status) {
  // The card holds its buttons and they hold these commands; a shared pointer here could keep the
  // card alive through itself. Once the card is gone, a late command does nothing.
  std::weak_ptr<JobRow> weak = row;
  // Each command reads the card's record at the click, so kept buttons act on the newest one.
  auto with_job = [weak](std::function<void(const ordered_json&)> fn) {
    return [weak, fn] {
      if (auto r = weak.lock()) {
        // A copy, so a refresh that replaces the card's record while the command runs cannot
        // change it underneath.
        const ordered_json job = r->job;
        fn(job);
      }
    };
  };
  auto with_id = [&](std::function<void(const std::string&)> fn) {
    return with_job([fn](const ordered_json& job) { fn(text_member(job, "job_id")); });
  };
  auto open = with_job([this](const ordered_json& job) { _open_job(job); });
  auto rerun = with_job([this](const ordered_json& job) { _rerun_job(job); });
  auto cancel = with_id([this](const std::string& id) { _cancel(id); });
  struct Spec {
    const char* text;
    tk::Callback command;
    const char* colour;
  };
  std::vector<Spec> buttons;
  const JobStatus s = common::job_status_of(status);
  // The same cases in the same order as _action_signature; a change to one needs the other changed
  // too.
  if (s == JobStatus::completed) {
    buttons = {{"Open Result", open, BLUE_BUTTON},
               {"Download Files", with_id([this](const std::string& id) { _download(id); }), "#2b7d55"}};
  } else if (s == JobStatus::needs_hole_review) {
    buttons = {{"Review Now", open, "#8a6222"}};
  } else if (shown_running(s)) {
    buttons = {{"Open Progress", open, BLUE_BUTTON}, {"Cancel", cancel, "#8d2d3c"}};
  } else if (shown_queued(s)) {
    buttons = {{"Cancel", cancel, "#8d2d3c"}};
  } else if (s == JobStatus::failed) {
    buttons = {{"View Error", with_job([this](const ordered_json& job) { _view_error(job); }), "#6f4b55"},
               {"Retry", rerun, BLUE_BUTTON}};
  } else if (s == JobStatus::cancelled) {
    buttons = {{"Run Again", rerun, BLUE_BUTTON}};
  }
  row->buttons.clear();
  for (const Spec& b : buttons) row->buttons.push_back(_button(app, actions.path(), b.text, b.command, b.colour));
}

tk::RoundedButton JobInbox::_button(tk::App& app, const std::string& parent, const std::string& text,
                                    tk::Callback command, const std::string& colour) {
  tk::ButtonOptions o;
  o.text = text;
  o.width = 116;
  o.height = 34;
  o.fg_color = colour;
  // Only the blue buttons have a hover colour of their own; the others keep theirs under the
  // pointer.
  o.hover_color = colour == BLUE_BUTTON ? std::string(BLUE_HOVER) : colour;
  o.command = std::move(command);
  tk::RoundedButton button(app, parent, o);
  button.pack({{"-side", "left"}, {"-padx", 4}});
  return button;
}

void JobInbox::_open_job(const ordered_json& job) {
  const std::string id = text_member(job, "job_id");
  // The local record may be missing; the callback then gets an empty optional next to the server's
  // record.
  const std::optional<ordered_json> local = find_local_record(id, job);
  open_job_callback(job, local);
}

// Serves both Retry on a failed job and Run Again on a cancelled one, with the same pair of
// records as _open_job.
void JobInbox::_rerun_job(const ordered_json& job) {
  const std::string id = text_member(job, "job_id");
  const std::optional<ordered_json> local = find_local_record(id, job);
  rerun_job_callback(job, local);
}

void JobInbox::_cancel(const std::string& job_id) {
  tk::MessageBoxOptions question;
  question.title = "Cancel Zudi Doda Job";
  question.message = "Cancel this server job safely?\n\n" + job_id;
  question.icon = "question";
  question.type = "yesno";
  question.parent = window ? window->path() : parent;
  // Any answer other than yes leaves the job alone and starts no thread.
  if (tk::message_box(app, question) != "yes") return;
  std::thread([this, job_id] {
    std::optional<std::string> error;
    try {
      std::unique_ptr<NestJobClient> client = client_factory();
      client->cancel_job(job_id, "Cancelled from Movra Job Inbox");
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      // An empty text still marks the failure, since _finish_action only asks whether an error is
      // present.
      error = std::string();
    }
    // Success means only that the request went through; the card changes when a later list carries
    // the new status.
    app.post([this, error] { _finish_action("Cancellation requested", error); });
  }).detach();
}

void JobInbox::_finish_action(const std::string& success, const std::optional<std::string>& error) {
  if (error) {
    tk::message_box(app, {"Zudi Doda Job", *error, "", "error", "ok", "", window ? window->path() : parent});
  } else if (status_label) {
    status_label->configure("text", success);
    status_label->configure("text_color", SUCCESS_TEXT);
  }
  // A quiet refresh, so the success text stays until the new list arrives instead of being
  // overwritten at once. It also runs after an error, as the job may have moved on.
  refresh(false);
}

void JobInbox::_download(const std::string& job_id) {
  const std::string folder = default_download_directory();
  tk::FileDialogOptions o;
  o.title = "Save nesting result ZIP";
  std::error_code ec;
  // With the error code, a folder that cannot be checked counts as missing instead of throwing,
  // and the dialog opens without a start folder.
  if (!folder.empty() && fs::is_directory(folder, ec)) o.initialdir = folder;
  o.initialfile = job_id + "-nesting-results.zip";
  o.defaultextension = ".zip";
  o.filetypes = {{"ZIP files", {"*.zip"}}};
  o.parent = window ? window->path() : parent;
  const std::optional<std::string> chosen = tk::get_save_file(app, o);
  // No choice or an empty one means the user gave up, and nothing is downloaded.
  if (!chosen || chosen->empty()) return;
  const fs::path destination = detail::resolve(*chosen);
  // Only a passing note: a timed refresh during a long download replaces it with the job count,
  // which is why the outcome gets a dialog of its own.
  if (status_label) status_label->configure("text", "Downloading verified files for " + job_id + "...");
  std::thread([this, job_id, destination] {
    std::string message;
    std::optional<std::string> error;
    try {
      std::unique_ptr<NestJobClient> client = client_factory();
      // The client takes folder and file name apart, so the chosen path is split here.
      const DownloadedNestResult result =
          client->download_result(job_id, destination.parent_path(), destination.filename().string());
      // Names the path the client reports for the bundle, not the one chosen in the dialog.
      message = "Downloaded:\n" + result.bundle.path.string();
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = std::string();
    }
    app.post([this, message, error] { _finish_download(message, error); });
  }).detach();
}

void JobInbox::_finish_download(const std::string& message, const std::optional<std::string>& error) {
  const std::string owner = window ? window->path() : parent;
  if (error)
    tk::message_box(app, {"Download Files", *error, "", "error", "ok", "", owner});
  else
    tk::message_box(app, {"Download Files", message, "", "info", "ok", "", owner});
  refresh(false);
}

std::string JobInbox::_error_text(const ordered_json& job) {
  const ordered_json error = map_member(job, "error");
  // Empty or null members count as missing here, so the general wording replaces a blank message
  // or type.
  auto present = [](const ordered_json& object, const char* key) {
    return has(object, key) && common::json_truthy(member(object, key));
  };
  const std::string message = present(error, "message") ? common::json_text(member(error, "message"))
                                                        : "No detailed server error was provided.";
  const std::string type =
      present(error, "error_type") ? common::json_text(member(error, "error_type")) : "Zudi Doda job failure";
  // The error's own phase comes before the job's; with neither, the line ends after "Phase: ".
  std::string phase;
  if (present(error, "phase"))
    phase = common::json_text(member(error, "phase"));
  else if (present(job, "phase"))
    phase = common::json_text(member(job, "phase"));
  return type + "\n\n" + message + "\n\nPhase: " + phase + "\nJob: " + text_member(job, "job_id");
}

// Works from the record the card held at the click and asks the server nothing.
void JobInbox::_view_error(const ordered_json& job) {
  tk::message_box(app,
                  {"Zudi Doda Job Error", _error_text(job), "", "error", "ok", "", window ? window->path() : parent});
}

}  // namespace movra::jobs
