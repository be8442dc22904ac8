#include "client/queue/queue_refresh.hpp"

#include <filesystem>
#include <iostream>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "client/window/client_ui.hpp"
#include "client/window/dimension_entries.hpp"
#include "client/filestate/file_view_state.hpp"
#include "client/account/material_preset_display.hpp"
#include "client/queue/queue_image_decode.hpp"
#include "client/queue/queue_price.hpp"
#include "client/queue/queue_state.hpp"
#include "client/window/client_palette.hpp"
#include "common/numtext.hpp"
#include "lightburn/lightburn_clipboard_bridge.hpp"
#include "tk/theme.hpp"

namespace fs = std::filesystem;

namespace movra::client {

namespace {

bool switch_on(const tk::Variable& v) {
  if (v.name().empty()) return true;
  try {
    return v.get_bool();
  } catch (const std::exception&) {
    return true;
  }
}

void set_entry(tk::ThemedEntry& e, const std::string& text) {
  if (!e.valid()) return;
  e.delete_text(0, "end");
  if (!text.empty()) e.insert(0, text);
}

// The counter's text in the size the toolbar gave it, or the largest smaller size in which it fits the
// label's placed width ("20000 FILES" in a narrow toolbar), never cut.
int g_count_font_size = 0;  // the size the toolbar's layout last gave the label

// The size of a font text such as "Inconsolata -8" (pixels), 0 when it names none.
int font_text_size(const std::string& font) {
  const std::size_t blank = font.find_last_of(' ');
  try {
    return blank == std::string::npos ? 0 : std::abs(std::stoi(font.substr(blank + 1)));
  } catch (const std::exception&) {
    return 0;
  }
}

void fit_file_count(ClientUI& ui) {
  tk::ThemedLabel& label = ui.widgets().lbl_file_count;
  if (!label.valid()) return;
  tk::App& app = ui.app();
  const int width = label.winfo_width();
  if (width <= 1 || g_count_font_size <= 5) return;
  const std::string text = label.cget("text"), current = label.cget("font");
  auto measure = [&](const std::string& font) { return std::stoi(app.call({"font", "measure", font, text})); };
  // What the label draws around its text (padding, border), as it asks for it now.
  const int around = std::max(0, label.winfo_reqwidth() - measure(current));
  int size = g_count_font_size;
  while (size > 5 && measure(tk::font_arg(app, tk::Font{"Consolas", size}).str()) + around > width) --size;
  if (font_text_size(current) != size) label.set_font(tk::Font{"Consolas", size});
}

void show_file_count(ClientUI& ui, std::size_t count) {
  tk::ThemedLabel& label = ui.widgets().lbl_file_count;
  if (!label.valid()) return;
  static std::string bound;
  if (bound != label.path()) {
    bound = label.path();
    ClientUI* u = &ui;
    // Placed anew by the toolbar's layout, in its size: the counter fits from that size down.
    ui.app().bind(
        label.path(), "<Configure>",
        [u, path = label.path()](const tk::Event& e) {
          if (e.widget != path) return;
          try {
            g_count_font_size = font_text_size(u->widgets().lbl_file_count.cget("font"));
            fit_file_count(*u);
          } catch (const std::exception&) {}
        },
        true);
  }
  label.configure("text", std::to_string(count) + " FILES");
  try {
    fit_file_count(ui);
  } catch (const std::exception&) {
    // The text is set; only its size stays as it was.
  }
}

}  // namespace

bool hydrate_row_lightburn_state(const std::string& path, const FileViewStatePtr& state) {
  lightburn::LightBurnStateFields lb;
  state->read([&](const FileViewFields& f) {
    if (f.vec_data) lb.vec_data = lightburn::ordered_json::parse(f.vec_data->dump());
    lb.direct_vector = f.direct_vector;
    if (f.source_preview_path) lb.source_preview_path = fs::path(*f.source_preview_path);
    lb.target_w = f.target_w;
    lb.target_h = f.target_h;
  });
  try {
    if (!lightburn::hydrate_lightburn_state(path, lb)) return false;
    state->update([&](FileViewFields& f) {
      if (lb.vec_data) f.vec_data = std::make_shared<const nlohmann::json>(nlohmann::json::parse(lb.vec_data->dump()));
      f.direct_vector = lb.direct_vector;
      f.source_preview_path =
          lb.source_preview_path ? std::optional<std::string>(lb.source_preview_path->string()) : std::nullopt;
      if (lb.target_w) f.target_w = *lb.target_w;
      f.target_h = lb.target_h;
    });
    return true;
  } catch (const std::exception& e) {
    std::cout << "LightBurn state warning: " << e.what() << std::endl;
    return false;
  }
}

namespace {

// A direct vector's preview picture, hydrating the record from its meta side file first.
std::optional<std::string> direct_vector_image(const std::string& path, FileViewStatePtr state) {
  hydrate_row_lightburn_state(path, state);
  std::string preview;
  state->read([&](const FileViewFields& f) {
    if (f.source_preview_path && !f.source_preview_path->empty()) preview = *f.source_preview_path;
  });
  if (preview.empty()) {
    auto p = lightburn::preview_path_for_svg(path);
    if (p) preview = p->string();
  }
  std::error_code ec;
  if (!preview.empty() && fs::is_regular_file(preview, ec)) return preview;
  return std::nullopt;
}

CachedRaster blank_raster() {
  return std::make_shared<const cv::Mat>(BLANK_RASTER_H, BLANK_RASTER_W, CV_8UC3, cv::Scalar(255, 255, 255));
}

// The cache entry and the loaded raster are one object (made mutable, shared as const with workers).
void make_current(ClientUI& ui, const std::string& key, CachedRaster raster) {
  ui.state().current_cv_image = std::const_pointer_cast<cv::Mat>(std::move(raster));
  queue_state().current_cache_key = key;
}

// One loader thread; only the newest request waits, so running through many rows never piles up decodes.
struct RasterLoad {
  ClientUI* ui;
  std::string file, key;
  unsigned long long gen;
};

void apply_raster(const RasterLoad& req, WorkingRaster raster, const std::string& why) {
  ClientUI* u = req.ui;
  auto& rt = queue_state();
  CachedRaster r = img_cache_get(u->state(), req.key);
  if (!r) {
    r = raster ? CachedRaster(raster) : blank_raster();
    if (raster)
      img_cache_put(u->state(), req.key, r);
    else
      img_cache_put_placeholder(u->state(), req.key, r);
    // A recognised image that is too large or damaged says so; other files stay quietly blank.
    if (!raster && read_image_header_file(req.file)) {
      std::cout << "Image load failed for " << req.file << ": " << why << std::endl;
      queue_status(*u, "\u26a0\ufe0f CANNOT OPEN IMAGE: " + fs::path(req.file).filename().string(), COLOR_STATUS_ERROR);
      status_later(*u, 3000, "Ready", COLOR_TEXT_DIM);
    }
  }
  if (rt.load_generation != req.gen) return;
  make_current(*u, req.key, r);
  // The row shown can now be drawn and traced.
  auto& p = u->hooks().previews;
  if (p.update_source_preview_image)
    p.update_source_preview_image(*u, u->widgets().scale_reduction.valid() ? u->widgets().scale_reduction.get() : 0);
  else if (p.refresh_source_canvas)
    p.refresh_source_canvas(*u);
  if (p.update_vector_trace_preview) p.update_vector_trace_preview(*u);
}

class RasterLoader {
 public:
  void submit(RasterLoad req) {
    std::lock_guard<std::mutex> lock(m_);
    pending_ = std::move(req);
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      RasterLoad req;
      {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return pending_.has_value(); });
        req = std::move(*pending_);
        pending_.reset();
      }
      std::string why;
      WorkingRaster raster;
      try {
        cv::Mat bgr = decode_image_file_capped(req.file, common::PixelLayout::bgr, &why);
        if (!bgr.empty()) {
          raster = std::make_shared<cv::Mat>();
          cv::cvtColor(bgr, *raster, cv::COLOR_BGR2RGB);
        }
      } catch (const std::exception& e) {
        why = e.what();
        raster.reset();
      }
      req.ui->app().post([req, raster, why] { apply_raster(req, raster, why); });
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<RasterLoad> pending_;
  bool started_ = false;
};

RasterLoader& raster_loader() {
  static RasterLoader* l = new RasterLoader;  // never destroyed: its thread lives with the process
  return *l;
}

}  // namespace

