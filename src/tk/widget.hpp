// Thin wrappers over Tk widgets: a path plus the App. Tk thread only.
#pragma once

#include "tk/app.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace movra::tk {

using OptionList = std::vector<std::pair<std::string, Arg>>;  // {"-text", "Hi"}, {"-width", 10}

class Widget {
 public:
  Widget() = default;
  Widget(App& app, std::string path) : app_(&app), path_(std::move(path)) {}
  virtual ~Widget() = default;

  // Create a widget of Tk command `kind` ("ttk::frame", "canvas", ...) as a fresh child of parent.
  static Widget create(App& app, const std::string& kind, const std::string& parent, const OptionList& opts = {});

  App& app() const { return *app_; }
  const std::string& path() const { return path_; }
  bool valid() const { return app_ != nullptr; }

  // widget-command calls: path subcommand args...
  std::string call(const Args& rest) const;
  std::vector<std::string> call_list(const Args& rest) const;

  void configure(const std::string& opt, const Arg& value) const;
  void configure(const OptionList& opts) const;
  std::string cget(const std::string& opt) const;
  void destroy() const;
  bool exists() const;

  // Set -command (or another option) to a C++ callback owned by this widget.
  void set_command(Callback fn, const std::string& opt = "-command") const;

  // geometry managers (extra args like {"-side","left","-padx",10})
  void pack(const OptionList& opts = {}) const;
  void pack_forget() const;
  void pack_propagate(bool on) const;
  void grid(const OptionList& opts = {}) const;
  void grid_forget() const;
  void place(const OptionList& opts = {}) const;
  void place_forget() const;
  std::string manager() const;                                         // winfo manager
  void grid_columnconfigure(int index, const OptionList& opts) const;  // {"-weight", 1}
  void grid_rowconfigure(int index, const OptionList& opts) const;

  template <class F>
  void bind(const std::string& sequence, F fn, bool add = false) const {
    app_->bind(path_, sequence, std::move(fn), add);
  }

  void focus() const;
  void focus_force() const;
  void lift() const;
  void lower() const;
  void update_idletasks() const;
  void event_generate(const std::string& sequence, const OptionList& opts = {}) const;

  // winfo
  int winfo_width() const;
  int winfo_height() const;
  int winfo_reqwidth() const;
  int winfo_reqheight() const;
  int winfo_x() const;
  int winfo_y() const;
  int winfo_rootx() const;
  int winfo_rooty() const;
  bool winfo_ismapped() const;
  bool winfo_viewable() const;
  std::string winfo_toplevel() const;
  std::string winfo_class() const;
  std::vector<std::string> winfo_children() const;

  void grab_set() const;
  void grab_release() const;
  void wait_window() const;  // tkwait window: runs the event loop until this widget is destroyed

 protected:
  App* app_ = nullptr;
  std::string path_;
};

// Free winfo helpers for any path.
bool winfo_exists(App& app, const std::string& path);
int winfo_screenwidth(App& app);
int winfo_screenheight(App& app);
std::string focus_get(App& app);
std::string winfo_containing(App& app, int x_root, int y_root);  // "" when no window of ours is there
std::pair<int, int> winfo_pointerxy(App& app);

class Toplevel : public Widget {
 public:
  using Widget::Widget;
  static Toplevel create(App& app, const std::string& parent = ".", const OptionList& opts = {});
  static Toplevel main(App& app) { return Toplevel(app, "."); }

  void title(const std::string& t) const;
  std::string title() const;
  void geometry(const std::string& g) const;
  std::string geometry() const;
  void minsize(int w, int h) const;
  void maxsize(int w, int h) const;
  void resizable(bool w, bool h) const;
  void protocol(const std::string& name, Callback fn) const;  // e.g. "WM_DELETE_WINDOW"
  void iconphoto(const std::string& photo_name, bool default_ = true) const;
  void attributes(const std::string& attr, const Arg& value) const;
  std::string attributes(const std::string& attr) const;
  void transient(const std::string& master) const;
  void withdraw() const;
  void deiconify() const;
  void iconify() const;
  std::string state() const;
  void state(const std::string& s) const;
  void overrideredirect(bool on) const;
};

