#include "client/window/dimension_entries.hpp"

#include <cmath>

#include "client/window/client_ui_hooks.hpp"
#include "client/filestate/row_aspect.hpp"
#include "client/window/client_palette.hpp"
#include "common/numtext.hpp"

namespace movra::client {

namespace {

bool g_is_updating_dims = false;

// The queue path of the row being edited: the last selected index, when it is inside the queue.
std::optional<std::string> edited_path() {
  ClientUiHooks& ui = client_ui_hooks();
  if (!ui.list_curselection || !ui.selected_files) return std::nullopt;
  std::vector<int> sel = ui.list_curselection();
  if (sel.empty()) return std::nullopt;
  // The packed copy: a copy of 20,000 paths as strings cost a preview's answer milliseconds for one of them.
  const QueuePaths files = ui.queue_paths ? ui.queue_paths() : QueuePaths(ui.selected_files());
  int last = sel.back();
  if (last < 0 || static_cast<size_t>(last) >= files.size()) return std::nullopt;
  return std::string(files[static_cast<size_t>(last)]);
}

std::string entry(const std::string& axis) {
  auto& f = client_ui_hooks().entry_text;
  return f ? f(axis) : std::string();
}

void set_entry(const std::string& axis, const std::string& text) {
  auto& f = client_ui_hooks().set_entry_text;
  if (f) f(axis, text);
}

// Plain decimal with optional sign and surrounding blanks (also exponent forms).
bool read_double(const std::string& text, double& out) { return common::parse_double(text, out); }

std::string trim_zeros(std::string t) {
  if (t.find('.') == std::string::npos) return t;
  while (!t.empty() && t.back() == '0') t.pop_back();
  if (!t.empty() && t.back() == '.') t.pop_back();
  if (t == "-0") t = "0";
  return t;
}

}  // namespace

bool is_updating_dims() { return g_is_updating_dims; }

std::pair<std::string, std::string> aspect_lock_button_look(bool locked) {
  return locked ? std::make_pair(std::string("🔗"), std::string(COLOR_LOCK_CLOSED))
                : std::make_pair(std::string("🔓"), std::string(COLOR_LOCK_OPEN));
}

std::string format_dimension_entry(double value, const FileViewFields* state) {
  if (state && state->_photoshop_pull_exact_mm) return trim_zeros(common::format_fixed(value, 3));
  return common::format_fixed(value, state && state->direct_vector ? 3 : 2);
}

void on_dim_change(const std::string& axis) {
  if (g_is_updating_dims) return;
  std::optional<std::string> path = edited_path();
  if (!path) return;
  FileViewStatePtr state = get_file_state(*path);
  const FileViewFields snap = state->snapshot();
  const double aspect = state_dimension_aspect(snap, 1.0);
  const bool is_locked = snap.lock_aspect;
  g_is_updating_dims = true;
  try {
    double v = 0;
    if (axis == "w" || axis == "h") {
      const bool w_axis = axis == "w";
      const std::string own = w_axis ? "w" : "h";
      const std::string other = w_axis ? "h" : "w";
      if (read_double(entry(own), v)) {
        const double derived = w_axis ? v / aspect : v * aspect;
        std::optional<double> other_value;
        bool other_ok = true;
        if (is_locked) {
          other_value = derived;
        } else {
          std::string other_text = entry(other);
          double o = 0;
          if (other_text.empty())
            other_value = derived;
          else if (read_double(other_text, o))
            other_value = o;
          else
            other_ok = false;  // unreadable: the steps stored so far stay
        }
        state->update([&](FileViewFields& f) {
          if (w_axis)
            f.target_w = v;
          else
            f.target_h = v;
          f.last_dim_axis = own;
          if (other_ok && other_value) {
            if (w_axis)
              f.target_h = *other_value;
            else
              f.target_w = *other_value;
          }
        });
        if (is_locked) {
          FileViewFields now = state->snapshot();
          set_entry(other, format_dimension_entry(derived, &now));
        }
      }
    } else if (axis == "q") {
      std::string t = entry("q");
      long long q = 1;
      if (t.empty() || common::parse_int(t, q)) state->update([&](FileViewFields& f) { f.target_qty = q; });
    } else if (axis == "s" || axis == "b" || axis == "r") {
      std::string t = entry(axis);
      double d = axis == "s" ? 6.0 : axis == "b" ? 15.0 : 5.0;
      if (t.empty() || read_double(t, d)) {
        state->update([&](FileViewFields& f) { (axis == "s" ? f.speed : axis == "b" ? f.buffer : f.rate) = d; });
      }
    }
  } catch (...) {
    g_is_updating_dims = false;
    throw;
  }
  g_is_updating_dims = false;
  if (auto& refresh = client_ui_hooks().refresh_vector_canvas) refresh();
}

void toggle_aspect_lock() {
  std::optional<std::string> path = edited_path();
  if (!path) return;
  FileViewStatePtr state = get_file_state(*path);
  bool locked = state->update([](FileViewFields& f) {
    f.lock_aspect = !f.lock_aspect;
    return f.lock_aspect;
  });
  auto look = aspect_lock_button_look(locked);
  if (auto& b = client_ui_hooks().configure_lock_button) b(look.first, look.second);
}

void sync_locked_dimensions_to_preview_aspect(FileViewState* state) {
  if (!state) return;
  state->update([](FileViewFields& f) {
    if (!f.lock_aspect) return;
    auto usable = [](std::optional<double> v) { return v && std::isfinite(*v) && *v > 0.0; };
    bool known = usable(f.source_physical_aspect);
    if (!known && f.vec_data && f.vec_data->is_object()) {
      auto it = f.vec_data->find("aspect_ratio");
      if (it != f.vec_data->end() && !it->is_null()) known = usable(json_number(*it));
    }
    if (!known) return;
    const double aspect = state_dimension_aspect(f, 0.0);
    if (f.last_dim_axis == "h") {
      double height_value = f.target_h.value_or(0.0);
      if (std::isfinite(height_value) && height_value > 0) {
        f.target_w = height_value * aspect;
        return;
      }
    }
    double width_value = f.target_w == 0.0 ? 200.0 : f.target_w;
    if (!std::isfinite(width_value) || width_value <= 0) {
      width_value = 200.0;
      f.target_w = 200.0;
    }
    f.target_h = width_value / aspect;
  });
}

void refresh_dimension_entries_after_preview(const std::string& file_path) {
  FileViewStatePtr state = find_file_state(file_path);
  if (!state) return;
  sync_locked_dimensions_to_preview_aspect(state.get());
  std::optional<std::string> shown = edited_path();
  if (!shown || *shown != file_path) return;
  FileViewFields f = state->snapshot();
  if (f.lock_aspect) {
    set_entry("w", format_dimension_entry(f.target_w, &f));
    set_entry("h", f.target_h ? format_dimension_entry(*f.target_h, &f) : std::string());
  }
  if (auto& refresh = client_ui_hooks().refresh_vector_canvas) refresh();
}

}  // namespace movra::client
