/*
 * Leads the user from the true-shape button to a running nest job through a chain of popups: laser
 * program, nesting engine, job scope, then the size inputs. Each popup destroys itself before the
 * next one opens and passes the choices on as arguments. The input dialog checks the numbers,
 * freezes the edited rasters on the Tk thread and starts a detached worker with a start record of
 * its own. Access to the queue, settings, message boxes and workers goes through the replaceable
 * functions of true_shape_env().
 */
#include "client/trueshape/true_shape.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "client/account/user_settings.hpp"
#include "client/account/vizadazu_project.hpp"
#include "client/account/vizadazu_settings.hpp"
#include "client/filestate/file_view_state.hpp"
#include "client/window/client_hooks.hpp"
#include "client/window/client_palette.hpp"
#include "client/window/client_popups.hpp"
#include "client/window/client_ui.hpp"
#include "client/window/client_ui_hooks.hpp"
#include "client/trueshape/simple_nest_worker.hpp"
#include "client/zudidoda/job_resume.hpp"
#include "client/zudidoda/job_submission.hpp"
#include "client/zudidoda/job_inbox_callbacks.hpp"
#include "common/numtext.hpp"
#include "common/text.hpp"
#include "geometry/nesting_parameters.hpp"
#include "geometry/true_shape_bounds.hpp"
#include "tk/themed.hpp"
#include "tk/widget.hpp"

