/*
 * Builds rounded and ttk-based widgets whose options are kept as text and can be changed after
 * creation. Each constructor fills a state struct, creates the Tk widgets, binds events and passes
 * the state to keep_alive, which ties its life to the widget; the public class is a light handle
 * sharing it. configure() stores a value, then the state's apply() pushes it to Tk by a canvas
 * redraw or a per-widget ttk style. Fill colours go into a per-interpreter registry that
 * background_of searches upwards, so "transparent" and rounded corners take the colour behind
 * them.
 */
#include "tk/themed.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

namespace movra::tk {

namespace detail {

// Common state of a themed widget. Options are kept as text, as Tk does.
struct ThemedState : std::enable_shared_from_this<ThemedState> {
  App* app = nullptr;
  std::string path;
  // The Tk widget that takes native options and input. It equals path where one widget is enough,
  // and is a child of path where an outer frame gives the size in pixels.
  std::string inner;
  // Start of the search for the colour behind the widget, used for "transparent" and for the area
  // outside rounded corners.
  std::string parent;
  // The keys put in at construction are the whole set that configure() accepts, so a constructor
  // has to list each option its apply() reads, even when the value is empty.
  std::map<std::string, std::string> opts;
  virtual ~ThemedState() = default;

  // Stores first and applies second, because apply() is given just the key and reads the new value
  // from opts.
  void configure(const std::string& key, const std::string& value) {
    auto it = opts.find(key);
    if (it == opts.end()) throw TkError("unknown option \"" + key + "\"");
    it->second = value;
    apply(key);
  }
  // Checks each key before it stores the first value, so an unknown name leaves all options as
  // they were. A key given twice keeps the later value and is handed on twice.
  void configure(const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& kv : values)
      if (!opts.count(kv.first)) throw TkError("unknown option \"" + kv.first + "\"");
    std::vector<std::string> keys;
    for (const auto& kv : values) {
      opts[kv.first] = kv.second;
      keys.push_back(kv.first);
    }
    apply_all(keys);
  }
  // Gives the stored text. EntryState overrides this, since the text of an entry lives in the Tk
  // widget and not in opts.
  virtual std::string get(const std::string& key) const {
    auto it = opts.find(key);
    if (it == opts.end()) throw TkError("unknown option \"" + key + "\"");
    return it->second;
  }
  virtual void apply(const std::string& key) = 0;
  // Goes key by key unless a state can handle the group in one step, as ButtonState does to redraw
  // once.
  virtual void apply_all(const std::vector<std::string>& keys) {
    for (const auto& k : keys) apply(k);
  }
  // Overridden by the kinds that keep a plain Callback. Sliders, combo boxes and segmented buttons
  // hold functions that take a value, so configure("command", fn) throws for them.
  virtual void set_command(Callback) { throw TkError("this widget has no command"); }
};

}  // namespace detail

