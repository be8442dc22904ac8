#include "tk/theme.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <tk.h>

namespace movra::tk {

namespace {

struct FontCache {
  Tcl_Interp* interp = nullptr;
  Tk_Window main = nullptr;
  std::set<std::string> families;
  std::map<std::string, std::string> mapped;
  // One reference to every font the kit has asked for: Tk frees a font with its last user, and opening it
  // again (a redraw, a measure) is a new fontconfig match.
  std::map<std::string, Tcl_Obj*> held;
};

void release_held(FontCache& c) {
  for (auto& [name, obj] : c.held) {
    if (c.main) Tk_FreeFontFromObj(c.main, obj);
    Tcl_DecrRefCount(obj);
  }
  c.held.clear();
  c.main = nullptr;
}

// The fonts go with the main window, while it can still free them.
void on_main_window_event(ClientData cd, XEvent* event) {
  if (event->type == DestroyNotify) release_held(*static_cast<FontCache*>(cd));
}

void free_cache(ClientData cd, Tcl_Interp*) {
  auto* c = static_cast<FontCache*>(cd);
  if (c->main) Tk_DeleteEventHandler(c->main, StructureNotifyMask, on_main_window_event, c);
  release_held(*c);
  delete c;
}

// One cache per interpreter, freed with it.
FontCache& cache_for(App& app) {
  auto* c = static_cast<FontCache*>(Tcl_GetAssocData(app.interp(), "movra::fonts", nullptr));
  if (!c) {
    c = new FontCache;
    c->interp = app.interp();
    c->main = Tk_MainWindow(app.interp());
    if (c->main) Tk_CreateEventHandler(c->main, StructureNotifyMask, on_main_window_event, c);
    for (auto& f : app.call_list({"font", "families"})) c->families.insert(f);
    Tcl_SetAssocData(app.interp(), "movra::fonts", &free_cache, c);
  }
  return *c;
}

std::string first_available(const FontCache& c, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (c.families.count(n)) return n;
  return *names.begin();
}

}  // namespace

std::string map_font_family(App& app, std::string_view family) {
  FontCache& c = cache_for(app);
  std::string key(family);
  auto it = c.mapped.find(key);
  if (it != c.mapped.end()) return it->second;
  std::string out;
  if (key == "Segoe UI" || key == "Arial" || key == "Helvetica" || key == "TkDefaultFont")
    out = first_available(c, {"DejaVu Sans"});
  else if (key == "Consolas")
    // No Linux monospace has Consolas' advance (0.55 em); DejaVu Sans Mono's 0.60 em overflows the widths
    // laid out for it, Inconsolata (0.50 em, drawn after it) stays inside them.
    out = first_available(c, {"Inconsolata", "DejaVu Sans Mono"});
  else if (key == "Courier New" || key == "Courier")
    out = first_available(c, {"DejaVu Sans Mono"});
  else if (key == "Roboto")
    out = first_available(c, {"Roboto", "DejaVu Sans"});
  else if (key == "Roboto Medium")
    out = first_available(c, {"Roboto Medium", "Roboto", "DejaVu Sans"});
  else if (key == "Segoe UI Symbol" || key == "Segoe UI Emoji")
    out = first_available(c, {"Symbola", "DejaVu Sans"});
  else if (key.empty())
    out = first_available(c, {"Roboto", "DejaVu Sans"});
  else
    out = key;
  c.mapped[key] = out;
  return out;
}

std::vector<std::string> narrower_font_families(App& app, std::string_view mapped_family) {
  const FontCache& c = cache_for(app);
  std::vector<std::string> out;
  if (mapped_family == "Roboto" || mapped_family == "Roboto Medium")
    for (const char* n : {"Roboto Condensed", "Nimbus Sans Narrow"})
      if (c.families.count(n)) out.emplace_back(n);
  return out;
}

void hold_font(App& app, const std::string& description) {
  FontCache& c = cache_for(app);
  if (!c.main || c.held.count(description)) return;
  Tcl_Obj* obj = Tcl_NewStringObj(description.data(), static_cast<int>(description.size()));
  Tcl_IncrRefCount(obj);
  if (!Tk_AllocFontFromObj(app.interp(), c.main, obj)) {
    // Not a font: the widget that uses it reports that itself.
    Tcl_ResetResult(app.interp());
    Tcl_DecrRefCount(obj);
    return;
  }
  c.held.emplace(description, obj);
}

Obj font_arg(App& app, const Font& f) {
  std::vector<std::string> parts{map_font_family(app, f.family), std::to_string(-std::abs(f.size))};
  if (f.bold) parts.emplace_back("bold");
  if (f.italic) parts.emplace_back("italic");
  Obj font(new_list_obj(parts));
  hold_font(app, font.str());
  return font;
}

Font default_font() { return Font{"Roboto", 13, false, false}; }

std::string current_theme(App& app) { return app.call({"ttk::style", "theme", "use"}); }

void apply_dark_theme(App& app, DarkThemeBase base) {
  bool aw = false;
  try {
    if (base == DarkThemeBase::awdark) {
      // Finding awdark reads every package index; awthemes then asks for tksvg, which those indexes would
      // have named, and each such miss would read them all again. One reading serves the whole load.
      const Obj unknown(app.call_obj({"package", "unknown"}));
      const bool wrap = !unknown.str().empty();
      if (wrap) {
        app.call({"namespace", "eval", "::movra", R"(
          unset -nocomplain theme_indexes_read
          proc theme_package_unknown {handler name args} {
            variable theme_indexes_read
            if {[info exists theme_indexes_read]} return
            set theme_indexes_read 1
            uplevel #0 [list {*}$handler $name {*}$args]
          })"});
        app.call({"package", "unknown", Obj(new_list_obj({"::movra::theme_package_unknown", unknown.str()}))});
      }
      try {
        app.call({"package", "require", "awdark"});
      } catch (const TkError&) {
        if (wrap) app.call({"package", "unknown", unknown});
        throw;
      }
      if (wrap) app.call({"package", "unknown", unknown});
      app.call({"ttk::style", "theme", "use", "awdark"});
      aw = true;
    }
  } catch (const TkError&) {
    aw = false;
  }
  if (!aw) app.call({"ttk::style", "theme", "use", "clam"});

  const std::string bg = colors::WINDOW_BG;
  const std::string fg = colors::TEXT;
  // Common colours for both themes (clam needs them all, awdark gets our window colour).
  app.call({"ttk::style",
            "configure",
            ".",
            "-background",
            bg,
            "-foreground",
            fg,
            "-fieldbackground",
            colors::ENTRY_BG,
            "-troughcolor",
            colors::SLIDER_TRACK,
            "-bordercolor",
            colors::ENTRY_BORDER,
            "-lightcolor",
            colors::FRAME_BG,
            "-darkcolor",
            colors::FRAME_BG,
            "-selectbackground",
            colors::BUTTON,
            "-selectforeground",
            "#ffffff",
            "-insertcolor",
            fg});
  app.call({"ttk::style", "map", ".", "-foreground", std::vector<std::string>{"disabled", colors::TEXT_DISABLED}});
  app.call({"ttk::style", "configure", "Treeview", "-background", colors::FRAME_BG, "-fieldbackground",
            colors::FRAME_BG, "-foreground", fg});
  app.call({"ttk::style", "map", "Treeview", "-background", std::vector<std::string>{"selected", colors::BUTTON},
            "-foreground", std::vector<std::string>{"selected", "#ffffff"}});
  app.call({"ttk::style", "configure", "Treeview.Heading", "-background", colors::FRAME_BG_NESTED, "-foreground", fg});
  app.call({"ttk::style", "configure", "TCombobox", "-fieldbackground", colors::ENTRY_BG, "-foreground", fg,
            "-background", colors::ENTRY_BG, "-arrowcolor", fg});
  app.call({"ttk::style", "map", "TCombobox", "-fieldbackground",
            std::vector<std::string>{"readonly", colors::ENTRY_BG}, "-foreground",
            std::vector<std::string>{"readonly", fg}});

  // Classic widgets (menus, canvases, toplevels) read the option database.
  const std::vector<std::pair<const char*, std::string>> options{
      {"*Background", bg},
      {"*Foreground", fg},
      {"*Menu.background", colors::FRAME_BG},
      {"*Menu.foreground", fg},
      {"*Menu.activeBackground", colors::BUTTON},
      {"*Menu.activeForeground", "#ffffff"},
      {"*Menu.disabledForeground", colors::TEXT_DISABLED},
      {"*Toplevel.background", bg},
      {"*Canvas.highlightThickness", "0"},
      {"*TCombobox*Listbox.background", colors::ENTRY_BG},
      {"*TCombobox*Listbox.foreground", fg},
      {"*TCombobox*Listbox.selectBackground", colors::BUTTON},
  };
  for (const auto& [k, v] : options) app.call({"option", "add", k, v, "widgetDefault"});
  app.call({".", "configure", "-background", bg});

  // Tk's file and folder choosers draw their file list on a canvas made white, with the text in the option
  // database's foreground: pale grey on white. A mixin gives the list the dark field colour and keeps the text
  // of items that lose the selection in that foreground (Tk resets it to black). A fixed script, no outside text.
  // Loading the icon list costs start-up a few milliseconds: the mixin goes on when a chooser first opens.
  app.call({"namespace", "eval", "::movra", R"(
    proc dark_icon_list {} {
      if {[catch {auto_load ::tk::IconList}]} return
      if {[info object isa class ::tk::IconList] && ![info object isa class ::movra::DarkIconList]} {
        oo::class create ::movra::DarkIconList {
          method Create {} {
            next
            my variable canvas
            $canvas configure -background [ttk::style lookup TEntry -fieldbackground]
          }
          method DrawSelection {} {
            next
            my variable canvas fill
            $canvas itemconfigure text -fill $fill
            $canvas itemconfigure selectionText -fill [ttk::style lookup TEntry -selectforeground focus]
          }
        }
        oo::define ::tk::IconList mixin ::movra::DarkIconList
      }
    })"});

  // Tk's named fonts in the mapped families.
  const std::string sans = map_font_family(app, "Roboto");
  const std::string mono = map_font_family(app, "Consolas");
  for (const char* named : {"TkDefaultFont", "TkTextFont", "TkMenuFont", "TkHeadingFont", "TkCaptionFont",
                            "TkSmallCaptionFont", "TkIconFont", "TkTooltipFont"})
    app.call({"font", "configure", named, "-family", sans});
  app.call({"font", "configure", "TkDefaultFont", "-size", -13});
  app.call({"font", "configure", "TkFixedFont", "-family", mono});
}

}  // namespace movra::tk
