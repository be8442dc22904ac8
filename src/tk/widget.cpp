/*
 * Turns C++ calls on widget handles into Tcl/Tk command words and sends them through App. The
 * handles hold a window path and an App pointer, while Tk keeps the widget state, so getters ask
 * Tk again each time. Small helpers append option pairs, build coordinate and list objects and
 * parse numbers back. Callbacks become Tcl commands created through App with an owner path; where
 * a slot is rebound, the new command is installed before the old one is deleted. The dialog
 * functions build their argument lists apart from running them, and turn a cancelled choice into
 * an empty result.
 */
#include "tk/widget.hpp"

#include <cstdlib>
#include <tk.h>

#include <charconv>
#include <cmath>
#include <cstring>

namespace movra::tk {

namespace {

// Each option adds two words after the positional ones: head {"pack", ".a"} with one option
// {"-side", "left"} becomes pack .a -side left. The head is taken by value and returned, so
// callers can nest this around a braced list.
Args with_opts(Args head, const OptionList& opts) {
  head.reserve(head.size() + opts.size() * 2);
  for (const auto& [k, v] : opts) {
    head.emplace_back(k);
    head.push_back(v);
  }
  return head;
}

// Parses with Tcl's own number reader, so it accepts whatever spelling Tcl uses for a double. One
// bad item throws and the values read so far are dropped.
std::vector<double> to_doubles(App& app, const std::vector<std::string>& items) {
  std::vector<double> out;
  out.reserve(items.size());
  for (const auto& s : items) {
    double d = 0;
    Obj o(new_string_obj(s));
    if (Tcl_GetDoubleFromObj(app.interp(), o.get(), &d) != TCL_OK) {
      // The failed parse left its message in the interpreter; clear it so that it does not linger
      // as the result once the error travels as an exception.
      Tcl_ResetResult(app.interp());
      throw TkError("not a number: " + s);
    }
    out.push_back(d);
  }
  return out;
}

// The exact decimal text of a whole number of 1/1024ths, made with integer steps; false for other values.
bool binary_fraction_text(double d, char* out, std::size_t& len) {
  // Written as a negated comparison so that NaN fails it too. Below 1e12 the scaled value stays
  // under 2^53, so the cast to long long is exact. Negative zero is refused because the integer
  // steps would lose its sign.
  if (!(std::abs(d) < 1e12) || (d == 0.0 && std::signbit(d))) return false;
  const double scaled = d * 1024.0;
  // Multiplying by a power of two does not round here, so a whole result proves that d is a whole
  // number of 1/1024ths.
  if (std::nearbyint(scaled) != scaled) return false;
  long long k = static_cast<long long>(scaled);
  char* p = out;
  if (k < 0) {
    *p++ = '-';
    // From here k is a magnitude. For d = -2.75, scaled is -2816, the sign is written and k
    // becomes 2816, which splits into whole 2 and remainder 768.
    k = -k;
  }
  char digits[24];
  int n = 0;
  long long whole = k >> 10;
  // Digits come out lowest first and are copied back in reverse. The do-while makes a whole part
  // of 0 still give one digit, so 0.5 reads "0.5" and not ".5".
  do {
    digits[n++] = static_cast<char>('0' + whole % 10);
    whole /= 10;
  } while (whole > 0);
  while (n > 0) *p++ = digits[--n];
  // Since 10^10 / 1024 is exactly 9765625, this scales the remainder to ten decimal places without
  // rounding. A remainder of 768 gives 7500000000, which is .75; the largest, 1023, gives
  // 9990234375, still ten digits.
  long long frac = (k & 1023) * 9765625LL;  // frac / 1024 == this / 10^10
  if (frac != 0) {
    *p++ = '.';
    // Starting at the first decimal place writes leading zeros, so 1/1024 gives .0009765625.
    // Stopping when nothing remains leaves out trailing zeros: 7500000000 writes 7, then 5, and
    // ends.
    for (long long unit = 1000000000LL; frac != 0; unit /= 10) {
      *p++ = static_cast<char>('0' + frac / unit);
      frac %= unit;
    }
  }
  // No terminator is written; the caller works from the length. The longest text is a sign, 12
  // digits, a point and 10 decimals, 24 characters in all.
  len = static_cast<std::size_t>(p - out);
  return true;
}

}  // namespace

// A double with its text made at once: Tk reads every canvas coordinate's text before it takes the value, and
// Tcl's own double-to-text is most of the cost of a large redraw. The text is the same number (exact for whole
// 1/1024ths, which the large redraws send; else the shortest round trip), so only the time changes.
Tcl_Obj* _coordinate_obj(double d) {
  // The object keeps its double value; only its text is filled in below. It comes back with no
  // reference held, so the caller must hand it to an owner.
  Tcl_Obj* o = Tcl_NewDoubleObj(d);
  if (!std::isfinite(d)) return o;  // Tcl spells infinities its own way
  char buf[48];
  std::size_t len = 0;
  if (!binary_fraction_text(d, buf, len)) {
    const auto r = std::to_chars(buf, buf + sizeof buf, d);
    // Returning without text is a valid result: Tcl then makes the text itself when something asks
    // for it.
    if (r.ec != std::errc()) return o;
    len = static_cast<std::size_t>(r.ptr - buf);
  }
  // Tcl frees this buffer with its own allocator when the object's text is dropped, so it must
  // come from Tcl_Alloc and not from new or malloc. The extra byte is for the terminator, which
  // Tcl expects but does not count in length.
  o->bytes = Tcl_Alloc(static_cast<unsigned>(len + 1));
  std::memcpy(o->bytes, buf, len);
  o->bytes[len] = '\0';
  o->length = static_cast<int>(len);
  return o;
}

namespace {

// Each coordinate becomes its own word, with its text ready. The 16 spare slots let with_opts add
// up to eight options without moving the words again.
Args coords_args(Args head, const std::vector<double>& xy) {
  head.reserve(head.size() + xy.size() + 16);
  for (double d : xy) head.emplace_back(_coordinate_obj(d));
  return head;
}

// Packs the ids into one list word. The treeview subcommands that use it take a single list
// argument, and list quoting keeps an id with spaces as one element.
Obj string_list(const std::vector<std::string>& ids) { return Obj(new_list_obj(ids)); }

}  // namespace

// ------------------------------------------------------------------ Widget

Widget Widget::create(App& app, const std::string& kind, const std::string& parent, const OptionList& opts) {
  // The path is picked first because Tk's creation commands take it as their first argument. The
  // handle is built only after the command returns, so an exception from it yields no handle.
  std::string path = app.child_path(parent);
  app.call(with_opts({kind, path}, opts));
  return Widget(app, path);
}

// Puts the widget's path in front of the given words, since in Tk the path is itself the command:
// {"invoke"} on .b runs .b invoke.
std::string Widget::call(const Args& rest) const {
  Args a;
  a.reserve(rest.size() + 1);
  a.emplace_back(path_);
  for (const auto& r : rest) a.push_back(r);
  return app_->call(a);
}

// Same word building as call, but the result is read as a Tcl list, so elements that contain
// spaces stay whole.
std::vector<std::string> Widget::call_list(const Args& rest) const {
  Args a;
  a.reserve(rest.size() + 1);
  a.emplace_back(path_);
  for (const auto& r : rest) a.push_back(r);
  return app_->call_list(a);
}

void Widget::configure(const std::string& opt, const Arg& value) const { app_->call({path_, "configure", opt, value}); }
void Widget::configure(const OptionList& opts) const {
  // With no options, Tk's configure is a query that lists all of the widget's settings, so an
  // empty list sends nothing.
  if (!opts.empty()) app_->call(with_opts({path_, "configure"}, opts));
}
std::string Widget::cget(const std::string& opt) const { return app_->call({path_, "cget", opt}); }
void Widget::destroy() const { app_->call({"destroy", path_}); }
// A handle without an App answers false here instead of dereferencing the null pointer; the other
// methods need app_ to be set.
bool Widget::exists() const { return app_ && winfo_exists(*app_, path_); }

namespace {
// A callback we made earlier for the same slot is released when it is replaced.
void release_replaced(App& app, const std::string& script) {
  // Only scripts that start with this prefix are candidates for deletion; an empty slot or a
  // script set elsewhere is left alone.
  const std::string prefix = "::movra::cb";
  if (script.compare(0, prefix.size(), prefix) != 0) return;
  // Keeps the first word only, as bindings put arguments after the command: "::movra::cb7 %W %x"
  // gives "::movra::cb7". With no space, find returns npos and the whole script is the name.
  std::string name = script.substr(0, script.find(' '));
  // The command may already be gone, so it is looked up before it is deleted.
  if (app.command_exists(name)) app.delete_command(name);
}
}  // namespace

// The old script is read first, because configure overwrites it, and released last, so the option
// never names a deleted command. If configure throws, the old callback is still in place and still
// works.
void Widget::set_command(Callback fn, const std::string& opt) const {
  std::string old = cget(opt);
  std::string name = app_->create_command(std::move(fn), path_);
  configure(opt, name);
  release_replaced(*app_, old);
}

void Widget::pack(const OptionList& opts) const { app_->call(with_opts({"pack", path_}, opts)); }
void Widget::pack_forget() const { app_->call({"pack", "forget", path_}); }
// When off, the container keeps its own size instead of shrinking or growing to fit its packed
// children.
void Widget::pack_propagate(bool on) const { app_->call({"pack", "propagate", path_, on ? 1 : 0}); }
void Widget::grid(const OptionList& opts) const { app_->call(with_opts({"grid", path_}, opts)); }
void Widget::grid_forget() const { app_->call({"grid", "forget", path_}); }
void Widget::place(const OptionList& opts) const { app_->call(with_opts({"place", path_}, opts)); }
void Widget::place_forget() const { app_->call({"place", "forget", path_}); }
std::string Widget::manager() const { return app_->call({"winfo", "manager", path_}); }
void Widget::grid_columnconfigure(int index, const OptionList& opts) const {
  app_->call(with_opts({"grid", "columnconfigure", path_, index}, opts));
}
void Widget::grid_rowconfigure(int index, const OptionList& opts) const {
  app_->call(with_opts({"grid", "rowconfigure", path_, index}, opts));
}

void Widget::focus() const { app_->call({"focus", path_}); }
void Widget::focus_force() const { app_->call({"focus", "-force", path_}); }
void Widget::lift() const { app_->call({"raise", path_}); }
void Widget::lower() const { app_->call({"lower", path_}); }
// Not limited to this widget: Tk runs the pending idle work of the whole application, such as
// redraws and geometry updates, so idle callbacks can run inside this call.
void Widget::update_idletasks() const { app_->call({"update", "idletasks"}); }
void Widget::event_generate(const std::string& sequence, const OptionList& opts) const {
  app_->call(with_opts({"event", "generate", path_, sequence}, opts));
}

// The current size, which Tk reports as 1 until a geometry manager has laid the window out. The
// reqwidth and reqheight calls give the size the widget asks for, which is usable earlier.
int Widget::winfo_width() const { return static_cast<int>(app_->call_int({"winfo", "width", path_})); }
int Widget::winfo_height() const { return static_cast<int>(app_->call_int({"winfo", "height", path_})); }
int Widget::winfo_reqwidth() const { return static_cast<int>(app_->call_int({"winfo", "reqwidth", path_})); }
int Widget::winfo_reqheight() const { return static_cast<int>(app_->call_int({"winfo", "reqheight", path_})); }
int Widget::winfo_x() const { return static_cast<int>(app_->call_int({"winfo", "x", path_})); }
int Widget::winfo_y() const { return static_cast<int>(app_->call_int({"winfo", "y", path_})); }
int Widget::winfo_rootx() const { return static_cast<int>(app_->call_int({"winfo", "rootx", path_})); }
int Widget::winfo_rooty() const { return static_cast<int>(app_->call_int({"winfo", "rooty", path_})); }
bool Widget::winfo_ismapped() const { return app_->call_bool({"winfo", "ismapped", path_}); }
bool Widget::winfo_viewable() const { return app_->call_bool({"winfo", "viewable", path_}); }
std::string Widget::winfo_toplevel() const { return app_->call({"winfo", "toplevel", path_}); }
std::string Widget::winfo_class() const { return app_->call({"winfo", "class", path_}); }
std::vector<std::string> Widget::winfo_children() const { return app_->call_list({"winfo", "children", path_}); }

void Widget::grab_set() const { app_->call({"grab", "set", path_}); }
void Widget::grab_release() const { app_->call({"grab", "release", path_}); }
// Runs the event loop until the window is destroyed, so other callbacks can run, and change state,
// before this returns.
void Widget::wait_window() const { app_->call({"tkwait", "window", path_}); }

bool winfo_exists(App& app, const std::string& path) {
  // Checked first so that no command is sent once the App is no longer alive; the window then
  // counts as absent.
  if (!app.alive()) return false;
  return app.call_bool({"winfo", "exists", path});
}
// Screen queries need some window to name the screen; the root "." is used, so it must still
// exist.
int winfo_screenwidth(App& app) { return static_cast<int>(app.call_int({"winfo", "screenwidth", "."})); }
int winfo_screenheight(App& app) { return static_cast<int>(app.call_int({"winfo", "screenheight", "."})); }
std::string focus_get(App& app) { return app.call({"focus"}); }
// Gives an empty string when no window of this application lies at that screen point.
std::string winfo_containing(App& app, int x_root, int y_root) {
  return app.call({"winfo", "containing", x_root, y_root});
}
std::pair<int, int> winfo_pointerxy(App& app) {
  auto v = app.call_list({"winfo", "pointerxy", "."});
  // Tk itself reports -1 -1 when the pointer is on another screen, so a malformed answer is mapped
  // to the same pair and callers have one case to test.
  if (v.size() != 2) return {-1, -1};
  return {std::atoi(v[0].c_str()), std::atoi(v[1].c_str())};
}

// ------------------------------------------------------------------ Toplevel

Toplevel Toplevel::create(App& app, const std::string& parent, const OptionList& opts) {
  // The generic create makes the window; the typed handle is then a second view of the same path
  // and not a second window. The other typed create methods do the same.
  Widget w = Widget::create(app, "toplevel", parent, opts);
  return Toplevel(app, w.path());
}
void Toplevel::title(const std::string& t) const { app_->call({"wm", "title", path_, t}); }
std::string Toplevel::title() const { return app_->call({"wm", "title", path_}); }
void Toplevel::geometry(const std::string& g) const { app_->call({"wm", "geometry", path_, g}); }
std::string Toplevel::geometry() const { return app_->call({"wm", "geometry", path_}); }
void Toplevel::minsize(int w, int h) const { app_->call({"wm", "minsize", path_, w, h}); }
void Toplevel::maxsize(int w, int h) const { app_->call({"wm", "maxsize", path_, w, h}); }
void Toplevel::resizable(bool w, bool h) const { app_->call({"wm", "resizable", path_, w ? 1 : 0, h ? 1 : 0}); }
// Asking for the protocol with no command returns the current handler, which must be read before
// it is replaced. As in set_command, it is released only once the new one is installed.
void Toplevel::protocol(const std::string& name, Callback fn) const {
  std::string old = app_->call({"wm", "protocol", path_, name});
  std::string cmd = app_->create_command(std::move(fn), path_);
  app_->call({"wm", "protocol", path_, name, cmd});
  release_replaced(*app_, old);
}
void Toplevel::iconphoto(const std::string& photo_name, bool default_) const {
  // With -default, Tk also applies the icon to toplevels created later; without it only this
  // window changes.
  if (default_)
    app_->call({"wm", "iconphoto", path_, "-default", photo_name});
  else
    app_->call({"wm", "iconphoto", path_, photo_name});
}
void Toplevel::attributes(const std::string& attr, const Arg& value) const {
  app_->call({"wm", "attributes", path_, attr, value});
}
std::string Toplevel::attributes(const std::string& attr) const {
  return app_->call({"wm", "attributes", path_, attr});
}
void Toplevel::transient(const std::string& master) const { app_->call({"wm", "transient", path_, master}); }
void Toplevel::withdraw() const { app_->call({"wm", "withdraw", path_}); }
void Toplevel::deiconify() const { app_->call({"wm", "deiconify", path_}); }
void Toplevel::iconify() const { app_->call({"wm", "iconify", path_}); }
std::string Toplevel::state() const { return app_->call({"wm", "state", path_}); }
void Toplevel::state(const std::string& s) const { app_->call({"wm", "state", path_, s}); }
void Toplevel::overrideredirect(bool on) const { app_->call({"wm", "overrideredirect", path_, on ? 1 : 0}); }

// ------------------------------------------------------------------ Canvas

Canvas Canvas::create(App& app, const std::string& parent, const OptionList& opts) {
  Widget w = Widget::create(app, "canvas", parent, opts);
  return Canvas(app, w.path());
}
// Sends the coordinates as separate words, then the options, which is the order Tk needs. The
// result is the new item's numeric id.
long long Canvas::create_item(const std::string& type, const std::vector<double>& coords,
                              const OptionList& opts) const {
  return app_->call_int(with_opts(coords_args({path_, "create", type}, coords), opts));
}
namespace {
// Unlike coords_args, this makes one list word, and its elements get no text in advance.
Obj double_list(const std::vector<double>& xy) {
  std::vector<Tcl_Obj*> words;
  words.reserve(xy.size());
  for (double d : xy) words.push_back(Tcl_NewDoubleObj(d));
  // The new list takes its own reference to each element, so the vector of raw pointers can go
  // away afterwards. An empty xy gives an empty list.
  return Obj(Tcl_NewListObj(static_cast<int>(words.size()), words.data()));
}
}  // namespace

long long Canvas::create_item_list(const std::string& type, const std::vector<double>& coords,
                                   const OptionList& opts) const {
  Obj list = double_list(coords);
  // Other item types take the coordinate list directly in the create command. A polygon is first
  // created without points, which Tk allows, and filled by a separate coords call.
  if (type != "polygon") return app_->call_int(with_opts({path_, "create", type, list}, opts));
  // Bad options fail here, before any item exists, so this call sits outside the try block.
  const long long id = app_->call_int(with_opts({path_, "create", type}, opts));
  try {
    app_->call({path_, "coords", id, list});
  } catch (...) {
    app_->call({path_, "delete", id});  // bad coordinates leave no empty item behind
    throw;
  }
  return id;
}
long long Canvas::create_text(double x, double y, const std::string& text, const OptionList& opts) const {
  return app_->call_int(with_opts({path_, "create", "text", x, y, "-text", text}, opts));
}
long long Canvas::create_image(double x, double y, const std::string& image, const OptionList& opts) const {
  return app_->call_int(with_opts({path_, "create", "image", x, y, "-image", image}, opts));
}
// Replaces all of the item's coordinates at once. If a tag matches several items, Tk changes only
// the first one in display order.
void Canvas::coords(const Arg& tag_or_id, const std::vector<double>& xy) const {
  app_->call({path_, "coords", tag_or_id, double_list(xy)});
}
std::vector<double> Canvas::coords(const Arg& tag_or_id) const {
  return to_doubles(*app_, app_->call_list({path_, "coords", tag_or_id}));
}
void Canvas::itemconfigure(const Arg& tag_or_id, const OptionList& opts) const {
  app_->call(with_opts({path_, "itemconfigure", tag_or_id}, opts));
}
std::string Canvas::itemcget(const Arg& tag_or_id, const std::string& opt) const {
  return app_->call({path_, "itemcget", tag_or_id, opt});
}
void Canvas::tag_bind(const Arg& tag_or_id, const std::string& sequence, BindFn fn) const {
  // Canvas item bindings live on the canvas; the callback is owned by the canvas widget.
  std::string name =
      app_->create_command(CommandFn([f = std::move(fn)](const std::vector<std::string>& a) {
                             // The words arrive in the order of the % fields in the bind script
                             // below: %W %x %y %X %Y %D %s. A change to one list needs the same
                             // change in the other.
                             Event e;
                             auto n = [&](std::size_t i) { return i < a.size() ? std::atoi(a[i].c_str()) : 0; };
                             e.widget = a.size() > 0 ? a[0] : std::string();
                             e.x = n(1);
                             e.y = n(2);
                             e.x_root = n(3);
                             e.y_root = n(4);
                             e.delta = n(5);
                             e.state = n(6);
                             // The raw word is kept as well, because %s is a name and not a number
                             // for some events, where atoi would give 0.
                             e.state_text = a.size() > 6 ? a[6] : std::string();
                             return std::string(f(e) == Flow::Break ? "break" : "");
                           }),
                           path_);
  // Without a script argument, bind returns the current one; it has to be read before the next
  // call replaces it.
  std::string old = app_->call({path_, "bind", tag_or_id, sequence});
  // Tk ignores what a binding script returns, so the handler's "break" is compared in the script,
  // which then runs Tcl's break to stop the event from reaching further bindings.
  app_->call({path_, "bind", tag_or_id, sequence, "if {[" + name + " %W %x %y %X %Y %D %s] eq {break}} break"});
  // Drops the five characters of "if {[" so that the script starts with the command name: "if
  // {[::movra::cb7 %W ..." becomes "::movra::cb7 %W ...", which release_replaced cuts at the
  // space.
  if (old.compare(0, 5, "if {[") == 0) release_replaced(*app_, old.substr(5));
}
void Canvas::addtag_withtag(const std::string& newtag, const Arg& tag_or_id) const {
  app_->call({path_, "addtag", newtag, "withtag", tag_or_id});
}
void Canvas::dtag(const Arg& tag_or_id, const std::string& tag) const { app_->call({path_, "dtag", tag_or_id, tag}); }
std::vector<std::string> Canvas::gettags(const Arg& tag_or_id) const {
  return app_->call_list({path_, "gettags", tag_or_id});
}
std::optional<std::vector<double>> Canvas::bbox(const Arg& tag_or_id) const {
  auto r = app_->call_list({path_, "bbox", tag_or_id});
  // Tk answers with an empty list when nothing matches or the items have no area to report;
  // otherwise the four values are left, top, right and bottom.
  if (r.size() != 4) return std::nullopt;
  return to_doubles(*app_, r);
}
void Canvas::move(const Arg& tag_or_id, double dx, double dy) const { app_->call({path_, "move", tag_or_id, dx, dy}); }
// Stretches distances from the fixed point (x0, y0): with x0 = 10 and sx = 2, a coordinate of 15
// moves to 20. Line widths and font sizes do not change.
void Canvas::scale(const Arg& tag_or_id, double x0, double y0, double sx, double sy) const {
  app_->call({path_, "scale", tag_or_id, x0, y0, sx, sy});
}
void Canvas::delete_items(const Arg& tag_or_id) const { app_->call({path_, "delete", tag_or_id}); }
std::vector<std::string> Canvas::find_withtag(const Arg& tag_or_id) const {
  return app_->call_list({path_, "find", "withtag", tag_or_id});
}
std::vector<std::string> Canvas::find_overlapping(double x1, double y1, double x2, double y2) const {
  return app_->call_list({path_, "find", "overlapping", x1, y1, x2, y2});
}
std::vector<std::string> Canvas::find_closest(double x, double y) const {
  return app_->call_list({path_, "find", "closest", x, y});
}
std::vector<std::string> Canvas::find_all() const { return app_->call_list({path_, "find", "all"}); }
void Canvas::raise(const Arg& tag_or_id) const { app_->call({path_, "raise", tag_or_id}); }
void Canvas::lower_item(const Arg& tag_or_id) const { app_->call({path_, "lower", tag_or_id}); }
void Canvas::scan_mark(int x, int y) const { app_->call({path_, "scan", "mark", x, y}); }
// Scrolls by gain times the distance from the point given to scan_mark, so that must be called
// first. A gain of 1 keeps the content under the pointer.
void Canvas::scan_dragto(int x, int y, int gain) const { app_->call({path_, "scan", "dragto", x, y, gain}); }
// The argument is a fraction of the scroll region: 0.25 puts the left edge of the view a quarter
// of the way in. The getter returns two such fractions, the start and end of the visible part.
void Canvas::xview_moveto(double f) const { app_->call({path_, "xview", "moveto", f}); }
void Canvas::yview_moveto(double f) const { app_->call({path_, "yview", "moveto", f}); }
std::vector<double> Canvas::xview() const { return to_doubles(*app_, app_->call_list({path_, "xview"})); }
std::vector<double> Canvas::yview() const { return to_doubles(*app_, app_->call_list({path_, "yview"})); }
// Converts a window position to canvas space. Event coordinates are window positions, so they need
// this once the canvas is scrolled.
double Canvas::canvasx(double screenx) const { return app_->call_double({path_, "canvasx", screenx}); }
double Canvas::canvasy(double screeny) const { return app_->call_double({path_, "canvasy", screeny}); }
std::string Canvas::type(const Arg& tag_or_id) const { return app_->call({path_, "type", tag_or_id}); }

// ------------------------------------------------------------------ Treeview

Treeview Treeview::create(App& app, const std::string& parent, const OptionList& opts) {
  Widget w = Widget::create(app, "ttk::treeview", parent, opts);
  return Treeview(app, w.path());
}
// Returns the id of the new row, which Tk generates unless the options carry -id. An empty parent
// means the top level.
std::string Treeview::insert(const std::string& parent, const Arg& index, const OptionList& opts) const {
  return app_->call(with_opts({path_, "insert", parent, index}, opts));
}
void Treeview::delete_items(const std::vector<std::string>& ids) const {
  if (!ids.empty()) app_->call({path_, "delete", string_list(ids)});
}
void Treeview::item(const std::string& id, const OptionList& opts) const {
  app_->call(with_opts({path_, "item", id}, opts));
}
std::string Treeview::item(const std::string& id, const std::string& opt) const {
  return app_->call({path_, "item", id, opt});
}
std::vector<std::string> Treeview::children(const std::string& parent) const {
  return app_->call_list({path_, "children", parent});
}
std::vector<std::string> Treeview::selection() const { return app_->call_list({path_, "selection"}); }
void Treeview::selection_set(const std::vector<std::string>& ids) const {
  // An empty list is sent on purpose of its meaning: it clears the selection.
  app_->call({path_, "selection", "set", string_list(ids)});
}
void Treeview::selection_add(const std::vector<std::string>& ids) const {
  app_->call({path_, "selection", "add", string_list(ids)});
}
void Treeview::selection_remove(const std::vector<std::string>& ids) const {
  app_->call({path_, "selection", "remove", string_list(ids)});
}
void Treeview::see(const std::string& id) const { app_->call({path_, "see", id}); }
void Treeview::focus_item(const std::string& id) const { app_->call({path_, "focus", id}); }
std::string Treeview::focus_item() const { return app_->call({path_, "focus"}); }
long long Treeview::index(const std::string& id) const { return app_->call_int({path_, "index", id}); }
// The row depends on y alone, so x is fixed at 0. The result is empty when there is no row at that
// height.
std::string Treeview::identify_row(int y) const { return app_->call({path_, "identify", "row", 0, y}); }
std::string Treeview::identify_region(int x, int y) const { return app_->call({path_, "identify", "region", x, y}); }
std::string Treeview::identify_element(int x, int y) const { return app_->call({path_, "identify", "element", x, y}); }
void Treeview::heading(const std::string& column, const OptionList& opts) const {
  app_->call(with_opts({path_, "heading", column}, opts));
}
void Treeview::column(const std::string& column, const OptionList& opts) const {
  app_->call(with_opts({path_, "column", column}, opts));
}
std::optional<std::vector<int>> Treeview::bbox(const std::string& id) const {
  auto r = app_->call_list({path_, "bbox", id});
  // A row that is scrolled out of view or inside a closed parent has an empty box, which becomes
  // nullopt. Otherwise the values are x, y, width and height, unlike the corner pairs of
  // Canvas::bbox.
  if (r.size() != 4) return std::nullopt;
  std::vector<int> out;
  for (const auto& s : r) out.push_back(std::atoi(s.c_str()));
  return out;
}
bool Treeview::exists_item(const std::string& id) const { return app_->call_bool({path_, "exists", id}); }

// Styles belong to the whole application: every widget that uses this style name changes, not just
// one.
void style_configure(App& app, const std::string& style, const OptionList& opts) {
  app.call(with_opts({"ttk::style", "configure", style}, opts));
}
void style_map(App& app, const std::string& style, const std::string& option,
               const std::vector<std::string>& state_values) {
  // The state specs and values alternate in one list word. Ttk takes the first spec that matches,
  // so narrower states must come before broader ones.
  app.call({"ttk::style", "map", style, option, state_values});
}
std::string style_lookup(App& app, const std::string& style, const std::string& option) {
  return app.call({"ttk::style", "lookup", style, option});
}

// ------------------------------------------------------------------ Menu

Menu Menu::create(App& app, const std::string& parent, const OptionList& opts) {
  Widget w = Widget::create(app, "menu", parent, opts);
  return Menu(app, w.path());
}
// Tk gives the index of the last entry, so the count is one more: "4" means 5 entries. A menu
// without entries has no last index, which is the "none" or empty case. A tear-off line counts as
// an entry.
int Menu::entry_count() const {
  std::string last = app_->call({path_, "index", "end"});
  if (last == "none" || last.empty()) return 0;
  return std::atoi(last.c_str()) + 1;
}
int Menu::add_command(const std::string& label, Callback fn, const OptionList& opts) const {
  std::string cmd = app_->create_command(std::move(fn), path_);
  app_->call(with_opts({path_, "add", "command", "-label", label, "-command", cmd}, opts));
  // The add command appends at the end, so the new entry has the last index: the third entry
  // returns 2. Such an index goes stale when earlier entries are inserted or removed.
  return entry_count() - 1;
}
int Menu::add_separator() const {
  app_->call({path_, "add", "separator"});
  return entry_count() - 1;
}
// Tk expects the submenu to be a child of this menu, so sub should have been created with this
// menu's path as its parent.
int Menu::add_cascade(const std::string& label, const Menu& sub, const OptionList& opts) const {
  app_->call(with_opts({path_, "add", "cascade", "-label", label, "-menu", sub.path()}, opts));
  return entry_count() - 1;
}
void Menu::entryconfigure(const Arg& index, const OptionList& opts) const {
  app_->call(with_opts({path_, "entryconfigure", index}, opts));
}
std::string Menu::entrycget(const Arg& index, const std::string& opt) const {
  return app_->call({path_, "entrycget", index, opt});
}
void Menu::invoke(const Arg& index) const { app_->call({path_, "invoke", index}); }
void Menu::popup(int x_root, int y_root) const { app_->call({"tk_popup", path_, x_root, y_root}); }
void Menu::unpost() const { app_->call({path_, "unpost"}); }

// ------------------------------------------------------------------ Variable

Variable::Variable(App& app, const Arg& initial, std::string_view prefix) : app_(&app), name_(app.unique_name(prefix)) {
  // Writing the initial value creates the Tcl variable, so a get before any set finds it.
  app.set_var(name_, initial);
}
void Variable::set(const Arg& v) const { app_->set_var(name_, v); }
std::string Variable::get() const { return app_->get_var(name_); }
bool Variable::get_bool() const {
  int b = 0;
  Obj o(new_string_obj(get()));
  // With a null interpreter, Tcl reports failure without leaving an error message. Spellings such
  // as "yes", "on" and "1" count as true; text that is not a boolean gives false.
  if (Tcl_GetBooleanFromObj(nullptr, o.get(), &b) != TCL_OK) return false;
  return b != 0;
}
double Variable::get_double() const {
  double d = 0;
  Obj o(new_string_obj(get()));
  // Text that is not a number, for example a half-typed entry field, gives 0.0, so callers cannot
  // tell it from a real zero.
  if (Tcl_GetDoubleFromObj(nullptr, o.get(), &d) != TCL_OK) return 0.0;
  return d;
}
// Tcl runs the trace after the value is stored, so fn sees the new value through get. The name,
// index and operation words that Tcl appends are ignored. Traces add up: a second call leaves the
// first handler active as well.
void Variable::trace_write(Callback fn, const std::string& owner_path) const {
  std::string cmd = app_->create_command(CommandFn([f = std::move(fn)](const std::vector<std::string>&) {
                                           f();
                                           return std::string();
                                         }),
                                         owner_path);
  app_->call({"trace", "add", "variable", name_, "write", cmd});
}

// ------------------------------------------------------------------ dialogs

Args message_box_args(const MessageBoxOptions& o) {
  // The fixed options are always sent; detail, default button and parent are added only when set,
  // which leaves their defaults to Tk.
  Args a{"tk_messageBox", "-icon", o.icon, "-type", o.type, "-title", o.title, "-message", o.message};
  if (!o.detail.empty()) {
    a.emplace_back("-detail");
    a.emplace_back(o.detail);
  }
  if (!o.default_button.empty()) {
    a.emplace_back("-default");
    a.emplace_back(o.default_button);
  }
  if (!o.parent.empty()) {
    a.emplace_back("-parent");
    a.emplace_back(o.parent);
  }
  return a;
}

// Waits until the user answers and returns the name of the chosen button, such as "ok" or "yes".
std::string message_box(App& app, const MessageBoxOptions& o) { return app.call(message_box_args(o)); }

void show_info(App& app, const std::string& title, const std::string& message) {
  // The values are matched to the fields of MessageBoxOptions by position, so reordering that
  // struct would silently shift the strings here and in the helpers below.
  message_box(app, {title, message, "", "info", "ok", "", ""});
}
void show_warning(App& app, const std::string& title, const std::string& message) {
  message_box(app, {title, message, "", "warning", "ok", "", ""});
}
void show_error(App& app, const std::string& title, const std::string& message) {
  message_box(app, {title, message, "", "error", "ok", "", ""});
}
bool ask_yes_no(App& app, const std::string& title, const std::string& message) {
  return message_box(app, {title, message, "", "question", "yesno", "", ""}) == "yes";
}
bool ask_ok_cancel(App& app, const std::string& title, const std::string& message) {
  return message_box(app, {title, message, "", "question", "okcancel", "", ""}) == "ok";
}
std::optional<bool> ask_yes_no_cancel(App& app, const std::string& title, const std::string& message) {
  std::string r = message_box(app, {title, message, "", "question", "yesnocancel", "", ""});
  if (r == "yes") return true;
  if (r == "no") return false;
  // Cancel lands here. Test for a value before using the answer, since nullopt (stop) and false
  // (go on with "no") mean different things.
  return std::nullopt;
}

namespace {
Args file_dialog_args(const char* cmd, const FileDialogOptions& o) {
  Args a{cmd};
  // Leaves out an option whose value is empty, so Tk uses its own default for it.
  auto opt = [&](const char* k, const std::string& v) {
    if (!v.empty()) {
      a.emplace_back(k);
      a.emplace_back(v);
    }
  };
  opt("-title", o.title);
  // Never the process's working directory (often "/" when started from a launcher): the caller's folder, else
  // the home folder.
  std::string initialdir = o.initialdir;
  if (initialdir.empty()) {
    // HOME can be unset or empty; in both cases no -initialdir is sent.
    const char* home = std::getenv("HOME");
    if (home && *home) initialdir = home;
  }
  opt("-initialdir", initialdir);
  opt("-initialfile", o.initialfile);
  opt("-defaultextension", o.defaultextension);
  opt("-parent", o.parent);
  if (!o.filetypes.empty()) {
    // Builds the nested list Tk expects, one {label patterns} pair per type: label "Images" with
    // "*.png" and "*.gif" becomes {Images {*.png *.gif}}. Each append makes the outer list hold a
    // reference to the inner one.
    Tcl_Obj* types = Tcl_NewListObj(0, nullptr);
    for (const auto& ft : o.filetypes) {
      Tcl_Obj* pair = Tcl_NewListObj(0, nullptr);
      Tcl_ListObjAppendElement(nullptr, pair, new_string_obj(ft.label));
      Tcl_ListObjAppendElement(nullptr, pair, new_list_obj(ft.patterns));
      Tcl_ListObjAppendElement(nullptr, types, pair);
    }
    a.emplace_back("-filetypes");
    a.emplace_back(types);
  }
  return a;
}
}  // namespace

namespace {
// The dark theme's look for the choosers' file list, put on when the first chooser opens (see theme.cpp).
void prepare_chooser(App& app) {
  // The lookup gives an empty string when that command is not defined, and the script then does
  // nothing.
  app.eval_script("if {[namespace which ::movra::dark_icon_list] ne {}} ::movra::dark_icon_list");
}
}  // namespace

Args open_file_args(const FileDialogOptions& o, bool multiple) {
  Args a = file_dialog_args("tk_getOpenFile", o);
  // This option changes the shape of the result: a Tcl list of paths instead of one plain path.
  // The caller must read it to match, with call_list or call; reading a plain path as a list would
  // split it at spaces.
  if (multiple) {
    a.emplace_back("-multiple");
    a.emplace_back(1);
  }
  return a;
}

// A cancelled dialog gives an empty vector.
std::vector<std::string> get_open_files(App& app, const FileDialogOptions& o) {
  prepare_chooser(app);
  return app.call_list(open_file_args(o, true));
}
std::optional<std::string> get_open_file(App& app, const FileDialogOptions& o) {
  prepare_chooser(app);
  std::string r = app.call(open_file_args(o, false));
  // Tk returns an empty string when the user cancels.
  if (r.empty()) return std::nullopt;
  return r;
}
std::optional<std::string> get_save_file(App& app, const FileDialogOptions& o) {
  prepare_chooser(app);
  std::string r = app.call(file_dialog_args("tk_getSaveFile", o));
  if (r.empty()) return std::nullopt;
  return r;
}
std::optional<std::string> choose_directory(App& app, const FileDialogOptions& o) {
  // The directory chooser rejects the file options, so they are cleared in a copy. An empty field
  // is then skipped by file_dialog_args, which keeps the title, parent and starting folder.
  FileDialogOptions d = o;
  d.filetypes.clear();
  d.defaultextension.clear();
  d.initialfile.clear();
  prepare_chooser(app);
  // The chooser is not told that the folder must exist, so the returned path may name one that has
  // yet to be created.
  std::string r = app.call(file_dialog_args("tk_chooseDirectory", d));
  if (r.empty()) return std::nullopt;
  return r;
}

}  // namespace movra::tk