namespace movra::client {

namespace {

// Shared by the message box functions of the default environment. The router and the input dialog
// bind it to the app first; until then the error box below does nothing.
MainWindowBoxes g_boxes;

// A two-value Tk padding: pad(18, 5) as -pady means 18 above and 5 below the widget.
std::vector<std::string> pad(int a, int b) { return {std::to_string(a), std::to_string(b)}; }

tk::ButtonOptions styled(const std::string& text, const ButtonStyle& st) {
  tk::ButtonOptions b;
  b.text = text;
  b.fg_color = st.fill;
  b.hover_color = st.hover;
  // An empty text colour keeps the button's default. The pointer is dereferenced, so a style needs
  // at least an empty string there, not null.
  if (*st.text) b.text_color = st.text;
  return b;
}

// Steps 1 to 7 of every popup: parent, title, size, transient, grab, position.
tk::ThemedToplevel make_popup(tk::App& app, const std::string& title, const std::string& size, int dx, int dy) {
  tk::ThemedToplevel p(app, tk::ToplevelOptions{});
  tk::Toplevel win = p.window();
  win.title(title);
  win.geometry(size);
  win.transient(".");
  // Tk refuses a grab on a window that is not yet viewable. The idle tasks give it a chance to
  // appear before the second try; if that fails too, the popup opens without being modal.
  try {
    win.grab_set();
  } catch (const tk::TkError&) {
    app.call({"update", "idletasks"});
    try {
      win.grab_set();
    } catch (const tk::TkError&) {}
  }
  tk::Toplevel root = tk::Toplevel::main(app);
  // dx and dy are half the popup's own size, so they must be changed together with the size text:
  // "300x150" goes with 150 and 75.
  win.geometry(_centred_position(root.winfo_x(), root.winfo_y(), root.winfo_width(), root.winfo_height(), dx, dy));
  return p;
}

tk::ThemedLabel heading(tk::App& app, const std::string& parent, const std::string& text, int size,
                        const std::string& color) {
  tk::LabelOptions o;
  o.text = text;
  o.font = tk::Font{"Roboto Medium", size};
  if (!color.empty()) o.text_color = color;
  return tk::ThemedLabel(app, parent, o);
}

tk::RoundedFrame button_row(tk::App& app, const std::string& parent, int padx) {
  tk::FrameOptions fo;
  fo.fg_color = "transparent";
  tk::RoundedFrame row(app, parent, fo);
  row.pack({{"-fill", "x"}, {"-padx", padx}});
  return row;
}

void destroy_widget(tk::App& app, const std::string& path) {
  tk::Toplevel w(app, path);
  // Makes a second call for the same path harmless. The grab is released before the window goes,
  // and a failure to release it does not stop the destruction.
  if (!w.exists()) return;
  try {
    w.grab_release();
  } catch (...) {}
  w.destroy();
}

std::string base_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

TrueShapeEnv make_default_env() {
  // Every entry looks up its hook or setting when it is called, not when the environment is built,
  // so hooks installed later still take effect.
  TrueShapeEnv e;
  e.selected_files = [] {
    auto& h = client_ui_hooks();
    return h.selected_files ? h.selected_files() : std::vector<std::string>{};
  };
  e.current_queue_path = [] { return current_queue_path(); };
  e.rdworks_path = [] { return rdworks_path(); };
  e.lightburn_path = [] { return lightburn_path(); };
  e.entry_text = [](const std::string& axis) {
    auto& h = client_ui_hooks();
    // The input dialog relies on this exception: it catches it and falls back to "100" for the
    // width and to an empty height.
    if (!h.entry_text) throw std::runtime_error("no quote entry");
    return h.entry_text(axis);
  };
  e.saved_nesting_settings = [] { return vizadazu_settings(); };
  e.ensure_project_path = [] { return ensure_vizadazu_project_path(); };
  e.freeze_dirty_working_rasters = [](const std::vector<std::string>& p) { return freeze_dirty_working_rasters(p); };
  e.store_target_w = [](const std::string& path, double v) {
    get_file_state(path)->update([v](FileViewFields& f) { f.target_w = v; });
  };
  e.store_target_h = [](const std::string& path, double v) {
    get_file_state(path)->update([v](FileViewFields& f) { f.target_h = v; });
  };
  e.show_modern_error = [](const std::string& t, const std::string& m) {
    if (client_ui_hooks().show_modern_error) client_ui_hooks().show_modern_error(t, m);
  };
  e.showinfo = [](const std::string& t, const std::string& m) { g_boxes.info(t, m); };
  e.showerror = [](const std::string& parent, const std::string& t, const std::string& m) {
    if (tk::App* app = g_boxes.app())
      app->call({"tk_messageBox", "-parent", parent, "-icon", "error", "-type", "ok", "-title", t, "-message", m});
  };
  // The start record is moved into the thread, so the worker shares no job data with the dialog.
  // The ClientUI is only referenced and has to outlive the detached thread, which nobody joins.
  e.start_simple_nest = [](ClientUI& ui, SimpleNestStart s) {
    std::thread([&ui, s = std::move(s)]() mutable { worker_true_shape_to_laser(ui, std::move(s)); }).detach();
  };
  e.start_zudi_doda = [](ClientUI& ui, ZudiDodaStart s) {
    std::thread([&ui, s = std::move(s)]() mutable {
      worker_prepare_submit_and_open_zudi_doda(ui, std::move(s));
    }).detach();
  };
  return e;
}

}  // namespace

TrueShapeEnv& true_shape_env() {
  // Never freed, so it stays usable until the process ends. The reference is mutable, and an
  // assignment to a member replaces that step for later calls.
  static TrueShapeEnv* env = new TrueShapeEnv(make_default_env());
  return *env;
}

void _refuse_local_nesting() {
  throw std::runtime_error(
      "Local nesting execution is not included in this customer build. Zudi Doda uses the authenticated "
      "processing service.");
}

std::string _centred_position(int x, int y, int w, int h, int dx, int dy) {
  // Plain integer division rounds towards zero; this rounds down, so -5 gives -3 and not -2.
  auto half = [](int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); };  // floor division
  // A main window of 1280x720 at (100, 50) with offsets 150 and 75 gives "+590+335". The plus sign
  // stays for negative results too: Tk reads "+-790" as left of the screen's left edge, while
  // "-790" would count from the right edge.
  return "+" + std::to_string(x + half(w) - dx) + "+" + std::to_string(y + half(h) - dy);
}

std::optional<double> _parse_decimal(const std::string& text) {
  // Surrounding blanks are allowed, and text of nothing but blanks gives nullopt.
  std::size_t a = text.find_first_not_of(" \t\r\n\f\v");
  if (a == std::string::npos) return std::nullopt;
  std::size_t b = text.find_last_not_of(" \t\r\n\f\v");
  const std::string t = text.substr(a, b - a + 1);
  // strtod would also take hexadecimal forms, which are not decimal numbers.
  if (t.find_first_of("xXpP") != std::string::npos) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  // The whole text must be consumed, so "12 mm" is refused while "1e3" gives 1000. Texts such as
  // "inf" and "nan" do parse, so a caller that needs a finite number has to test for it.
  if (end != t.c_str() + t.size()) return std::nullopt;
  return v;
}