namespace {

using detail::ThemedState;

// ---- per-interpreter registries of the kit ----
struct Kit {
  Tcl_Interp* interp = nullptr;
  std::unordered_map<std::string, std::string> backgrounds;  // path -> fill seen by its children
  std::unordered_map<std::string, std::string> scrollables;  // frame path -> canvas path
  // Set once the wheel handler is bound on "all"; later scrollable frames then just add themselves
  // to scrollables.
  bool wheel_bound = false;
};

// Called by Tcl when the interpreter is deleted, with the pointer that kit() registered.
void free_kit(ClientData cd, Tcl_Interp*) { delete static_cast<Kit*>(cd); }

// One registry per interpreter, freed with it.
Kit& kit(App& app) {
  auto* k = static_cast<Kit*>(Tcl_GetAssocData(app.interp(), "movra::kit", nullptr));
  if (!k) {
    k = new Kit;
    k->interp = app.interp();
    Tcl_SetAssocData(app.interp(), "movra::kit", &free_kit, k);
  }
  return *k;
}

// Cuts off the last path component: ".a.b.c" gives ".a.b". A path such as ".a", the root "." and a
// name without a dot all give ".", so a walk upwards comes to an end.
std::string parent_of(const std::string& path) {
  auto pos = path.rfind('.');
  if (pos == std::string::npos || pos == 0) return ".";
  return path.substr(0, pos);
}

// Three cases: empty takes the fallback of the widget kind, "transparent" takes the fill
// registered behind the widget at this moment, and other text is passed on as written. Tk has no
// colour named "transparent", so option values have to come through here before they reach it.
std::string resolve_color(App& app, const std::string& parent, const std::string& c, const char* fallback) {
  if (c.empty()) return fallback;
  if (c == "transparent") return background_of(app, parent);
  return c;
}

std::string font_text(App& app, const std::optional<Font>& f) { return font_arg(app, f ? *f : default_font()).str(); }

// Parses "family size ?bold?" (a Tcl list) into a mapped Tk font description.
std::string font_from_text(App& app, const std::string& text) {
  // lrange serves as the list parser, so a braced family stays one item: "{Segoe UI} 12 bold"
  // gives family Segoe UI, size 12 and bold, and font_arg then maps the family and writes the size
  // as -12. The sign of the size is dropped, so -12 means the same as 12.
  std::vector<std::string> parts = app.call_list({"lrange", text, 0, "end"});
  Font f = default_font();
  if (!parts.empty()) f.family = parts[0];
  if (parts.size() > 1) f.size = std::abs(std::atoi(parts[1].c_str()));
  for (std::size_t i = 2; i < parts.size(); ++i) {
    if (parts[i] == "bold") f.bold = true;
    if (parts[i] == "italic") f.italic = true;
  }
  // A size of 0, or text that is no number and so reads as 0, falls back to the default of 13.
  if (f.size == 0) f.size = default_font().size;
  return font_arg(app, f).str();
}

// Empty text, or text that does not start with a number, reads as 0; to_double does the same.
int to_int(const std::string& s) { return std::atoi(s.c_str()); }
double to_double(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

// Binds on a bind tag (not a path) with the command owned by owner, event fields passed as words.
void bind_tag(App& app, const std::string& tag, const std::string& sequence, const std::string& owner,
              std::function<Flow(const std::vector<std::string>&)> fn) {
  // The command answers with text because a bind script cannot see a Flow value. It is created for
  // owner, a widget path, since a tag is not a widget whose end could remove the command.
  std::string cmd = app.create_command(CommandFn([f = std::move(fn)](const std::vector<std::string>& a) {
                                         Flow fl = f(a);
                                         return std::string(fl == Flow::Break ? "break" : "");
                                       }),
                                       owner);
  // the result "break" of our command is turned into a real break by the script
  app.call({"bind", tag, sequence, "if {[" + cmd + " %x %y %w %h %X %Y] eq {break}} break"});
}

// Inserts a private bind tag right after the widget's own path, so the user's bindings on the path never
// replace the kit's.
std::string add_private_tag(App& app, const std::string& path) {
  std::string tag = "MovraKit" + app.unique_name("t").substr(9);
  std::vector<std::string> tags = app.call_list({"bindtags", path});
  // Position 1 lies after the path's own bindings and before those of the widget class. A break in
  // a binding on the path therefore ends the event before the kit sees it.
  tags.insert(tags.begin() + 1, tag);
  app.call({"bindtags", path, tags});
  return tag;
}

// Twenty points for a smoothed canvas polygon, clockwise from the top left. Both ends of each
// straight side are listed twice, which makes Tk draw that side straight; each corner is listed
// once, so the curve bends towards it without reaching it. r must be at most half the shorter
// side, or the points of neighbouring corners would pass each other.
std::vector<double> rounded_points(double x1, double y1, double x2, double y2, double r) {
  return {x1 + r, y1,     x1 + r, y1,     x2 - r, y1,     x2 - r, y1,     x2, y1,     x2, y1 + r, x2, y1 + r, x2,
          y2 - r, x2,     y2 - r, x2,     y2,     x2 - r, y2,     x2 - r, y2, x1 + r, y2, x1 + r, y2, x1,     y2,
          x1,     y2 - r, x1,     y2 - r, x1,     y1 + r, x1,     y1 + r, x1, y1};
}

// Draws (or redraws) a rounded, bordered shape with tags prefix+"border" and prefix+"body".
void draw_shape(const Canvas& c, int w, int h, int radius, int border, const std::string& fill,
                const std::string& border_color, const std::string& prefix = "") {
  // The old items are removed by tag, so a redraw replaces the shape instead of piling up copies.
  // The prefix lets more than one shape share a canvas.
  c.delete_items(prefix + "border");
  c.delete_items(prefix + "body");
  // Tk reports a size of 1 for a widget that has not been laid out, and there is nothing sensible
  // to draw in it.
  if (w <= 1 || h <= 1) return;
  // Limits the radius to half the shorter side: 100 by 30 with radius 20 gives 15. With a border
  // of 2, the border shape is then drawn at inset 0 with radius 15 and the body at inset 2 with
  // radius 13, so the two curves keep an even distance.
  double r = std::min<double>(radius, std::min(w, h) / 2.0);
  auto shape = [&](double inset, const std::string& color, const std::string& tag) {
    double x1 = inset, y1 = inset, x2 = w - inset, y2 = h - inset;
    // A border thicker than half the widget leaves no room for the body, which is then left out.
    if (x2 <= x1 || y2 <= y1) return;
    double rr = std::max(0.0, r - inset);
    // With less than 1 px of radius left there is no corner to round, so a plain rectangle does.
    if (rr < 1.0)
      c.create_item("rectangle", {x1, y1, x2, y2}, {{"-fill", color}, {"-outline", ""}, {"-width", 0}, {"-tags", tag}});
    else
      c.create_item("polygon", rounded_points(x1, y1, x2, y2, rr),
                    {{"-fill", color}, {"-outline", ""}, {"-smooth", 1}, {"-tags", tag}});
  };
  if (border > 0 && !border_color.empty()) shape(0, border_color, prefix + "border");
  shape(border > 0 && !border_color.empty() ? border : 0, fill, prefix + "body");
  // Each call sends its item to the very bottom of the canvas. The border is lowered last and so
  // ends up under the body, and both lie under the caption.
  c.lower_item(prefix + "body");
  c.lower_item(prefix + "border");
}

// ---------------------------------------------------------------------------------------------- frame
struct FrameState : ThemedState {
  // The ttk style made for this one frame; its background is the parent's fill, as the frame
  // itself lies behind the canvas.
  std::string style;
  Canvas canvas;
  // Repaints from opts and the registry alone, so it can run at creation, on <Configure> and after
  // an option change alike. The canvas background takes the fill behind the frame, which is what
  // shows outside the rounded corners.
  void redraw() {
    // A handle can outlive the Tk widget, and configure() on it would otherwise draw on a canvas
    // that is gone.
    if (!canvas.exists()) return;
    const std::string bg = background_of(*app, parent);
    canvas.configure("-background", bg);
    int w = canvas.winfo_width(), h = canvas.winfo_height();
    // Before the first layout Tk gives 1 here, so the requested size stands in for it; the
    // <Configure> that comes with the layout draws the real size.
    if (w <= 1) w = to_int(opts["width"]);
    if (h <= 1) h = to_int(opts["height"]);
    std::string fill = fill_color();
    draw_shape(canvas, w, h, to_int(opts["corner_radius"]), to_int(opts["border_width"]), fill,
               resolve_color(*app, parent, opts["border_color"], colors::ENTRY_BORDER));
  }
  std::string fill_color() { return resolve_color(*app, parent, opts["fg_color"], colors::FRAME_BG); }
  void apply(const std::string& key) override {
    if (key == "width" || key == "height") {
      // Changes what the frame asks for. The canvas follows through its relative placement, and
      // its <Configure> draws the new size.
      app->call({path, "configure", "-" + key, to_int(opts[key])});
    }
    if (key == "fg_color") {
      // Children find their background through this entry, so it has to change together with the
      // drawn fill.
      kit(*app).backgrounds[path] = fill_color();
      style_configure(*app, style, {{"-background", background_of(*app, parent)}});
    }
    redraw();
  }
};

// ---------------------------------------------------------------------------------------------- button
struct ButtonState : ThemedState {
  Canvas canvas;
  Callback command;
  // Follows the <Enter> and <Leave> bindings, also while the button is disabled.
  bool hover = false;
  // The last caption fitted, by font, caption and room: a hover or a state change redraws without measuring.
  std::string fitted_for, fitted_font;
  // The hover colour applies just while the button is enabled. As hover is tracked in either
  // state, enabling the button under the pointer shows the hover colour at once.
  std::string fill() const {
    const auto& o = opts;
    if (hover && o.at("state") == "normal") return o.at("hover_color");
    return o.at("fg_color");
  }
  // The one place that paints the button: changes of hover, state, size, colour and caption all
  // end here.
  void redraw() {
    if (!canvas.exists()) return;
    // Takes the size from the options and not from the layout; the release binding tests the
    // pointer against the same two numbers.
    int w = to_int(opts["width"]), h = to_int(opts["height"]);
    canvas.configure({{"-width", w}, {"-height", h}, {"-background", background_of(*app, parent)}});
    const std::string fill_c = resolve_color(*app, parent, fill(), colors::BUTTON);
    draw_shape(canvas, w, h, to_int(opts["corner_radius"]), to_int(opts["border_width"]), fill_c,
               opts["border_color"] == "" ? std::string() : resolve_color(*app, parent, opts["border_color"], ""));
    // The caption is made anew each time, since its font, colour and centre may all have changed.
    canvas.delete_items("text");
    const bool enabled = opts["state"] == "normal";
    std::string tc = enabled ? resolve_color(*app, parent, opts["text_color"], colors::TEXT)
                             : resolve_color(*app, parent, opts["text_color_disabled"], colors::TEXT_DISABLED);
    canvas.create_text(w / 2.0, h / 2.0, opts["text"],
                       {{"-fill", tc}, {"-font", caption_font(w)}, {"-anchor", "center"}, {"-tags", "text"}});
    canvas.configure("-cursor", enabled ? "hand2" : "");
  }
  // The button's font, or when the caption has no room in the button's width (a folder name, say) a narrower
  // cut of its family, then a smaller size down to 6 px: the button keeps its size and shows the whole caption.
  std::string caption_font(int w) {
    const std::string font = opts["font"];
    const std::string text = opts["text"];
    // Leaves 2 px free on either side of the caption.
    const int room = w - 4;
    // The font, the room and the caption decide the fit; the line feeds keep the three apart.
    // Colour and hover are not in the key, so those changes reuse the last result.
    std::string key = font + '\n' + std::to_string(room) + '\n' + text;
    if (key == fitted_for) return fitted_font;
    fitted_font = fit_caption(font, text, room);
    // Stored after the fit has succeeded, so an error while measuring does not pair this key with
    // the font of an earlier caption.
    fitted_for = std::move(key);
    return fitted_font;
  }
  // Tries the font itself, then narrower families at the same size, then smaller sizes. Say the
  // room is 96 and the caption takes 120 px in Roboto at -13: a condensed cut that takes 100 px is
  // kept as the narrowest so far, then measured at -12, -11 and so on until the width is 96 or
  // less. At -6 the search ends, and that size is used even if the caption is still wider than the
  // room.
  std::string fit_caption(const std::string& font, const std::string& text, int room) {
    auto width_in = [&](const std::string& f) {
      // Holding the font keeps it open from this measure to the drawing, and for the next caption.
      hold_font(*app, f);
      return static_cast<int>(app->call_int({"font", "measure", Obj(new_string_obj(f)), text}));
    };
    if (text.empty()) return font;
    const int own_width = width_in(font);
    if (own_width <= room) return font;
    std::vector<std::string> parts = app->call_list({"lrange", Obj(new_string_obj(font)), 0, "end"});
    // Without a size item there is nothing to shrink, and parts[1] below would not exist.
    if (parts.size() < 2) return font;
    // The first cut that holds the caption; else smaller sizes of the narrowest one for it.
    std::string fitted = font;
    int fitted_width = own_width;
    const std::string own_family = parts[0];
    for (const std::string& family : narrower_font_families(*app, own_family)) {
      parts[0] = family;
      const std::string f = Obj(new_list_obj(parts)).str();
      const int width = width_in(f);
      if (width <= room) return f;
      // Remembers the narrowest cut that was still too wide, so that shrinking starts from the
      // best candidate and loses the fewest sizes.
      if (width < fitted_width) {
        fitted = f;
        fitted_width = width;
      }
    }
    parts = app->call_list({"lrange", Obj(new_string_obj(fitted)), 0, "end"});
    // The size is negative, meaning pixels: -13 starts this loop at 12. A font of 6 px or less
    // never enters the loop and keeps its size.
    for (int size = std::abs(to_int(parts[1])) - 1; size >= 6; --size) {
      parts[1] = std::to_string(-size);
      fitted = Obj(new_list_obj(parts)).str();
      if (width_in(fitted) <= room) break;
    }
    return fitted;
  }
  // The part of apply() that does not draw: it rejects an unknown state and turns the font text
  // into its mapped form, with the family first and the size second, as fit_caption expects it.
  void take(const std::string& key) {
    if (key == "state" && opts["state"] != "normal" && opts["state"] != "disabled")
      throw TkError("bad state \"" + opts["state"] + "\": must be normal or disabled");
    if (key == "font") opts["font"] = font_from_text(*app, opts["font"]);
  }
  void apply(const std::string& key) override {
    take(key);
    redraw();
  }
  // A new size and font together are drawn (and the caption fitted) once.
  void apply_all(const std::vector<std::string>& keys) override {
    for (const auto& k : keys) take(k);
    redraw();
  }
  void set_command(Callback fn) override { command = std::move(fn); }
  // Shared by the mouse binding and invoke(), so both obey the state. True means that the command
  // ran; a disabled button, or one without a command, gives false.
  bool click() {
    if (opts["state"] != "normal" || !command) return false;
    Callback c = command;  // the command may reconfigure or destroy the button
    c();
    return true;
  }
};

// ---------------------------------------------------------------------------------------------- label
struct LabelState : ThemedState {
  // Empty when the label was built without a sizing frame, which is how apply() knows whether
  // there is a frame to colour as well.
  std::string frame_style;
  void apply(const std::string& key) override {
    const std::string bg = resolve_color(*app, parent, opts["fg_color"], colors::WINDOW_BG);
    if (key == "text")
      app->call({inner, "configure", "-text", opts["text"]});
    else if (key == "fg_color") {
      app->call({inner, "configure", "-background", bg});
      if (!frame_style.empty()) style_configure(*app, frame_style, {{"-background", bg}});
    } else if (key == "text_color")
      app->call({inner, "configure", "-foreground", resolve_color(*app, parent, opts["text_color"], colors::TEXT)});
    else if (key == "font") {
      // Written back in mapped form, so a later cget("font") gives the description that Tk was
      // given.
      opts["font"] = font_from_text(*app, opts["font"]);
      app->call({inner, "configure", "-font", opts["font"]});
    } else if (key == "anchor" || key == "justify" || key == "wraplength" || key == "image" || key == "compound")
      app->call({inner, "configure", "-" + key, opts[key]});
    else if (key == "width" || key == "height") {
      // Sizes are in pixels and belong to the outer frame. A label without one is left alone,
      // because ttk::label counts its own -width in characters.
      if (inner != path) app->call({path, "configure", "-" + key, to_int(opts[key])});
    }
  }
};

// ---------------------------------------------------------------------------------------------- entry
struct EntryState : ThemedState {
  std::string style;
  // True while the Tk entry holds the hint and not the user's text. Reads and edits have to look
  // at it first, or the hint would be handed out as input.
  bool placeholder_on = false;
  // Follows the focus bindings; the hint is not put back while the user is in the entry.
  bool focused = false;
  std::string text_color() { return resolve_color(*app, parent, opts["text_color"], colors::TEXT); }
  // The hint is real text inserted into the Tk entry, so it goes in just when the entry is empty.
  // Does nothing if the hint is already there or no hint text is set.
  void show_placeholder() {
    if (placeholder_on || opts["placeholder_text"].empty()) return;
    if (!app->call({inner, "get"}).empty()) return;
    placeholder_on = true;
    // A disabled entry ignores insert and delete, so it is made normal for the edit and disabled
    // again after it.
    bool was_disabled = opts["state"] == "disabled";
    if (was_disabled) app->call({inner, "configure", "-state", "normal"});
    // In a masked entry the hint would otherwise appear as mask characters.
    app->call({inner, "configure", "-show", ""});
    app->call({inner, "insert", 0, opts["placeholder_text"]});
    app->call({inner, "configure", "-foreground",
               resolve_color(*app, parent, opts["placeholder_text_color"], colors::PLACEHOLDER)});
    if (was_disabled) app->call({inner, "configure", "-state", "disabled"});
  }
  // Undoes show_placeholder: empties the entry and gives back the text colour and the mask. It has
  // to run before user text goes in, or the two would be joined.
  void hide_placeholder() {
    if (!placeholder_on) return;
    // Cleared before the calls to Tk, so the entry counts as holding user text from here on.
    placeholder_on = false;
    bool was_disabled = opts["state"] == "disabled";
    if (was_disabled) app->call({inner, "configure", "-state", "normal"});
    app->call({inner, "delete", 0, "end"});
    app->call({inner, "configure", "-foreground", text_color(), "-show", opts["show"]});
    if (was_disabled) app->call({inner, "configure", "-state", "disabled"});
  }
  void apply(const std::string& key) override {
    if (key == "text") {
      set_text(opts["text"]);
    } else if (key == "placeholder_text" || key == "placeholder_text_color") {
      if (placeholder_on) {
        // Taken out and put in again, because show_placeholder does nothing while a hint is
        // showing. If the new hint text is empty, the entry simply stays empty.
        hide_placeholder();
        if (!focused) show_placeholder();
      } else if (!focused) {
        show_placeholder();
      }
    } else if (key == "fg_color" || key == "border_color") {
      style_configure(*app, style,
                      {{"-fieldbackground", resolve_color(*app, parent, opts["fg_color"], colors::ENTRY_BG)},
                       {"-bordercolor", resolve_color(*app, parent, opts["border_color"], colors::ENTRY_BORDER)}});
    } else if (key == "text_color") {
      // While the hint shows it keeps its own colour; hide_placeholder reads the new text colour
      // from opts later.
      if (!placeholder_on) app->call({inner, "configure", "-foreground", text_color()});
      style_configure(*app, style, {{"-insertcolor", text_color()}});
    } else if (key == "font") {
      opts["font"] = font_from_text(*app, opts["font"]);
      app->call({inner, "configure", "-font", opts["font"]});
    } else if (key == "show") {
      // A mask turns selection export off; clearing the mask later does not turn it on again.
      if (!opts["show"].empty()) app->call({inner, "configure", "-exportselection", 0});
      // With the hint showing, the mask waits in opts until hide_placeholder sets it.
      if (!placeholder_on) app->call({inner, "configure", "-show", opts["show"]});
    } else if (key == "state") {
      if (opts["state"] != "normal" && opts["state"] != "disabled" && opts["state"] != "readonly")
        throw TkError("bad state \"" + opts["state"] + "\"");
      app->call({inner, "configure", "-state", opts["state"]});
    } else if (key == "justify") {
      app->call({inner, "configure", "-justify", opts["justify"]});
    }
  }
  std::string get_text() const { return placeholder_on ? std::string() : app->call({inner, "get"}); }
  std::string get(const std::string& key) const override {
    if (key == "text") return get_text();
    return ThemedState::get(key);
  }
  // Replaces the whole text. The hint is removed first, which also restores the colour and mask
  // that the new text needs.
  void set_text(const std::string& t) {
    hide_placeholder();
    bool was_disabled = opts["state"] == "disabled";
    if (was_disabled) app->call({inner, "configure", "-state", "normal"});
    app->call({inner, "delete", 0, "end"});
    app->call({inner, "insert", 0, t});
    if (was_disabled) app->call({inner, "configure", "-state", "disabled"});
    // The Tk entry holds the text and get("text") reads it there, so no second copy stays in opts
    // to go stale.
    opts["text"] = "";
    if (t.empty() && !focused) show_placeholder();
  }
};

// ---------------------------------------------------------------------------------------------- check box
struct CheckState : ThemedState {
  std::string style;
  // The Tcl variable with the on or off value. It may be one the caller named, shared with other
  // widgets or code.
  std::string var;
  Callback command;
  void apply(const std::string& key) override {
    if (key == "text")
      app->call({inner, "configure", "-text", opts["text"]});
    else if (key == "text_color")
      style_configure(*app, style, {{"-foreground", resolve_color(*app, parent, opts["text_color"], colors::TEXT)}});
    else if (key == "fg_color")
      style_map(*app, style, "-indicatorbackground",
                {"selected", resolve_color(*app, parent, opts["fg_color"], colors::BUTTON)});
    else if (key == "font") {
      opts["font"] = font_from_text(*app, opts["font"]);
      style_configure(*app, style, {{"-font", opts["font"]}});
    } else if (key == "state") {
      if (opts["state"] != "normal" && opts["state"] != "disabled") throw TkError("bad state");
      // ttk keeps states as flags: "!disabled" clears that flag and leaves the others, such as
      // selected, untouched.
      app->call({inner, "state", opts["state"] == "normal" ? "!disabled" : "disabled"});
    }
  }
  void set_command(Callback fn) override { command = std::move(fn); }
};

// ---------------------------------------------------------------------------------------------- segmented
struct SegmentedState : ThemedState {
  // values[i] is the caption of buttons[i]; recolor() and click() rely on the two lists having the
  // same order.
  std::vector<std::string> values;
  std::vector<RoundedButton> buttons;
  std::string selected;
  std::string style;
  std::function<void(const std::string&)> command;
  // Works out the colours of each segment from selected alone, so callers set selected and then
  // call this. If no value matches, all segments get the unselected colours; equal values light up
  // together.
  void recolor() {
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      const bool sel = values[i] == selected;
      buttons[i].configure("fg_color", sel ? opts["selected_color"] : opts["unselected_color"]);
      buttons[i].configure("hover_color", sel ? opts["selected_hover_color"] : opts["unselected_hover_color"]);
    }
  }
  void apply(const std::string& key) override {
    if (key == "state") {
      for (auto& b : buttons) b.configure("state", opts["state"]);
    } else if (key == "text_color") {
      for (auto& b : buttons) b.configure("text_color", opts["text_color"]);
    } else if (key == "fg_color") {
      style_configure(*app, style,
                      {{"-background", resolve_color(*app, parent, opts["fg_color"], colors::SEGMENT_UNSELECTED)}});
    } else {
      // The selected and unselected colours, with their hover versions, are read from opts in
      // there.
      recolor();
    }
  }
};

// ---------------------------------------------------------------------------------------------- slider
struct SliderState : ThemedState {
  std::string style;
  std::string var;
  std::function<void(double)> command;
  // True while the slider's command writes the variable, so that a nested call of the command
  // returns at once instead of recursing.
  bool in_command = false;
  // Limits v to the range and moves it to the nearest step. From 0 to 10 in 4 steps a step is 2.5,
  // so 3.4 is 1.36 steps, rounds to 1 and gives 2.5. A reversed range works too: from 10 to 0 the
  // step is -2.5, 3.4 is 2.64 steps, rounds to 3 and gives 2.5 again.
  double snap(double v) {
    double from = to_double(opts["from"]), to = to_double(opts["to"]);
    double lo = std::min(from, to), hi = std::max(from, to);
    v = std::clamp(v, lo, hi);
    int steps = to_int(opts["number_of_steps"]);
    // No steps means a continuous slider. An empty range is left out as well, as its step of 0
    // would be a divisor.
    if (steps > 0 && hi > lo) {
      double step = (to - from) / steps;
      v = from + std::round((v - from) / step) * step;
      // The multiplication can land a hair outside the range in floating point, so the limit is
      // applied again.
      v = std::clamp(v, lo, hi);
    }
    return v;
  }
  void apply(const std::string& key) override {
    // A new number_of_steps needs no call to Tk: snap() reads it at the next move or set.
    if (key == "from" || key == "to") {
      app->call({inner, "configure", "-from", to_double(opts["from"]), "-to", to_double(opts["to"])});
    } else if (key == "number_of_steps") {
    } else if (key == "fg_color") {
      style_configure(*app, style,
                      {{"-troughcolor", resolve_color(*app, parent, opts["fg_color"], colors::SLIDER_TRACK)}});
    } else if (key == "button_color" || key == "progress_color" || key == "button_hover_color") {
      style_configure(*app, style,
                      {{"-background", resolve_color(*app, parent, opts["button_color"], colors::BUTTON)}});
      // A mapped colour wins over a configured one while its state holds, so the hover colour
      // belongs in the map for "active".
      style_map(*app, style, "-background",
                {"active", resolve_color(*app, parent, opts["button_hover_color"], colors::BUTTON_HOVER)});
    } else if (key == "state") {
      if (opts["state"] != "normal" && opts["state"] != "disabled") throw TkError("bad state");
      app->call({inner, "state", opts["state"] == "normal" ? "!disabled" : "disabled"});
    }
  }
};

// ---------------------------------------------------------------------------------------------- progress
struct ProgressState : ThemedState {
  std::string style;
  void apply(const std::string& key) override {
    if (key == "fg_color")
      style_configure(*app, style,
                      {{"-troughcolor", resolve_color(*app, parent, opts["fg_color"], colors::SLIDER_TRACK)}});
    else if (key == "progress_color")
      style_configure(*app, style,
                      {{"-background", resolve_color(*app, parent, opts["progress_color"], colors::BUTTON)}});
    else if (key == "mode") {
      if (opts["mode"] != "determinate" && opts["mode"] != "indeterminate") throw TkError("bad mode");
      app->call({inner, "configure", "-mode", opts["mode"]});
    }
  }
};

// ---------------------------------------------------------------------------------------------- scrollable
struct ScrollState : FrameState {
  // The frame that callers put their children in. It sits in view as a canvas window item, which
  // is what makes it scroll.
  std::string interior;
  // The canvas that scrolls, separate from the inherited one, which draws the rounded shape behind
  // it.
  Canvas view;
  std::string interior_style;
  std::string label;
  void apply(const std::string& key) override {
    if (key == "fg_color") {
      // The view, the interior and the label cover the drawn shape and paint their own background.
      // Each has to get the new fill, or the old colour would stay in the middle of the frame.
      const std::string fill = fill_color();
      kit(*app).backgrounds[path] = fill;
      // Children of the interior reach this entry before that of the outer frame, so both have to
      // agree.
      kit(*app).backgrounds[interior] = fill;
      view.configure("-background", fill);
      style_configure(*app, interior_style, {{"-background", fill}});
      if (!label.empty()) app->call({label, "configure", "-background", fill});
      redraw();
    } else if (key == "label_text") {
      // The label is packed above the view at creation or not at all; it cannot be added later
      // through this option.
      if (label.empty()) throw TkError("this frame was made without a label");
      app->call({label, "configure", "-text", opts["label_text"]});
    } else {
      FrameState::apply(key);
    }
  }
};

// ---------------------------------------------------------------------------------------------- combo
struct ComboState : ThemedState {
  std::string style;
  std::function<void(const std::string&)> command;
  void apply(const std::string& key) override {
    if (key == "values") {
      // The option is already Tcl list text, so it is handed over as one object and Tk splits it
      // into the items.
      app->call({inner, "configure", "-values", Obj(new_string_obj(opts["values"]))});
    } else if (key == "fg_color") {
      style_configure(*app, style,
                      {{"-fieldbackground", resolve_color(*app, parent, opts["fg_color"], colors::ENTRY_BG)}});
      // The box is readonly whenever it is enabled, and the theme maps this colour for readonly.
      // The mapped value wins, so setting the plain one alone would change nothing on screen.
      style_map(*app, style, "-fieldbackground",
                {"readonly", resolve_color(*app, parent, opts["fg_color"], colors::ENTRY_BG)});
    } else if (key == "text_color") {
      style_configure(*app, style, {{"-foreground", resolve_color(*app, parent, opts["text_color"], colors::TEXT)}});
      style_map(*app, style, "-foreground",
                {"readonly", resolve_color(*app, parent, opts["text_color"], colors::TEXT)});
    } else if (key == "border_color") {
      style_configure(*app, style,
                      {{"-bordercolor", resolve_color(*app, parent, opts["border_color"], colors::ENTRY_BORDER)}});
    } else if (key == "font") {
      opts["font"] = font_from_text(*app, opts["font"]);
      app->call({inner, "configure", "-font", opts["font"]});
    } else if (key == "state") {
      const std::string& s = opts["state"];
      // "normal" is treated as "readonly": a value can be picked from the list but not typed.
      if (s == "normal" || s == "readonly")
        app->call({inner, "configure", "-state", "readonly"});
      else if (s == "disabled")
        app->call({inner, "configure", "-state", "disabled"});
      else
        throw TkError("bad state");
    }
  }
};

// ---------------------------------------------------------------------------------------------- toplevel
struct ToplevelState : ThemedState {
  void apply(const std::string& key) override {
    if (key == "fg_color") {
      std::string c = opts["fg_color"].empty() ? std::string(colors::WINDOW_BG) : opts["fg_color"];
      // This entry stops background_of at the window, before it would go on to the parent window
      // with its own colour.
      kit(*app).backgrounds[path] = c;
      app->call({path, "configure", "-background", c});
    } else if (key == "title") {
      app->call({"wm", "title", path, opts["title"]});
    }
  }
};

// The state lives as long as the Tk widget: an owned command holds it, so a handle may be dropped.
void keep_alive(App& app, const std::shared_ptr<ThemedState>& s) {
  // The command does nothing when called; what counts is the pointer it captures. The event
  // handlers hold weak pointers, so this capture and any handles are what keep the state alive.
  app.create_command(Callback([s] {}), s->path);
}

// A style name of its own for each widget, so that a colour change reaches that widget alone. What
// the new name does not set, ttk takes from the name after the first dot.
std::string new_style(App& app, const char* base) {
  // "MovraKit12.TLabel": derives from the theme's base style
  return "MovraKit" + app.unique_name("s").substr(9) + "." + base;
}

}  // namespace