class Canvas : public Widget {
 public:
  using Widget::Widget;
  static Canvas create(App& app, const std::string& parent, const OptionList& opts = {});

  // create_item("rectangle", {x1,y1,x2,y2}, {{"-fill","red"},{"-tags","t"}}) -> item id
  long long create_item(const std::string& type, const std::vector<double>& coords, const OptionList& opts = {}) const;
  // The same with the coordinates as one list of plain double objects, whose values Tk takes as they are and
  // never turns into text: the way to draw outlines. A polygon is made without coordinates and then given the
  // list by `coords` (its create reads the text of every word, the list too); the item is the same.
  long long create_item_list(const std::string& type, const std::vector<double>& coords,
                             const OptionList& opts = {}) const;
  long long create_text(double x, double y, const std::string& text, const OptionList& opts = {}) const;
  long long create_image(double x, double y, const std::string& image, const OptionList& opts = {}) const;
  void coords(const Arg& tag_or_id, const std::vector<double>& xy) const;
  std::vector<double> coords(const Arg& tag_or_id) const;
  void itemconfigure(const Arg& tag_or_id, const OptionList& opts) const;
  std::string itemcget(const Arg& tag_or_id, const std::string& opt) const;
  void tag_bind(const Arg& tag_or_id, const std::string& sequence, BindFn fn) const;
  void addtag_withtag(const std::string& newtag, const Arg& tag_or_id) const;
  void dtag(const Arg& tag_or_id, const std::string& tag) const;
  std::vector<std::string> gettags(const Arg& tag_or_id) const;
  std::optional<std::vector<double>> bbox(const Arg& tag_or_id) const;
  void move(const Arg& tag_or_id, double dx, double dy) const;
  void scale(const Arg& tag_or_id, double x0, double y0, double sx, double sy) const;
  void delete_items(const Arg& tag_or_id) const;
  std::vector<std::string> find_withtag(const Arg& tag_or_id) const;
  std::vector<std::string> find_overlapping(double x1, double y1, double x2, double y2) const;
  std::vector<std::string> find_closest(double x, double y) const;
  std::vector<std::string> find_all() const;
  void raise(const Arg& tag_or_id) const;
  void lower_item(const Arg& tag_or_id) const;
  void scan_mark(int x, int y) const;
  void scan_dragto(int x, int y, int gain = 1) const;
  void xview_moveto(double f) const;
  void yview_moveto(double f) const;
  std::vector<double> xview() const;
  std::vector<double> yview() const;
  double canvasx(double screenx) const;
  double canvasy(double screeny) const;
  std::string type(const Arg& tag_or_id) const;
};

class Treeview : public Widget {
 public:
  using Widget::Widget;
  static Treeview create(App& app, const std::string& parent, const OptionList& opts = {});

  // insert under parent ("" = root) at index ("end" or a number); returns the item id
  std::string insert(const std::string& parent, const Arg& index, const OptionList& opts = {}) const;
  void delete_items(const std::vector<std::string>& ids) const;
  void item(const std::string& id, const OptionList& opts) const;
  std::string item(const std::string& id, const std::string& opt) const;
  std::vector<std::string> children(const std::string& parent = {}) const;
  std::vector<std::string> selection() const;
  void selection_set(const std::vector<std::string>& ids) const;
  void selection_add(const std::vector<std::string>& ids) const;
  void selection_remove(const std::vector<std::string>& ids) const;
  void see(const std::string& id) const;
  void focus_item(const std::string& id) const;
  std::string focus_item() const;
  long long index(const std::string& id) const;
  std::string identify_row(int y) const;
  std::string identify_region(int x, int y) const;
  std::string identify_element(int x, int y) const;
  void heading(const std::string& column, const OptionList& opts) const;
  void column(const std::string& column, const OptionList& opts) const;
  std::optional<std::vector<int>> bbox(const std::string& id) const;
  bool exists_item(const std::string& id) const;
};