bool _laser_configured(const std::optional<std::string>& path) {
  if (!path || path->empty()) return false;
  // With the error code, a path that cannot be examined counts as not configured instead of
  // throwing out of a button command.
  std::error_code ec;
  return std::filesystem::exists(*path, ec);
}

std::string _setting_text(const nlohmann::ordered_json& v) {
  // Strings are returned without the quotes that dump() would add, and booleans and null get fixed
  // words, since the result is shown to the user in the summary and in the gap field.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  return v.dump();
}

std::string _settings_summary(const ZudiDodaSettings& s) {
  auto val = [&](const char* k) { return _setting_text(s.value(k)); };
  auto flag = [&](const char* k) {
    // A value that is not a JSON boolean shows as OFF, even a number such as 1.
    return s.value(k).is_boolean() && s.value(k).get<bool>() ? std::string("ON") : std::string("OFF");
  };
  const std::string sep = "   |   ";
  return "Rotations: " + val("rotation_count") + sep + "Population: " + val("population_size") + sep +
         "Workers: " + val("worker_count") + sep + "Industrial seeds: " + val("industrial_seed_count") + "\n" +
         "Quick Nest: " + flag("quick_nest") + sep + "Part-in-part: " + flag("enable_part_in_part") + sep +
         "Common-line: " + flag("enable_common_line") + "\n" + "Time: " + val("time_limit_minutes") + " min";
}

void set_true_shape_button(ClientUI& ui, const std::string& text, bool enabled,
                           const std::optional<std::string>& text_color) {
  tk::RoundedButton& b = ui.widgets().btn_true_shape;
  // Touches the widget directly, so it belongs on the Tk thread; worker threads have to post their
  // changes instead. Unlike the worker's posted change, this one sets the state in both
  // directions.
  if (!b.exists()) return;
  b.configure("text", text);
  b.configure("state", enabled ? "normal" : "disabled");
  if (text_color) b.configure("text_color", *text_color);
}

void open_true_shape_router(ClientUI& ui) {
  g_boxes.bind(ui.app());
  TrueShapeEnv& env = true_shape_env();
  // An empty queue ends the chain here, before any popup is built.
  if (env.selected_files().empty()) {
    env.show_modern_error("Queue Empty", "Please add files to the queue to nest.");
    return;
  }
  const bool has_rd = _laser_configured(env.rdworks_path());
  const bool has_lb = _laser_configured(env.lightburn_path());
  // With exactly one configured laser program there is nothing to choose, so the first popup is
  // skipped. The picker further down is built only when both are configured.
  if (has_rd && !has_lb) return ask_nesting_engine(ui, LaserProgram::rdworks);
  if (has_lb && !has_rd) return ask_nesting_engine(ui, LaserProgram::lightburn);
  if (!has_rd && !has_lb) {
    env.showinfo("Setup Required",
                 "Please configure RDWorks or LightBurn first by clicking their buttons on the top bar.");
    return;
  }
  tk::App& app = ui.app();
  tk::ThemedToplevel popup = make_popup(app, "Select Laser", "300x150", 150, 75);
  const std::string path = popup.path();
  heading(app, path, "Target Software:", 12, "").pack({{"-pady", 15}});
  tk::RoundedFrame row = button_row(app, path, 10);
  ClientUI* u = &ui;
  tk::ButtonOptions rd = styled("RDWorks", STYLE_PICK_RDWORKS);
  // Captures are by value because this function has returned long before the click. The pointer is
  // copied to a local first, so that nothing after destroy_widget reads the captures of a command
  // whose button has just been destroyed. The other popups' commands follow the same rule.
  rd.command = [u, path] {
    ClientUI* ui_ = u;
    destroy_widget(ui_->app(), std::string(path));
    ask_nesting_engine(*ui_, LaserProgram::rdworks);
  };
  tk::RoundedButton(app, row.path(), rd).pack({{"-side", "left"}, {"-expand", 1}, {"-padx", 5}});
  tk::ButtonOptions lb = styled("LightBurn", STYLE_PICK_LIGHTBURN);
  lb.command = [u, path] {
    ClientUI* ui_ = u;
    destroy_widget(ui_->app(), std::string(path));
    ask_nesting_engine(*ui_, LaserProgram::lightburn);
  };
  tk::RoundedButton(app, row.path(), lb).pack({{"-side", "right"}, {"-expand", 1}, {"-padx", 5}});
}