// ================================================================================================ public

std::string background_of(App& app, const std::string& path) {
  // Walks upwards to the nearest registered fill: for ".a.b.c" it tries ".a.b.c", ".a.b", ".a" and
  // ".", then gives the window colour. Widgets that were never registered are passed over, so a
  // plain frame in between does not hide the fill around it.
  Kit& k = kit(app);
  std::string p = path;
  while (true) {
    auto it = k.backgrounds.find(p);
    if (it != k.backgrounds.end()) return it->second;
    if (p == "." || p.empty()) return colors::WINDOW_BG;
    p = parent_of(p);
  }
}

// The Widget base is initialised before s_, so s is still intact when its app and path are read
// here. s must not be null.
ThemedWidget::ThemedWidget(std::shared_ptr<detail::ThemedState> s) : Widget(*s->app, s->path), s_(std::move(s)) {}

void ThemedWidget::configure(const std::string& key, const std::string& value) const {
  // A leading dash marks a native Tk option, which goes to the widget at path and past the option
  // map; cget() makes the same split.
  if (!key.empty() && key[0] == '-') {
    Widget::configure(key, value);
    return;
  }
  s_->configure(key, value);
}

void ThemedWidget::configure_all(const std::vector<std::pair<std::string, std::string>>& values) const {
  s_->configure(values);
}