// ttk::style helpers
void style_configure(App& app, const std::string& style, const OptionList& opts);
void style_map(App& app, const std::string& style, const std::string& option,
               const std::vector<std::string>& state_values);
std::string style_lookup(App& app, const std::string& style, const std::string& option);

class Menu : public Widget {
 public:
  using Widget::Widget;
  static Menu create(App& app, const std::string& parent, const OptionList& opts = {{"-tearoff", 0}});
  // add_command("Remove", fn, {{"-accelerator","Del"}}); returns the entry index
  int add_command(const std::string& label, Callback fn, const OptionList& opts = {}) const;
  int add_separator() const;
  int add_cascade(const std::string& label, const Menu& sub, const OptionList& opts = {}) const;
  void entryconfigure(const Arg& index, const OptionList& opts) const;
  std::string entrycget(const Arg& index, const std::string& opt) const;
  int entry_count() const;  // index end + 1
  void invoke(const Arg& index) const;
  void popup(int x_root, int y_root) const;  // tk_popup
  void unpost() const;
};

// Tcl variable with a generated global name; linked widgets use name().
class Variable {
 public:
  Variable() = default;
  Variable(App& app, const Arg& initial, std::string_view prefix = "var");
  const std::string& name() const { return name_; }
  void set(const Arg& v) const;
  std::string get() const;
  bool get_bool() const;
  double get_double() const;
  // Call fn after every write of the variable; released when the owner widget is destroyed.
  void trace_write(Callback fn, const std::string& owner_path = {}) const;

 private:
  App* app_ = nullptr;
  std::string name_;
};

// ---- standard dialogs ----
struct MessageBoxOptions {
  std::string title;
  std::string message;
  std::string detail;
  std::string icon = "info";   // error info question warning
  std::string type = "ok";     // ok okcancel yesno yesnocancel retrycancel abortretryignore
  std::string default_button;  // "" = Tk's choice
  std::string parent;          // "" = Tk's default (".")
};
// The argument vector given to tk_messageBox (exposed so callers and tests can check it).
Args message_box_args(const MessageBoxOptions& o);
std::string message_box(App& app, const MessageBoxOptions& o);  // returns "ok", "yes", "no", "cancel", ...
void show_info(App& app, const std::string& title, const std::string& message);
void show_warning(App& app, const std::string& title, const std::string& message);
void show_error(App& app, const std::string& title, const std::string& message);
bool ask_yes_no(App& app, const std::string& title, const std::string& message);
bool ask_ok_cancel(App& app, const std::string& title, const std::string& message);
std::optional<bool> ask_yes_no_cancel(App& app, const std::string& title, const std::string& message);

struct FileType {
  std::string label;                  // "Images"
  std::vector<std::string> patterns;  // {"*.jpg", "*.png"}: separate patterns, as X11 Tk needs
};
struct FileDialogOptions {
  std::string title;
  std::string initialdir;
  std::string initialfile;
  std::string defaultextension;
  std::vector<FileType> filetypes;
  std::string parent;
};
Args open_file_args(const FileDialogOptions& o, bool multiple);
std::vector<std::string> get_open_files(App& app, const FileDialogOptions& o);  // multiple; empty on cancel
std::optional<std::string> get_open_file(App& app, const FileDialogOptions& o);
std::optional<std::string> get_save_file(App& app, const FileDialogOptions& o);
std::optional<std::string> choose_directory(App& app, const FileDialogOptions& o);

// ---- Internal, for the canvas and its tests ----
// A new double object whose text is already made (the same number): Tk reads a coordinate's text before its value.
Tcl_Obj* _coordinate_obj(double d);

}  // namespace movra::tk