void ask_nesting_engine(ClientUI& ui, LaserProgram target_software) {
  tk::App& app = ui.app();
  tk::ThemedToplevel popup = make_popup(app, "Select Nesting Engine", "430x225", 215, 112);
  const std::string path = popup.path();
  heading(app, path, "CHOOSE NESTING METHOD", 14, COLOR_NESTING_TEXT).pack({{"-pady", pad(18, 5)}});
  tk::LabelOptions note;
  note.text = "Simple Nest stays unchanged. Zudi Doda uses the complete prepared job.";
  note.font = tk::Font{"Roboto", 10};
  note.text_color = COLOR_TEXT_DIM;
  note.wraplength = 385;
  note.justify = "center";
  tk::ThemedLabel(app, path, note).pack({{"-pady", pad(0, 14)}});
  tk::RoundedFrame row = button_row(app, path, 18);
  ClientUI* u = &ui;
  tk::ButtonOptions simple = styled("\u25A6 SIMPLE NEST", STYLE_SIMPLE_NEST);
  simple.command = [u, path, target_software] {
    ClientUI* ui_ = u;
    // Copied ahead of the destruction for the same reason as the pointer, since ask_scope still
    // needs it afterwards.
    const LaserProgram ts = target_software;
    destroy_widget(ui_->app(), std::string(path));
    ask_scope(*ui_, ts, NestingEngine::simple_nest);
  };
  tk::RoundedButton(app, row.path(), simple)
      .pack({{"-side", "left"}, {"-expand", 1}, {"-fill", "x"}, {"-padx", pad(0, 6)}, {"-ipady", 7}});
  tk::ButtonOptions zudi = styled("\U0001F9E0 ZUDI DODA", STYLE_ZUDI_DODA);
  zudi.command = [u, path, target_software] {
    ClientUI* ui_ = u;
    const LaserProgram ts = target_software;
    destroy_widget(ui_->app(), std::string(path));
    ask_scope(*ui_, ts, NestingEngine::zudi_doda);
  };
  tk::RoundedButton(app, row.path(), zudi)
      .pack({{"-side", "right"}, {"-expand", 1}, {"-fill", "x"}, {"-padx", pad(6, 0)}, {"-ipady", 7}});
}

void ask_scope(ClientUI& ui, LaserProgram target_software, NestingEngine engine) {
  tk::App& app = ui.app();
  tk::ThemedToplevel popup = make_popup(app, "Job Scope", "370x190", 185, 95);
  const std::string path = popup.path();
  const bool zudi = engine == NestingEngine::zudi_doda;
  heading(app, path, zudi ? "Zudi Doda \u2014 choose job scope" : "Simple Nest \u2014 choose job scope", 13,
          zudi ? COLOR_NESTING_TEXT : COLOR_ACCENT)
      .pack({{"-pady", 16}});
  tk::RoundedFrame row = button_row(app, path, 15);
  ClientUI* u = &ui;
  // The helper itself may capture by reference, as it is used only inside this function. The
  // command it builds outlives the function and therefore captures each choice by value.
  auto scope_button = [&](const char* text, const ButtonStyle& st, JobScope scope, const char* side) {
    tk::ButtonOptions b = styled(text, st);
    b.command = [u, path, scope, target_software, engine] {
      ClientUI* ui_ = u;
      const JobScope sc = scope;
      const NestingEngine ne = engine;
      const LaserProgram ts = target_software;
      destroy_widget(ui_->app(), std::string(path));
      open_true_shape_inputs(*ui_, sc, ts, ne);
    };
    tk::RoundedButton(app, row.path(), b).pack({{"-side", side}, {"-expand", 1}, {"-padx", 5}, {"-ipady", 5}});
  };
  scope_button("\U0001F4C4 Current Image", STYLE_SIMPLE_NEST, JobScope::single, "left");
  scope_button("\U0001F4DA Entire Queue", STYLE_ENTIRE_QUEUE, JobScope::queue, "right");
}