// Lets the command be replaced after creation. The Tk side needs no change, because the callbacks
// look the function up in the state on each call.
void ThemedWidget::configure(const std::string& key, Callback fn) const {
  if (key != "command") throw TkError("only \"command\" takes a function");
  s_->set_command(std::move(fn));
}

std::string ThemedWidget::cget(const std::string& key) const {
  if (!key.empty() && key[0] == '-') return Widget::cget(key);
  return s_->get(key);
}

// For native calls that have to reach the real widget, such as giving the focus to the entry
// inside its frame.
Widget ThemedWidget::inner() const { return Widget(*app_, s_->inner); }

// ---------------------------------------------------------------------------------------------- frame
RoundedFrame::RoundedFrame(App& app, const std::string& parent, const FrameOptions& o)
    : ThemedWidget([&] {
        // The base class needs the finished state as its argument, so the widget is built in a
        // lambda before app_ and s_ exist; the code in here has to use app and s. The constructors
        // below follow the same pattern.
        auto s = std::make_shared<FrameState>();
        s->app = &app;
        s->parent = parent;
        s->path = app.child_path(parent);
        s->inner = s->path;
        s->opts = {{"fg_color", o.fg_color},
                   {"border_color", o.border_color},
                   {"border_width", std::to_string(o.border_width)},
                   {"corner_radius", std::to_string(o.corner_radius)},
                   {"width", std::to_string(o.width)},
                   {"height", std::to_string(o.height)}};
        s->style = new_style(app, "TFrame");
        style_configure(app, s->style, {{"-background", background_of(app, parent)}});
        app.call({"ttk::frame", s->path, "-style", s->style, "-width", o.width, "-height", o.height});
        // Registered before the caller can create anything inside, so the first child already
        // finds the right fill.
        kit(app).backgrounds[s->path] = s->fill_color();
        s->canvas = Canvas::create(
            app, s->path,
            {{"-highlightthickness", 0}, {"-borderwidth", 0}, {"-background", background_of(app, parent)}});
        // The relative size keeps the canvas as large as the frame. place does not change the size
        // the frame asks for, so children packed or gridded into it can still decide that.
        s->canvas.place({{"-x", 0}, {"-y", 0}, {"-relwidth", 1.0}, {"-relheight", 1.0}});
        // Kept at the bottom of the stacking order, or it would cover the widgets put into the
        // frame.
        s->canvas.lower();
        // The handler must not own the state: once the widget and its handles are gone, lock()
        // fails and the event is ignored.
        std::weak_ptr<FrameState> weak = s;
        app.bind(s->canvas.path(), "<Configure>", [weak](const Event&) {
          if (auto st = weak.lock()) st->redraw();
        });
        s->redraw();
        keep_alive(app, s);
        return std::static_pointer_cast<detail::ThemedState>(s);
      }()) {}