void append_file_rows(ClientUI& ui) {
  auto& rt = queue_state();
  const auto& files = ui.state().selected_files;
  if (!rt.list) return;
  // The rows shown are the queue's first paths when the last row, inserted last, is the queue's path at its
  // place: rows and paths change together everywhere else (update_file_list), so a slice of a large drop costs
  // what it adds, not the whole queue.
  std::size_t shown = 0;
  const auto tail = rt.list->tail();
  if (tail && tail->first <= files.size() && files[tail->first - 1] == tail->second) {
    shown = tail->first;
  } else {
    const std::vector<std::optional<std::string>> displayed = rt.list->path_sequence();
    bool prefix = displayed.size() <= files.size();
    for (size_t i = 0; prefix && i < displayed.size(); ++i) prefix = displayed[i] && *displayed[i] == files[i];
    if (!prefix) {
      update_file_list(ui);
      return;
    }
    shown = displayed.size();
  }
  for (size_t i = shown; i < files.size(); ++i)
    rt.list->insert(std::string("end"), queue_display_name(files[i]), files[i]);
  show_file_count(ui, files.size());
}

namespace {

// Loading a row again costs as much as the first time (its preview, its raster); a large queue's refresh would
// pay it twice in one step.
void mark_selection_loaded(ClientUI& ui) {
  auto& rt = queue_state();
  if (!rt.list) return;
  rt.selection_loaded = rt.list->curselection();
  // Kept until the events already queued are handled: the selection event comes before any idle step.
  ui.app().after_idle([] { queue_state().selection_loaded.reset(); });
}

}  // namespace