namespace {

// What the open dialog holds until it closes.
struct InputDialog {
  ClientUI* ui = nullptr;
  // The path identifies the window for message boxes and for closing it. quote_width is the main
  // window's width text as read when the dialog opened, so a later edit there does not reach this
  // job.
  std::string path, quote_width;
  JobScope scope = JobScope::single;
  LaserProgram target_software = LaserProgram::rdworks;
  bool is_zudi_doda = false;
  // Zudi Doda: the saved settings as the dialog shows them, read once when it opens; the job gets these.
  ZudiDodaSettings settings_for_job;
  // ent_item_w is created only for the single scope; with the whole queue it stays unset and must
  // not be read.
  tk::ThemedEntry ent_item_w, ent_w, ent_h, ent_gap;
};

struct InvalidInput {};
// A number the service would refuse, or none: the box names its field.
struct OutOfBounds {
  // The complete sentence for the box, including the field's label.
  std::string message;
};

// The number of `text` within the service's bounds for `field`, which the box names as `label`.
double within_bounds(const std::string& text, const geometry::true_shape::SizeField& field, const std::string& label) {
  // Text that is no number and a number out of range end in the same message, which states the
  // permitted range. Zero is mentioned as allowed only for fields with zero_ok.
  std::optional<double> v = _parse_decimal(text);
  if (!v || !geometry::true_shape::accepts(field, *v))
    throw OutOfBounds{label + " must be a number " + (field.zero_ok ? "from 0 to " : "greater than 0 and at most ") +
                      common::format_g(geometry::true_shape::MAX_SIZE_MM, 12) + "."};
  return *v;
}

void execute_true_shape(std::shared_ptr<InputDialog> d) {
  // The order matters: all input checks come first, while the dialog is still open to show an
  // error and keep the typed values. Only then is the dialog destroyed, the button disabled and
  // the worker started. The shared pointer is held by value, so the dialog data remains valid
  // after its window is gone.
  TrueShapeEnv& env = true_shape_env();
  ClientUI& ui = *d->ui;
  try {
    namespace bounds = geometry::true_shape;
    // Each refused here with the field named, before any request; the values stay.
    const double item_w = d->scope == JobScope::queue
                              ? within_bounds(d->quote_width, bounds::ITEM_W, "Item Width (the main window's W, mm)")
                              : within_bounds(d->ent_item_w.get(), bounds::ITEM_W, bounds::ITEM_W.label);
    // The fields are checked one after another and the first bad one throws, so the user sees one
    // message at a time.
    const double sheet_w = within_bounds(d->ent_w.get(), bounds::SHEET_W, bounds::SHEET_W.label);
    const double sheet_h = within_bounds(d->ent_h.get(), bounds::SHEET_H, bounds::SHEET_H.label);
    // The gap field of a Zudi Doda job is only a display; its value comes from the saved settings,
    // so the 0 here is not passed on.
    const double gap = d->is_zudi_doda ? 0 : within_bounds(d->ent_gap.get(), bounds::GAP, bounds::GAP.label);
    if (d->is_zudi_doda) {
      std::vector<std::string> raw;
      if (d->scope == JobScope::single) {
        if (auto p = env.current_queue_path()) raw.push_back(*p);
      } else {
        raw = env.selected_files();
      }
      ZudiDodaStart s;
      for (auto& p : raw)
        if (!p.empty()) s.target_paths.push_back(p);
      // Covers both an empty queue and a list of blank paths, which the loop above has dropped.
      if (s.target_paths.empty()) throw InvalidInput{};
      s.settings_for_job = d->settings_for_job;
      if (!s.settings_for_job.safety_gap_mm())
        throw OutOfBounds{"The saved Safety Gap (mm) of the Zudi Doda settings must be a number."};
      destroy_widget(ui.app(), d->path);
      set_true_shape_button(ui, "Submitting Server Job...", false);
      // An empty project path means that no job can be submitted. The dialog is already closed by
      // then, so the button has to be restored here, as no worker will do it.
      s.project_path = env.ensure_project_path();
      if (s.project_path.empty()) {
        set_true_shape_button(ui, "\U0001F9E0 TRUE-SHAPE", true);
        return;
      }
      // Done before the worker starts, so edits made while the job runs do not change what is
      // sent.
      s.frozen_rasters = env.freeze_dirty_working_rasters(s.target_paths);
      s.sheet_w = sheet_w;
      s.sheet_h = sheet_h;
      s.item_w = item_w;
      s.target_software = d->target_software;
      env.start_zudi_doda(ui, std::move(s));
    } else {
      // The 1 is the quantity per item; the worker adds each file's own quantity. An empty target
      // list is not refused in this branch: the worker reports it and gives the button back.
      SimpleNestStart s{d->scope, 1, sheet_w, sheet_h, gap, item_w, d->target_software, {}, {}};
      if (d->scope == JobScope::single) {
        if (auto p = env.current_queue_path()) s.target_paths.push_back(*p);
      } else {
        s.target_paths = env.selected_files();
      }
      destroy_widget(ui.app(), d->path);
      set_true_shape_button(ui, "Processing...", false);
      s.frozen_rasters = env.freeze_dirty_working_rasters(s.target_paths);
      env.start_simple_nest(ui, std::move(s));
    }
  } catch (const InvalidInput&) {
    // The dialog can serve as the parent here because both exception types are thrown before it is
    // destroyed.
    env.showerror(d->path, "Invalid Input", "Please enter valid positive numbers.");
  } catch (const OutOfBounds& e) {
    env.showerror(d->path, "Invalid Input", e.message);
  }
}

}  // namespace