// ---------------------------------------------------------------------------------------------- button
RoundedButton::RoundedButton(App& app, const std::string& parent, ButtonOptions o)
    : ThemedWidget([&] {
        auto s = std::make_shared<ButtonState>();
        s->app = &app;
        s->parent = parent;
        s->path = app.child_path(parent);
        s->inner = s->path;
        // The fill and hover colours get their defaults here, as fill() picks one of the two
        // without a fallback of its own. The text and border colours may stay empty and are
        // settled at each redraw.
        s->opts = {{"text", o.text},
                   {"fg_color", o.fg_color.empty() ? std::string(colors::BUTTON) : o.fg_color},
                   {"hover_color", o.hover_color.empty() ? std::string(colors::BUTTON_HOVER) : o.hover_color},
                   {"text_color", o.text_color},
                   {"text_color_disabled", o.text_color_disabled},
                   {"border_color", o.border_color},
                   {"border_width", std::to_string(o.border_width)},
                   {"corner_radius", std::to_string(o.corner_radius)},
                   {"width", std::to_string(o.width)},
                   {"height", std::to_string(o.height)},
                   {"font", font_text(app, o.font)},
                   {"state", o.enabled ? "normal" : "disabled"}};
        s->command = std::move(o.command);
        s->canvas = Canvas::create(
            app, parent, {{"-highlightthickness", 0}, {"-borderwidth", 0}, {"-width", o.width}, {"-height", o.height}});
        // Canvas::create picked its own path; keep it
        s->path = s->canvas.path();
        s->inner = s->path;
        // path is final from here on, and the tag and its commands have to belong to the real
        // widget.
        const std::string tag = add_private_tag(app, s->path);
        std::weak_ptr<ButtonState> weak = s;
        bind_tag(app, tag, "<Enter>", s->path, [weak](const std::vector<std::string>&) {
          if (auto st = weak.lock()) {
            st->hover = true;
            st->redraw();
          }
          return Flow::Continue;
        });
        bind_tag(app, tag, "<Leave>", s->path, [weak](const std::vector<std::string>&) {
          if (auto st = weak.lock()) {
            st->hover = false;
            st->redraw();
          }
          return Flow::Continue;
        });
        // Acts on release and not on press. Tk sends the release to the widget where the press
        // began, with coordinates relative to it, so dragging off to x = -3 before letting go
        // cancels the click.
        bind_tag(app, tag, "<ButtonRelease-1>", s->path, [weak](const std::vector<std::string>& a) {
          auto st = weak.lock();
          if (!st || a.size() < 2) return Flow::Continue;
          // %w %h are not given for button events: the button's own size decides "inside"
          const int x = to_int(a[0]), y = to_int(a[1]);
          const int w = to_int(st->opts["width"]), h = to_int(st->opts["height"]);
          if (x >= 0 && y >= 0 && x < w && y < h) st->click();
          return Flow::Continue;
        });
        s->redraw();
        keep_alive(app, s);
        return std::static_pointer_cast<detail::ThemedState>(s);
      }()) {}

// The family is mapped here and once more in take(); the second pass leaves an already mapped
// family as it is.
void RoundedButton::set_font(const Font& f) const { configure("font", font_arg(*app_, f).str()); }
// Runs the command as a mouse click would, with the same check of the state, and tells whether it
// ran.
bool RoundedButton::invoke() const { return static_cast<ButtonState&>(*s_).click(); }
bool RoundedButton::hovered() const { return static_cast<ButtonState&>(*s_).hover; }

// ---------------------------------------------------------------------------------------------- label
ThemedLabel::ThemedLabel(App& app, const std::string& parent, const LabelOptions& o)
    : ThemedWidget([&] {
        auto s = std::make_shared<LabelState>();
        s->app = &app;
        s->parent = parent;
        s->opts = {{"text", o.text},
                   {"fg_color", o.fg_color},
                   {"text_color", o.text_color},
                   {"font", font_text(app, o.font)},
                   {"anchor", o.anchor},
                   {"justify", o.justify},
                   {"wraplength", std::to_string(o.wraplength)},
                   {"image", o.image},
                   {"compound", o.compound.empty() ? std::string("none") : o.compound},
                   {"width", std::to_string(o.width)},
                   {"height", std::to_string(o.height)}};
        const std::string bg = resolve_color(app, parent, o.fg_color, colors::WINDOW_BG);
        Args label_opts;
        // Used for both layouts, so the label gets the same options whether it is the widget
        // itself or sits inside a frame.
        auto make_label = [&](const std::string& lpath) {
          app.call({"ttk::label", lpath, "-text", o.text, "-background", bg, "-foreground",
                    resolve_color(app, parent, o.text_color, colors::TEXT), "-font", s->opts["font"], "-anchor",
                    o.anchor, "-justify", o.justify, "-wraplength", o.wraplength, "-compound", s->opts["compound"]});
          if (!o.image.empty()) app.call({lpath, "configure", "-image", o.image});
        };
        // A size in pixels needs a frame around the label, with propagation off so that the
        // label's own size does not override it. A side left at 0 becomes 1: 120 by 0 makes a
        // frame of 120 by 1, which the parent's layout may stretch.
        if (o.width > 0 || o.height > 0) {
          s->path = app.child_path(parent);
          s->frame_style = new_style(app, "TFrame");
          style_configure(app, s->frame_style, {{"-background", bg}});
          app.call({"ttk::frame", s->path, "-style", s->frame_style, "-width", std::max(o.width, 1), "-height",
                    std::max(o.height, 1)});
          app.call({"pack", "propagate", s->path, 0});
          s->inner = app.child_path(s->path);
          make_label(s->inner);
          app.call({"pack", s->inner, "-fill", "both", "-expand", 1});
        } else {
          s->path = app.child_path(parent);
          s->inner = s->path;
          make_label(s->path);
        }
        keep_alive(app, s);
        return std::static_pointer_cast<detail::ThemedState>(s);
      }()) {}

void ThemedLabel::set_font(const Font& f) const { configure("font", font_arg(*app_, f).str()); }

// ---------------------------------------------------------------------------------------------- entry
ThemedEntry::ThemedEntry(App& app, const std::string& parent, const EntryOptions& o)
    : ThemedWidget([&] {
        auto s = std::make_shared<EntryState>();
        s->app = &app;
        s->parent = parent;
        // "text" is listed so that configure() and cget() accept the key; its value is read from
        // the Tk entry.
        s->opts = {{"text", ""},
                   {"placeholder_text", o.placeholder_text},
                   {"placeholder_text_color", o.placeholder_text_color},
                   {"fg_color", o.fg_color},
                   {"text_color", o.text_color},
                   {"border_color", o.border_color},
                   {"font", font_text(app, o.font)},
                   {"show", o.show},
                   {"state", "normal"},
                   {"justify", o.justify}};
        s->path = app.child_path(parent);
        const std::string fstyle = new_style(app, "TFrame");
        style_configure(app, fstyle, {{"-background", background_of(app, parent)}});
        app.call({"ttk::frame", s->path, "-style", fstyle, "-width", o.width, "-height", o.height});
        // With propagation off the frame keeps its size in pixels and the entry fills it. Left to
        // itself the entry would ask for a width counted in characters.
        app.call({"pack", "propagate", s->path, 0});
        s->style = new_style(app, "TEntry");
        style_configure(app, s->style,
                        {{"-fieldbackground", resolve_color(app, parent, o.fg_color, colors::ENTRY_BG)},
                         {"-bordercolor", resolve_color(app, parent, o.border_color, colors::ENTRY_BORDER)},
                         {"-insertcolor", s->text_color()}});
        s->inner = app.child_path(s->path);
        app.call({"ttk::entry", s->inner, "-style", s->style, "-font", s->opts["font"], "-foreground", s->text_color(),
                  "-show", o.show, "-justify", o.justify});
        // a masked entry never hands its text to other programs through the X selection
        if (!o.show.empty()) app.call({s->inner, "configure", "-exportselection", 0});
        app.call({"pack", s->inner, "-fill", "both", "-expand", 1});
        // The bindings go on the inner entry, because that is the widget that receives the focus.
        const std::string tag = add_private_tag(app, s->inner);
        std::weak_ptr<EntryState> weak = s;
        bind_tag(app, tag, "<FocusIn>", s->inner, [weak](const std::vector<std::string>&) {
          if (auto st = weak.lock()) {
            st->focused = true;
            st->hide_placeholder();
          }
          return Flow::Continue;
        });
        bind_tag(app, tag, "<FocusOut>", s->inner, [weak](const std::vector<std::string>&) {
          if (auto st = weak.lock()) {
            st->focused = false;
            st->show_placeholder();
          }
          return Flow::Continue;
        });
        // Needs the Tk entry to exist, as it reads and changes it. The entry starts empty and
        // without focus, so a given hint shows from the start.
        s->show_placeholder();
        keep_alive(app, s);
        return std::static_pointer_cast<detail::ThemedState>(s);
      }()) {}

// The constructor made s_ as an EntryState, which is what makes this cast valid; the methods of
// the other classes rely on the same pairing.
std::string ThemedEntry::get() const { return static_cast<EntryState&>(*s_).get_text(); }
void ThemedEntry::set(const std::string& text) const { static_cast<EntryState&>(*s_).set_text(text); }
void ThemedEntry::insert(const Arg& index, const std::string& text) const {
  auto& st = static_cast<EntryState&>(*s_);
  // The hint goes first, or index would count its characters as if the user had typed them.
  st.hide_placeholder();
  app_->call({st.inner, "insert", index, text});
}
void ThemedEntry::delete_text(const Arg& first, const Arg& last) const {
  auto& st = static_cast<EntryState&>(*s_);
  // While the hint shows there is no user text to delete, and cutting into the hint would leave a
  // piece of it behind.
  if (st.placeholder_on) return;
  app_->call({st.inner, "delete", first, last});
  // Brings the hint back if the deletion emptied the entry; show_placeholder checks that itself.
  if (!st.focused) st.show_placeholder();
}
bool ThemedEntry::placeholder_shown() const { return static_cast<EntryState&>(*s_).placeholder_on; }