void on_queue_selection_event(ClientUI& ui) {
  auto& rt = queue_state();
  if (const auto loaded = std::exchange(rt.selection_loaded, std::nullopt);
      loaded && rt.list && rt.list->curselection() == *loaded)
    return;
  on_file_select(ui);
}

void update_file_list(ClientUI& ui, bool rows_added) {
  auto& rt = queue_state();
  auto& w = ui.widgets();
  auto& files = ui.state().selected_files;
  std::vector<std::optional<std::string>> displayed;
  const std::vector<std::string>& target = files;  // read only: the rows follow it
  bool changed = false;
  // The end of a large drop: its slices showed every row (the last row, inserted last, is the last path).
  const auto tail = rt.list ? rt.list->tail() : std::nullopt;
  if (!(tail && tail->first == target.size() && target.back() == tail->second)) {
    try {
      if (rt.list) displayed = rt.list->path_sequence();
    } catch (const std::exception&) {
      displayed.clear();
    }
    changed = displayed.size() != target.size();
    for (size_t i = 0; !changed && i < target.size(); ++i) changed = !displayed[i] || *displayed[i] != target[i];
  }
  if (changed && rt.list) {
    bool prefix = displayed.size() <= target.size();
    for (size_t i = 0; prefix && i < displayed.size(); ++i) prefix = displayed[i] && *displayed[i] == target[i];
    size_t from = displayed.size();
    if (!prefix) {
      if (rt.list->size() > 0) rt.list->delete_(0LL, QueuePos(std::string("end")));
      from = 0;
    }
    for (size_t i = from; i < target.size(); ++i)
      rt.list->insert(std::string("end"), queue_display_name(target[i]), target[i]);
  }
  show_file_count(ui, files.size());
  if (!files.empty() && rt.list) {
    if (changed || rows_added) {
      rt.list->selection_clear(0LL, QueuePos(std::string("end")));
      rt.list->selection_set(std::string("end"));
      rt.list->see(std::string("end"));
      on_file_select(ui);
      mark_selection_loaded(ui);
    } else if (rt.list->curselection().empty()) {
      rt.list->selection_set(std::string("end"));
      rt.list->see(std::string("end"));
      on_file_select(ui);
    }
  } else if (files.empty()) {
    if (w.canvas_source.valid()) {
      w.canvas_source.delete_items("all");
      w.canvas_source.create_text(
          190, 150, EMPTY_QUEUE_HINT,
          {{"-fill", COLOR_TEXT_FAINT}, {"-font", tk::font_arg(ui.app(), tk::Font{"Consolas", 10, false, false})}});
    }
    if (w.canvas_vector.valid()) w.canvas_vector.delete_items("all");
  }
  if (w.lbl_queue_quote.valid()) {
    schedule_entire_queue_price_update(20);
    ui.app().after(120, [] { ensure_entire_queue_quote_ready(); });
  }
}