void open_true_shape_inputs(ClientUI& ui, JobScope scope, LaserProgram target_software, NestingEngine engine) {
  // Repeated here so that the message boxes also work when the dialog is opened without passing
  // through the router.
  g_boxes.bind(ui.app());
  TrueShapeEnv& env = true_shape_env();
  tk::App& app = ui.app();
  // Shared by the start button and the two key bindings, so it lives as long as any of them holds
  // it.
  auto d = std::make_shared<InputDialog>();
  d->ui = &ui;
  d->scope = scope;
  d->target_software = target_software;
  d->is_zudi_doda = engine == NestingEngine::zudi_doda;
  const bool zd = d->is_zudi_doda;

  tk::ThemedToplevel dialog(app, tk::ToplevelOptions{});
  tk::Toplevel win = dialog.window();
  d->path = dialog.path();
  win.title(std::string(zd ? "\U0001F9E0 ZUDI DODA (" : "\U0001F9E0 Simple Nest (") +
            common::upper_ascii(job_scope_key(scope)) + ")");
  win.geometry(zd ? "470x470" : "450x400");
  win.resizable(false, false);
  win.transient(".");
  try {
    win.grab_set();
  } catch (const tk::TkError&) {}
  tk::Toplevel root = tk::Toplevel::main(app);
  // Half of 470x470 or of 450x400, matching the two geometries above.
  win.geometry(_centred_position(root.winfo_x(), root.winfo_y(), root.winfo_width(), root.winfo_height(),
                                 zd ? 235 : 225, zd ? 235 : 200));
  heading(app, d->path, zd ? "VIZADAZU ZUDI DODA HANDOFF" : "SIMPLE NEST ENGINE", 14,
          zd ? COLOR_NESTING_TEXT : COLOR_SIMPLE_NEST_TITLE)
      .pack({{"-pady", pad(20, 5)}});

  const std::optional<std::string> current = env.current_queue_path();
  tk::LabelOptions target;
  target.font = tk::Font{"Consolas", 11};
  target.text_color = COLOR_TEXT_DIM;
  if (scope == JobScope::single) {
    // Closes the half-built dialog when no row is current. The later uses of *current in the
    // single scope depend on this return.
    if (!current) {
      destroy_widget(app, d->path);
      env.show_modern_error("Queue Empty", "Please select an image from the queue.");
      return;
    }
    target.text = "Target: " + base_name(*current);
  } else {
    target.text = "Target: Entire Queue (" + std::to_string(env.selected_files().size()) + " Files)";
  }
  tk::ThemedLabel(app, d->path, target).pack({{"-pady", pad(0, 15)}});

  tk::FrameOptions fo;
  fo.fg_color = "transparent";
  tk::RoundedFrame frame(app, d->path, fo);
  frame.pack({{"-fill", "x"}, {"-padx", 40}});

  std::string quote_height;
  try {
    // The fallback keeps the dialog usable when the main window's entry cannot be read.
    d->quote_width = env.entry_text("w");
  } catch (...) {
    d->quote_width = "100";
  }
  try {
    quote_height = env.entry_text("h");
  } catch (...) {
    quote_height = "";
  }
  if (scope == JobScope::single) {
    // The size the main window shows becomes the row's wanted size, started or not.
    auto usable = [](const std::string& t) {
      std::optional<double> v = _parse_decimal(t);
      return v && std::isfinite(*v) && *v > 0 ? v : std::nullopt;
    };
    // A text that is not a finite positive number, such as the empty height fallback, leaves the
    // stored size untouched. Width and height are judged separately, so one may be stored without
    // the other.
    if (auto w = usable(d->quote_width)) env.store_target_w(*current, *w);
    if (auto h = usable(quote_height)) env.store_target_h(*current, *h);
  }

  auto row_label = [&](int row, const std::string& text) {
    tk::LabelOptions o;
    o.text = text;
    o.font = tk::Font{"Roboto", 12};
    tk::ThemedLabel(app, frame.path(), o)
        .grid({{"-row", row}, {"-column", 0}, {"-sticky", "e"}, {"-padx", 10}, {"-pady", 10}});
  };
  auto field = [&](int row, const std::string& text) {
    tk::EntryOptions eo;
    eo.width = 100;
    eo.justify = "center";
    tk::ThemedEntry e(app, frame.path(), eo);
    e.set(text);
    e.grid({{"-row", row}, {"-column", 1}, {"-sticky", "w"}, {"-pady", 10}});
    return e;
  };
  if (scope == JobScope::single) {
    row_label(0, "Item Width (mm):");
    d->ent_item_w = field(0, d->quote_width);
  } else {
    tk::LabelOptions o;
    // Takes the place of the width field: for the whole queue, the item width comes from
    // quote_width.
    o.text = "Scale & Qty: Using Quote Engine";
    o.font = tk::Font{"Roboto Medium", 11};
    o.text_color = COLOR_SUCCESS;
    tk::ThemedLabel(app, frame.path(), o).grid({{"-row", 0}, {"-column", 0}, {"-columnspan", 2}, {"-pady", 10}});
  }
  row_label(1, "Sheet Width (mm):");
  d->ent_w = field(1, "1200");
  row_label(2, "Sheet Height (mm):");
  d->ent_h = field(2, "900");
  row_label(3, "Safety Gap (mm):");
  if (zd) {
    d->settings_for_job = env.saved_nesting_settings();
    d->ent_gap = field(3, _setting_text(d->settings_for_job.value("safety_gap_mm")));
    // Disabled only after the text is set, because a disabled Tk entry ignores insertions.
    d->ent_gap.configure("state", "disabled");

    tk::LabelOptions sum;
    sum.text = _settings_summary(d->settings_for_job);
    sum.font = tk::Font{"Consolas", 10};
    sum.text_color = COLOR_NESTING_SUMMARY;
    sum.justify = "center";
    tk::ThemedLabel(app, d->path, sum).pack({{"-pady", pad(8, 0)}});
    tk::LabelOptions note;
    note.text = "Material presets are ignored. The saved nesting settings above are frozen into this job.";
    note.font = tk::Font{"Roboto", 9};
    note.text_color = COLOR_TEXT_DIM;
    note.wraplength = 420;
    tk::ThemedLabel(app, d->path, note).pack({{"-pady", pad(5, 0)}});
  } else {
    // The user can edit this field, and its text is checked against the gap bounds on start.
    d->ent_gap = field(3, common::repr_float(geometry::simple_nest::DEFAULT_GAP_MM));
  }

  tk::ButtonOptions start =
      styled(zd ? std::string("\U0001F9E0 START ZUDI DODA")
                : "\U0001F680 NEST AND SEND TO " + common::upper_ascii(laser_program_key(target_software)),
             zd ? STYLE_ZUDI_DODA : STYLE_ENTIRE_QUEUE);
  start.height = 40;
  start.font = tk::Font{"Roboto Medium", 12};
  start.command = [d] { execute_true_shape(d); };
  tk::RoundedButton(app, d->path, start).pack({{"-fill", "x"}, {"-padx", 40}, {"-pady", 20}});
  // Return starts, as the button does.
  for (const char* key : {"<Return>", "<KP_Enter>"})
    app.bind(d->path, key, [d](const tk::Event&) {
      // Tk also offers a key event to the toplevel of the focused widget, so this runs while the
      // cursor is in one of the entries.
      execute_true_shape(d);
      // Ends Tk's handling of the key press, so no later binding acts on it after the dialog may
      // have been destroyed.
      return tk::Flow::Break;
    });
}

void install_true_shape_hooks(NestingHooks& h) {
  h.open_true_shape_router = [](ClientUI& ui) { open_true_shape_router(ui); };
  h.open_job_inbox = [](ClientUI& ui) { open_job_inbox(ui); };
  h.offer_resume_active_job = [](ClientUI& ui) { offer_resume_active_job(ui); };
  // Registers separately from the three functions stored in h, so calling this installer has an
  // effect beyond the struct passed in.
  install_geometry_preflight();
}

}  // namespace movra::client