// ---------------------------------------------------------------------------------------------- check box
CheckBox::CheckBox(App& app, const std::string& parent, const CheckBoxOptions& o)
    : ThemedWidget([&] {
        auto s = std::make_shared<CheckState>();
        s->app = &app;
        s->parent = parent;
        s->opts = {{"text", o.text},
                   {"text_color", o.text_color},
                   {"fg_color", o.fg_color},
                   {"font", font_text(app, o.font)},
                   {"state", "normal"},
                   {"width", std::to_string(o.width)},
                   {"height", std::to_string(o.height)},
                   {"checkbox_width", std::to_string(o.checkbox_width)},
                   {"checkbox_height", std::to_string(o.checkbox_height)}};
        s->command = o.command;
        s->var = o.variable.empty() ? app.unique_name("check") : o.variable;
        // A variable passed in that already exists keeps its value, and o.checked is then ignored.
        // A new one gets its 1 or 0 before the widget is linked to it.
        if (o.variable.empty() || !app.var_exists(s->var)) app.set_var(s->var, o.checked ? 1 : 0);
        s->style = new_style(app, "TCheckbutton");
        style_configure(app, s->style,
                        {{"-background", background_of(app, parent)},
                         {"-foreground", resolve_color(app, parent, o.text_color, colors::TEXT)},
                         {"-font", s->opts["font"]}});
        style_map(app, s->style, "-indicatorbackground",
                  {"selected", resolve_color(app, parent, o.fg_color, colors::BUTTON)});
        s->path = app.child_path(parent);
        s->inner = s->path;
        std::weak_ptr<CheckState> weak = s;
        app.call({"ttk::checkbutton", s->path, "-style", s->style, "-text", o.text, "-variable", s->var, "-onvalue", 1,
                  "-offvalue", 0});
        // The function is read from the state at each click, so one set later takes effect without
        // a change in Tk. It is copied before the call, since it may replace itself or destroy the
        // check box.
        std::string cmd = app.create_command(Callback([weak] {
                                               auto st = weak.lock();
                                               if (st && st->command) {
                                                 Callback c = st->command;
                                                 c();
                                               }
                                             }),
                                             s->path);
        app.call({s->path, "configure", "-command", cmd});
        keep_alive(app, s);
        return std::static_pointer_cast<detail::ThemedState>(s);
      }()) {}

// The variable can be written from elsewhere, so the lower-case Tcl words for false count as off
// besides 0 and empty; other text counts as on.
bool CheckBox::get() const {
  auto& st = static_cast<CheckState&>(*s_);
  std::string v = app_->get_var(st.var);
  return !(v.empty() || v == "0" || v == "false" || v == "no" || v == "off");
}
// Writes the variable, which the widget follows; the command does not run. toggle() goes through
// the widget and does run it.
void CheckBox::set(bool on) const { app_->set_var(static_cast<CheckState&>(*s_).var, on ? 1 : 0); }
void CheckBox::toggle() const { app_->call({path_, "invoke"}); }
std::string CheckBox::variable() const { return static_cast<CheckState&>(*s_).var; }

// ---------------------------------------------------------------------------------------------- segmented
SegmentedButton::SegmentedButton(App& app, const std::string& parent, SegmentedButtonOptions o)
    : ThemedWidget([&] {
        auto s = std::make_shared<SegmentedState>();
        s->app = &app;
        s->parent = parent;
        s->values = o.values;
        s->command = std::move(o.command);
        s->opts = {
            {"fg_color", o.fg_color},
            {"selected_color", o.selected_color.empty() ? std::string(colors::BUTTON) : o.selected_color},
            {"selected_hover_color",
             o.selected_hover_color.empty() ? std::string(colors::BUTTON_HOVER) : o.selected_hover_color},
            {"unselected_color",
             o.unselected_color.empty() ? std::string(colors::SEGMENT_UNSELECTED) : o.unselected_color},
            {"unselected_hover_color", o.unselected_hover_color.empty() ? std::string(colors::SEGMENT_UNSELECTED_HOVER)
                                                                        : o.unselected_hover_color},
            {"text_color", o.text_color},
            {"state", "normal"}};
        s->path = app.child_path(parent);
        s->inner = s->path;
        s->style = new_style(app, "TFrame");
        const std::string frame_bg = resolve_color(app, parent, o.fg_color, colors::SEGMENT_UNSELECTED);
        style_configure(app, s->style, {{"-background", frame_bg}, {"-padding", 2}});
        app.call({"ttk::frame", s->path, "-style", s->style});
        // The segments look up the colour behind their rounded corners here when they are created
        // below.
        kit(app).backgrounds[s->path] = frame_bg;
        const std::string font = font_text(app, o.font);
        std::weak_ptr<SegmentedState> weak = s;
        for (const auto& v : o.values) {
          // A caption measured at 40 px gives a button of 60 px. Its room for text is 56 px, so
          // the segment shows the font as given, without shrinking it.
          int w = static_cast<int>(app.call_int({"font", "measure", Obj(new_string_obj(font)), v})) + 20;
          ButtonOptions bo;
          bo.text = v;
          bo.width = w;
          // Leaves 4 px for the frame's padding of 2 above and below: a height of 28 gives buttons
          // of 24. Very small heights stop at 10.
          bo.height = std::max(o.height - 4, 10);
          bo.corner_radius = 4;
          bo.text_color = o.text_color;
          bo.font = std::nullopt;
          // The state holds the buttons and each button holds this command, so a strong pointer
          // here would close a circle and the state would never be freed.
          bo.command = [weak, v] {
            auto st = weak.lock();
            if (!st) return;
            // The selection and the colours change first, so get() already gives the new value
            // inside the user's function. A click on the selected segment runs the function again.
            st->selected = v;
            st->recolor();
            if (st->command) {
              auto c = st->command;
              c(v);
            }
          };
          RoundedButton b(app, s->path, bo);
          // The same description the width was measured with, passed on as text.
          b.configure("font", font);
          b.pack({{"-side", "left"}, {"-padx", 1}});
          s->buttons.push_back(b);
        }
        s->recolor();
        keep_alive(app, s);
        return std::static_pointer_cast<detail::ThemedState>(s);
      }()) {}

// Refuses an unknown value before anything has changed; the empty string is let through and clears
// the selection. The user's function is not run.
void SegmentedButton::set(const std::string& value) const {
  auto& st = static_cast<SegmentedState&>(*s_);
  if (std::find(st.values.begin(), st.values.end(), value) == st.values.end() && !value.empty())
    throw TkError("not one of the values: " + value);
  st.selected = value;
  st.recolor();
}
std::string SegmentedButton::get() const { return static_cast<SegmentedState&>(*s_).selected; }
std::vector<std::string> SegmentedButton::values() const { return static_cast<SegmentedState&>(*s_).values; }
// An index past the last segment throws std::out_of_range.
RoundedButton SegmentedButton::segment(std::size_t i) const { return static_cast<SegmentedState&>(*s_).buttons.at(i); }
// Goes through the segment's button, so the selection changes and the user's function runs as for
// a mouse click. Gives false for a disabled segment or an unknown value; with equal values the
// first one is used.
bool SegmentedButton::click(const std::string& value) const {
  auto& st = static_cast<SegmentedState&>(*s_);
  for (std::size_t i = 0; i < st.values.size(); ++i)
    if (st.values[i] == value) return st.buttons[i].invoke();
  return false;
}

// ---------------------------------------------------------------------------------------------- slider
Slider::Slider(App& app, const std::string& parent, SliderOptions o)
    : ThemedWidget([&] {
        auto s = std::make_shared<SliderState>();
        s->app = &app;
        s->parent = parent;
        s->command = std::move(o.command);
        s->opts = {{"from", std::to_string(o.from)},
                   {"to", std::to_string(o.to)},
                   {"number_of_steps", std::to_string(o.number_of_steps)},
                   {"fg_color", o.fg_color},
                   {"progress_color", o.progress_color},
                   {"button_color", o.button_color},
                   {"button_hover_color", o.button_hover_color},
                   {"state", "normal"}};
        s->var = app.unique_name("slider");
        // Given a value before the scale is linked to it, so the knob starts at the "from" end.
        app.set_var(s->var, o.from);
        // ttk has a separate layout for each direction, so the base name has to agree with -orient
        // below.
        s->style = new_style(app, o.vertical ? "Vertical.TScale" : "Horizontal.TScale");
        style_configure(app, s->style,
                        {{"-background", resolve_color(app, parent, o.button_color, colors::BUTTON)},
                         {"-troughcolor", resolve_color(app, parent, o.fg_color, colors::SLIDER_TRACK)}});
        s->path = app.child_path(parent);
        s->inner = s->path;
        app.call({"ttk::scale", s->path, "-style", s->style, "-from", o.from, "-to", o.to, "-orient",
                  o.vertical ? "vertical" : "horizontal", "-length", o.vertical ? o.height : o.width, "-variable",
                  s->var});
        std::weak_ptr<SliderState> weak = s;
        // Tk calls this with the raw position of the knob. The value is snapped and written back,
        // which moves the knob onto the step, and the user's function gets that same value: 3.4 on
        // a slider from 0 to 10 in 4 steps arrives as 2.5.
        std::string cmd = app.create_command(CommandFn([weak](const std::vector<std::string>& a) -> std::string {
                                               auto st = weak.lock();
                                               if (!st || st->in_command) return {};
                                               double v = st->snap(a.empty() ? 0.0 : to_double(a[0]));
                                               st->in_command = true;
                                               try {
                                                 st->app->set_var(st->var, v);
                                               } catch (...) {
                                                 // Without this, one failed write would leave the
                                                 // flag set and the slider would ignore every later
                                                 // move.
                                                 st->in_command = false;
                                                 throw;
                                               }
                                               st->in_command = false;
                                               if (st->command) {
                                                 // Copied before the call, because the function may
                                                 // install another one or destroy the slider.
                                                 auto c = st->command;
                                                 c(v);
                                               }
                                               return {};
                                             }),
                                             s->path);
        app.call({s->path, "configure", "-command", cmd});
        keep_alive(app, s);
        return std::static_pointer_cast<detail::ThemedState>(s);
      }()) {}