void on_file_select(ClientUI& ui) {
  auto& rt = queue_state();
  auto& st = ui.state();
  auto& w = ui.widgets();
  if (!rt.list) return;
  std::vector<int> sel = rt.list->curselection();
  if (sel.empty()) return;
  if (sel.size() == 1) st.queue_last_single_index = sel[0];
  const int idx = sel.back();
  if (idx >= static_cast<int>(st.selected_files.size())) return;
  const std::string path = st.selected_files[static_cast<size_t>(idx)];
  FileViewStatePtr state = get_file_state(path);
  st.bind_image_history(path);

  std::optional<std::string> image;
  if (lightburn::is_direct_vector_file(path))
    image = direct_vector_image(path, state);
  else
    image = path;
  const std::string key = image ? *image : path;

  const unsigned long long gen = ++rt.load_generation;
  if (CachedRaster cached = img_cache_get(st, key)) {
    make_current(ui, key, cached);
  } else if (!image) {
    CachedRaster blank = blank_raster();
    img_cache_put_placeholder(st, key, blank);
    make_current(ui, key, blank);
  } else {
    // Decoded off the Tk thread; the row shows its raster when it arrives, if it is still the one loaded.
    make_current(ui, key, nullptr);
    raster_loader().submit(RasterLoad{&ui, *image, key, gen});
  }

  if (switch_on(w.reset_source_on_change_var))
    state->update([](FileViewFields& f) {
      f.src_zoom = 1.0;
      f.src_pan_x = 0.0;
      f.src_pan_y = 0.0;
    });
  if (switch_on(w.reset_vector_on_change_var))
    state->update([](FileViewFields& f) {
      f.vec_zoom = 1.0;
      f.vec_pan_x = 0.0;
      f.vec_pan_y = 0.0;
    });

  const int reduction = state->read([](const FileViewFields& f) { return f.reduction; });
  if (w.scale_reduction.valid()) {
    std::string old = w.scale_reduction.cget("state");
    w.scale_reduction.configure("state", "normal");
    w.scale_reduction.set(reduction);
    w.scale_reduction.configure("state", old);
  }
  sync_locked_dimensions_to_preview_aspect(state.get());
  FileViewFields f = state->snapshot();
  set_entry(w.entry_width, format_dimension_entry(f.target_w, &f));
  set_entry(w.entry_height, f.target_h ? format_dimension_entry(*f.target_h, &f) : std::string());
  set_entry(w.entry_qty, std::to_string(f.target_qty));
  set_entry(w.entry_speed, common::repr_float(f.speed));
  set_entry(w.entry_buffer, common::repr_float(f.buffer));
  set_entry(w.entry_rate, common::repr_float(f.rate));
  if (w.btn_aspect_lock.valid()) {
    auto [text, fill] = aspect_lock_button_look(f.lock_aspect);
    w.btn_aspect_lock.configure("text", text);
    w.btn_aspect_lock.configure("fg_color", fill);
  }
  if (ui.hooks().settings.update_selected_material_display) ui.hooks().settings.update_selected_material_display(ui);
  auto& p = ui.hooks().previews;
  if (p.update_source_preview_image)
    p.update_source_preview_image(ui, reduction);
  else if (p.refresh_source_canvas)
    p.refresh_source_canvas(ui);
  if (p.update_vector_trace_preview)
    p.update_vector_trace_preview(ui);
  else if (p.refresh_vector_canvas)
    p.refresh_vector_canvas(ui);
}

}  // namespace movra::client