// Snaps as a move by hand does, then writes the variable, which the scale follows. The user's
// function is not run.
void Slider::set(double v) const {
  auto& st = static_cast<SliderState&>(*s_);
  app_->set_var(st.var, st.snap(v));
}
double Slider::get() const {
  auto& st = static_cast<SliderState&>(*s_);
  return to_double(app_->get_var(st.var));
}
void Slider::set_command(std::function<void(double)> fn) const {
  static_cast<SliderState&>(*s_).command = std::move(fn);
}

// ---------------------------------------------------------------------------------------------- progress
ProgressBar::ProgressBar(App& app, const std::string& parent, const ProgressBarOptions& o)
    : ThemedWidget([&] {
        auto s = std::make_shared<ProgressState>();
        s->app = &app;
        s->parent = parent;
        s->opts = {{"fg_color", o.fg_color},
                   {"progress_color", o.progress_color},
                   {"mode", o.indeterminate ? "indeterminate" : "determinate"}};
        s->style = new_style(app, "Horizontal.TProgressbar");
        style_configure(app, s->style,
                        {{"-troughcolor", resolve_color(app, parent, o.fg_color, colors::SLIDER_TRACK)},
                         {"-background", resolve_color(app, parent, o.progress_color, colors::BUTTON)},
                         {"-thickness", o.height},
                         {"-borderwidth", 0}});
        s->path = app.child_path(parent);
        s->inner = s->path;
        // With a maximum of 1.0 the value is the fraction itself, so set() and get() need no
        // scaling.
        app.call({"ttk::progressbar", s->path, "-style", s->style, "-orient", "horizontal", "-length", o.width,
                  "-maximum", 1.0, "-value", 0.0, "-mode", s->opts["mode"]});
        keep_alive(app, s);
        return std::static_pointer_cast<detail::ThemedState>(s);
      }()) {}

void ProgressBar::set(double fraction) const {
  if (!(fraction >= 0.0)) fraction = 0.0;  // NaN too
  if (fraction > 1.0) fraction = 1.0;
  app_->call({path_, "configure", "-value", fraction});
}
double ProgressBar::get() const { return app_->call_double({path_, "cget", "-value"}); }
// The argument is the time between two steps in milliseconds.
void ProgressBar::start() const { app_->call({path_, "start", 20}); }
void ProgressBar::stop() const { app_->call({path_, "stop"}); }

// ---------------------------------------------------------------------------------------------- scrollable
ScrollableFrame::ScrollableFrame(App& app, const std::string& parent, const ScrollableFrameOptions& o)
    : ThemedWidget([&] {
        // Layers from back to front: the ttk frame, the canvas with the rounded shape, then the
        // label, the scrollbar and the view canvas side by side, and in the view the interior
        // frame that holds the content.
        auto s = std::make_shared<ScrollState>();
        s->app = &app;
        s->parent = parent;
        s->path = app.child_path(parent);
        s->opts = {{"fg_color", o.fg_color},
                   {"border_color", o.border_color},
                   {"border_width", std::to_string(o.border_width)},
                   {"corner_radius", std::to_string(o.corner_radius)},
                   {"width", std::to_string(o.width)},
                   {"height", std::to_string(o.height)},
                   {"label_text", o.label_text}};
        s->style = new_style(app, "TFrame");
        style_configure(app, s->style, {{"-background", background_of(app, parent)}});
        app.call({"ttk::frame", s->path, "-style", s->style, "-width", o.width, "-height", o.height});
        const std::string fill = s->fill_color();
        kit(app).backgrounds[s->path] = fill;
        s->canvas = Canvas::create(
            app, s->path,
            {{"-highlightthickness", 0}, {"-borderwidth", 0}, {"-background", background_of(app, parent)}});
        s->canvas.place({{"-x", 0}, {"-y", 0}, {"-relwidth", 1.0}, {"-relheight", 1.0}});
        s->canvas.lower();
        std::weak_ptr<ScrollState> weak = s;
        app.bind(s->canvas.path(), "<Configure>", [weak](const Event&) {
          if (auto st = weak.lock()) st->redraw();
        });
        // Keeps the content inside the border and away from the rounded corners: radius 10 and
        // border 1 give 5 + 1 = 6. The first part is at least 2, also for square corners.
        const int pad = std::max(2, o.corner_radius / 2) + std::max(0, o.border_width);
        if (!o.label_text.empty()) {
          s->label = app.child_path(s->path);
          app.call({"ttk::label", s->label, "-text", o.label_text, "-background", fill, "-foreground", colors::TEXT,
                    "-font", font_text(app, std::nullopt)});
          app.call({"pack", s->label, "-side", "top", "-fill", "x", "-padx", pad, "-pady", pad});
        }
        const std::string sb = app.child_path(s->path);
        app.call({"ttk::scrollbar", sb, "-orient", "vertical"});
        s->view = Canvas::create(app, s->path,
                                 {{"-highlightthickness", 0},
                                  {"-borderwidth", 0},
                                  {"-background", fill},
                                  {"-width", std::max(o.width - 20, 10)},
                                  {"-height", std::max(o.height - 10, 10)}});
        // Each of the two needs the other's path, so they are linked once both exist.
        app.call({sb, "configure", "-command", s->view.path() + " yview"});
        app.call({s->view.path(), "configure", "-yscrollcommand", sb + " set"});
        // Packed before the view: pack hands out space in order, so a narrow frame squeezes the
        // view and keeps the scrollbar whole.
        app.call({"pack", sb, "-side", "right", "-fill", "y", "-padx",
                  std::vector<std::string>{"0", std::to_string(pad)}, "-pady", pad});
        app.call({"pack", s->view.path(), "-side", "left", "-fill", "both", "-expand", 1, "-padx",
                  std::vector<std::string>{std::to_string(pad), "0"}, "-pady", pad});
        s->interior_style = new_style(app, "TFrame");
        style_configure(app, s->interior_style, {{"-background", fill}});
        // A child of the view by path, so the canvas clips it, and its path still begins with the
        // outer frame's, which the wheel handler relies on.
        s->interior = app.child_path(s->view.path());
        app.call({"ttk::frame", s->interior, "-style", s->interior_style});
        kit(app).backgrounds[s->interior] = fill;
        // Anchored by its top left corner at the origin, so the content grows right and down and
        // the scroll region can start at 0, 0.
        s->view.create_item("window", {0, 0}, {{"-window", s->interior}, {"-anchor", "nw"}, {"-tags", "interior"}});
        // The interior changes size when children are added, removed or resized; the scroll region
        // then has to follow, or the end of the content could not be reached.
        app.bind(s->interior, "<Configure>", [weak](const Event&) {
          auto st = weak.lock();
          if (!st) return;
          auto bb = st->view.bbox("all");
          if (bb)
            st->view.configure("-scrollregion",
                               std::vector<std::string>{"0", "0", std::to_string((*bb)[2]), std::to_string((*bb)[3])});
        });
        // The interior takes the width of the view but keeps the height its children ask for, so
        // the content fills the frame sideways and scrolls just up and down.
        app.bind(s->view.path(), "<Configure>", [weak](const Event& e) {
          if (auto st = weak.lock()) st->view.itemconfigure("interior", {{"-width", e.width}});
        });
        Kit& k = kit(app);
        k.scrollables[s->path] = s->view.path();
        if (!k.wheel_bound) {
          // One dispatcher on "all": the wheel scrolls the scrollable frame under the pointer.
          App* a = &app;
          auto wheel = [a](const Event& e) {
            // Looks for the widget under the pointer, as the one that got the event may be
            // another. The answer is empty when none of this application's windows is there.
            std::string w = a->call({"winfo", "containing", e.x_root, e.y_root});
            if (w.empty()) return;
            Kit& kk = kit(*a);
            std::string best;
            for (auto it = kk.scrollables.begin(); it != kk.scrollables.end();) {
              // Destroyed frames are not taken out when they go; they are dropped here at the next
              // turn of the wheel.
              if (!winfo_exists(*a, it->first)) {
                it = kk.scrollables.erase(it);
                continue;
              }
              // A frame matches itself and what lies inside it. The added dot keeps ".f1" from
              // matching ".f10", and the longest path wins, so of two nested frames the inner one
              // scrolls.
              if ((w == it->first || w.rfind(it->first + ".", 0) == 0) && it->first.size() > best.size())
                best = it->first;
              ++it;
            }
            if (best.empty()) return;
            int units = 0;
            // X reports the wheel as button 4 for up and 5 for down; a wheel event with a delta is
            // positive for up. Each event scrolls by one unit, whatever the size of the delta.
            if (e.button == 4)
              units = -1;
            else if (e.button == 5)
              units = 1;
            else if (e.delta != 0)
              units = e.delta > 0 ? -1 : 1;
            if (units != 0) a->call({kk.scrollables[best], "yview", "scroll", units, "units"});
          };
          app.bind("all", "<Button-4>", wheel, true);
          app.bind("all", "<Button-5>", wheel, true);
          app.bind("all", "<MouseWheel>", wheel, true);
          k.wheel_bound = true;
        }
        s->redraw();
        keep_alive(app, s);
        return std::static_pointer_cast<detail::ThemedState>(s);
      }()) {}

std::string ScrollableFrame::interior() const { return static_cast<ScrollState&>(*s_).interior; }
Canvas ScrollableFrame::canvas() const { return static_cast<ScrollState&>(*s_).view; }
void ScrollableFrame::scroll_to_top() const { canvas().yview_moveto(0.0); }
std::vector<double> ScrollableFrame::yview() const { return canvas().yview(); }

// ---------------------------------------------------------------------------------------------- combo
ComboBox::ComboBox(App& app, const std::string& parent, ComboBoxOptions o)
    : ThemedWidget([&] {
        auto s = std::make_shared<ComboState>();
        s->app = &app;
        s->parent = parent;
        s->command = std::move(o.command);
        s->opts = {{"values", Obj(new_list_obj(o.values)).str()},
                   {"fg_color", o.fg_color},
                   {"text_color", o.text_color},
                   {"border_color", o.border_color},
                   {"font", font_text(app, o.font)},
                   {"state", "readonly"}};
        s->path = app.child_path(parent);
        const std::string fstyle = new_style(app, "TFrame");
        style_configure(app, fstyle, {{"-background", background_of(app, parent)}});
        app.call({"ttk::frame", s->path, "-style", fstyle, "-width", o.width, "-height", o.height});
        app.call({"pack", "propagate", s->path, 0});
        s->style = new_style(app, "TCombobox");
        s->inner = app.child_path(s->path);
        app.call({"ttk::combobox", s->inner, "-style", s->style, "-state", "readonly", "-values", o.values, "-font",
                  s->opts["font"]});
        // The first colours go through apply() too, since it sets the mapped readonly values
        // besides the plain ones.
        s->apply("fg_color");
        s->apply("text_color");
        s->apply("border_color");
        app.call({"pack", s->inner, "-fill", "both", "-expand", 1});
        std::weak_ptr<ComboState> weak = s;
        // Tk sends this event after a pick from the list, and choose() sends it as well. Setting
        // the value with set() does not, so the user's function stays quiet then.
        app.bind(s->inner, "<<ComboboxSelected>>", [weak](const Event&) {
          auto st = weak.lock();
          if (!st || !st->command) return;
          auto c = st->command;
          c(st->app->call({st->inner, "get"}));
        });
        keep_alive(app, s);
        return std::static_pointer_cast<detail::ThemedState>(s);
      }()) {}

// Shows the text whether or not it is in the list, and runs no function. choose() is the call that
// checks the list and notifies.
void ComboBox::set(const std::string& value) const { app_->call({s_->inner, "set", value}); }
std::string ComboBox::get() const { return app_->call({s_->inner, "get"}); }
// Goes through configure(), so the stored option and the list in the widget stay the same. The
// value on display is not changed.
void ComboBox::set_values(const std::vector<std::string>& values) const {
  configure("values", Obj(new_list_obj(values)).str());
}
std::vector<std::string> ComboBox::values() const { return app_->call_list({s_->inner, "cget", "-values"}); }
// Acts like a pick by the user. A value that is not in the list gives false and changes nothing.
bool ComboBox::choose(const std::string& value) const {
  auto vals = values();
  if (std::find(vals.begin(), vals.end(), value) == vals.end()) return false;
  set(value);
  app_->call({"event", "generate", s_->inner, "<<ComboboxSelected>>"});
  return true;
}

// ---------------------------------------------------------------------------------------------- toplevel
ThemedToplevel::ThemedToplevel(App& app, const ToplevelOptions& o)
    : ThemedWidget([&] {
        auto s = std::make_shared<ToplevelState>();
        s->app = &app;
        // Without a master the window becomes a child of the root window.
        s->parent = o.master.empty() ? "." : o.master;
        s->opts = {{"fg_color", o.fg_color}, {"title", o.title}};
        s->path = app.child_path(s->parent);
        s->inner = s->path;
        const std::string bg = o.fg_color.empty() ? std::string(colors::WINDOW_BG) : o.fg_color;
        Args a{"toplevel", s->path, "-background", bg};
        // A side of 0 is left out of the command, so the window has no size request of its own
        // there.
        if (o.width > 0) {
          a.emplace_back("-width");
          a.emplace_back(o.width);
        }
        if (o.height > 0) {
          a.emplace_back("-height");
          a.emplace_back(o.height);
        }
        app.call(a);
        kit(app).backgrounds[s->path] = bg;
        app.call({"wm", "title", s->path, o.title});
        keep_alive(app, s);
        return std::static_pointer_cast<detail::ThemedState>(s);
      }()) {}

// ---------------------------------------------------------------------------------------------- dialog
InputDialog::InputDialog(App& app, const InputDialogOptions& o)
    : app_(&app), result_(std::make_shared<std::optional<std::string>>()) {
  // Size 0 by 0 lets the content decide how large the dialog is.
  window_ = ThemedToplevel(app, ToplevelOptions{o.title, "", o.parent.empty() ? "." : o.parent, 0, 0});
  Toplevel win = window_.window();
  win.resizable(false, false);
  try {
    // A hint to the window manager; the dialog does its work even if this is refused.
    win.transient(o.parent.empty() ? "." : o.parent);
  } catch (const TkError&) {}
  LabelOptions lo;
  lo.text = o.text;
  lo.wraplength = 300;
  ThemedLabel prompt(app, window_.path(), lo);
  prompt.pack({{"-side", "top"}, {"-fill", "x"}, {"-padx", 20}, {"-pady", std::vector<std::string>{"20", "10"}}});
  EntryOptions eo;
  eo.width = 300;
  eo.height = 30;
  // Giving a mask also makes ThemedEntry turn off the export of its selection.
  if (o.masked) eo.show = "\u2022";
  entry_ = ThemedEntry(app, window_.path(), eo);
  entry_.pack({{"-side", "top"}, {"-padx", 20}, {"-pady", 10}});
  const std::string row = app.child_path(window_.path());
  app.call({"ttk::frame", row, "-style", new_style(app, "TFrame")});
  // The generated style name is read back from the widget, as it was not kept.
  style_configure(app, app.call({row, "cget", "-style"}), {{"-background", colors::WINDOW_BG}});
  app.call({"pack", row, "-side", "top", "-pady", std::vector<std::string>{"10", "20"}});
  // The handlers copy the handles and the shared result instead of capturing this, so they stay
  // valid if the dialog object is moved or destroyed first.
  auto result = result_;
  auto entry = entry_;
  auto window = window_;
  // Takes the text before it destroys the window, since the entry goes with it. The check for the
  // window covers a second event that comes after it has closed.
  auto accept = [result, entry, window] {
    *result = entry.get();
    if (window.exists()) window.destroy();
  };
  auto reject = [result, window] {
    // No value means cancelled, which callers can tell apart from an accepted empty text.
    result->reset();
    if (window.exists()) window.destroy();
  };
  ButtonOptions bo;
  bo.text = o.ok_text;
  bo.width = 100;
  bo.height = 30;
  bo.command = accept;
  ok_ = RoundedButton(app, row, bo);
  bo.text = o.cancel_text;
  bo.fg_color = "#4a4a4a";
  bo.hover_color = "#5a5a5a";
  bo.command = reject;
  cancel_ = RoundedButton(app, row, bo);
  ok_.pack({{"-side", "left"}, {"-padx", 10}});
  cancel_.pack({{"-side", "left"}, {"-padx", 10}});
  entry_.bind("<Return>", [accept](const Event&) { accept(); });
  app.bind(window_.path(), "<Escape>", [reject](const Event&) { reject(); });
  // Closing the window from its title bar counts as cancelling, as does Escape.
  win.protocol("WM_DELETE_WINDOW", reject);
}

std::optional<std::string> InputDialog::get_input() {
  // Once the window has closed, the answer is given without waiting, so calling this again returns
  // the same result.
  if (!window_.exists()) return *result_;
  App& app = *app_;
  // Lets Tk do the pending layout, so that the requested width and height read below are those of
  // the finished content.
  app.call({"update", "idletasks"});
  // centred over its parent
  try {
    const std::string parent = app.call({"winfo", "toplevel", app.call({"winfo", "parent", window_.path()})});
    const long long px = app.call_int({"winfo", "rootx", parent}), py = app.call_int({"winfo", "rooty", parent});
    const long long pw = app.call_int({"winfo", "width", parent}), ph = app.call_int({"winfo", "height", parent});
    const long long w = app.call_int({"winfo", "reqwidth", window_.path()});
    const long long h = app.call_int({"winfo", "reqheight", window_.path()});
    // Half of the difference in size, but never left of or above the parent's corner. A parent at
    // 100 with width 800 and a dialog of 400 give 100 + 200 = 300; a dialog wider than its parent
    // starts at 100.
    const long long x = px + std::max(0LL, (pw - w) / 2), y = py + std::max(0LL, (ph - h) / 2);
    app.call({"wm", "geometry", window_.path(), "+" + std::to_string(x) + "+" + std::to_string(y)});
  } catch (const TkError&) {}
  try {
    // The keys have to reach the Tk entry itself, not the frame around it.
    entry_.inner().focus_force();
  } catch (const TkError&) {}
  try {
    window_.grab_set();
  } catch (const TkError&) {
    // not viewable yet (no window manager): the dialog still works without the grab
  }
  // Runs the event loop until the window is destroyed, whether by a handler or from elsewhere; the
  // handlers fill the result in the meantime. The check comes first because Tk reports an error
  // when asked to wait for a window that does not exist.
  if (window_.exists()) window_.wait_window();
  return *result_;
}

}  // namespace movra::tk
