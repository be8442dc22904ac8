// The themed widget kit of the dark appearance: ttk widgets with per-widget styles, and canvas for rounded
// shapes. Handles are cheap to copy and share one state; the state lives as long as the Tk widget or a handle.
// Sizes are pixels. Colours are Tk colour names or "#rrggbb"; "transparent" means the parent's background.
// Tk thread only.
#pragma once

#include "tk/theme.hpp"
#include "tk/widget.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace movra::tk {

namespace detail {
struct ThemedState;
}

// The background that children of path should use (a themed widget's fill, else the window background).
std::string background_of(App& app, const std::string& path);

// Common base: the outer Tk widget is path(); inner() is the widget that takes input (entry, scale, ...).
// configure/cget take the themed layer's option names ("text", "fg_color", "state", ...); a name that starts
// with '-' goes to the Tk widget unchanged. An unknown name throws TkError.
class ThemedWidget : public Widget {
 public:
  ThemedWidget() = default;
  void configure(const std::string& key, const std::string& value) const;
  void configure(const std::string& key, const char* value) const { configure(key, std::string(value)); }
  void configure(const std::string& key, int value) const { configure(key, std::to_string(value)); }
  void configure(const std::string& key, Callback fn) const;  // "command"
  // Several of the kit's options at once ({"width", "80"}, {"font", ...}): the widget is redrawn once.
  void configure_all(const std::vector<std::pair<std::string, std::string>>& values) const;
  void configure(const OptionList& tk_opts) const { Widget::configure(tk_opts); }
  std::string cget(const std::string& key) const;
  Widget inner() const;
  // bindings go to the input widget
  template <class F>
  void bind(const std::string& sequence, F fn, bool add = false) const {
    app_->bind(inner().path(), sequence, std::move(fn), add);
  }
  void set_state(bool enabled) const { configure("state", enabled ? "normal" : "disabled"); }
  bool enabled() const { return cget("state") != "disabled"; }

 protected:
  explicit ThemedWidget(std::shared_ptr<detail::ThemedState> s);
  std::shared_ptr<detail::ThemedState> s_;
};

// ---------------------------------------------------------------------------------------------------------
struct FrameOptions {
  int width = 200;
  int height = 200;
  int corner_radius = 6;
  std::string fg_color;  // "" = the frame colour of the theme; "transparent" = the parent's
  int border_width = 0;
  std::string border_color;  // "" = theme border
};
// A frame with a rounded, optionally bordered fill. Children go straight into path().
// Keys: fg_color border_color border_width corner_radius width height.
class RoundedFrame : public ThemedWidget {
 public:
  RoundedFrame() = default;
  RoundedFrame(App& app, const std::string& parent, const FrameOptions& o = {});
};

// ---------------------------------------------------------------------------------------------------------
struct ButtonOptions {
  std::string text = "Button";
  int width = 140;
  int height = 28;
  int corner_radius = 6;
  std::string fg_color;             // "" = theme button colour
  std::string hover_color;          // "" = theme hover colour
  std::string text_color;           // "" = theme text
  std::string text_color_disabled;  // "" = theme disabled text
  std::string border_color;         // "" = none
  int border_width = 0;
  std::optional<Font> font;  // none = default font
  Callback command;
  bool enabled = true;
};
// A canvas-drawn button of fixed pixel size: a caption change never resizes it. A click (press and release
// inside) calls the command only while the state is "normal".
// Keys: text fg_color hover_color text_color text_color_disabled border_color border_width corner_radius
// width height font ("family size [bold]") state ("normal"/"disabled") command.
class RoundedButton : public ThemedWidget {
 public:
  RoundedButton() = default;
  RoundedButton(App& app, const std::string& parent, ButtonOptions o = {});
  void set_font(const Font& f) const;
  // Calls the command when enabled (as a click does). Returns whether it was called.
  bool invoke() const;
  bool hovered() const;
};

// ---------------------------------------------------------------------------------------------------------
struct LabelOptions {
  std::string text;
  int width = 0;  // 0 = natural size
  int height = 0;
  std::string fg_color = "transparent";
  std::string text_color;  // "" = theme text
  std::optional<Font> font;
  std::string anchor = "center";  // n ne e se s sw w nw center
  std::string justify = "center";
  int wraplength = 0;
  std::string image;     // photo name
  std::string compound;  // "left", "top", ...
};
// Keys: text fg_color text_color font anchor justify wraplength image compound width height.
class ThemedLabel : public ThemedWidget {
 public:
  ThemedLabel() = default;
  ThemedLabel(App& app, const std::string& parent, const LabelOptions& o = {});
  void set_font(const Font& f) const;
};

// ---------------------------------------------------------------------------------------------------------
struct EntryOptions {
  int width = 140;
  int height = 28;
  std::string placeholder_text;
  std::string placeholder_text_color;  // "" = theme placeholder
  std::string fg_color;                // field colour
  std::string text_color;
  std::string border_color;
  std::optional<Font> font;
  std::string show;  // mask character, e.g. "•"
  std::string justify = "left";
};
// A one-line entry; with placeholder text shown in grey while it is empty and unfocused (get() is "" then).
// Keys: text (the content) placeholder_text fg_color text_color border_color font show state justify.
class ThemedEntry : public ThemedWidget {
 public:
  ThemedEntry() = default;
  ThemedEntry(App& app, const std::string& parent, const EntryOptions& o = {});
  std::string get() const;
  void set(const std::string& text) const;  // replace the content
  void insert(const Arg& index, const std::string& text) const;
  void delete_text(const Arg& first, const Arg& last = "end") const;
  bool placeholder_shown() const;
};

// ---------------------------------------------------------------------------------------------------------
struct CheckBoxOptions {
  std::string text;
  int width = 100;
  int height = 24;
  int checkbox_width = 24;
  int checkbox_height = 24;
  std::optional<Font> font;
  std::string text_color;
  std::string fg_color;  // tick fill colour
  std::string variable;  // existing Tcl variable name, "" = a new one
  bool checked = false;  // initial value when the variable is new
  Callback command;
};
// Keys: text text_color fg_color font state command.
class CheckBox : public ThemedWidget {
 public:
  CheckBox() = default;
  CheckBox(App& app, const std::string& parent, const CheckBoxOptions& o = {});
  bool get() const;
  void set(bool on) const;  // does not call the command
  void toggle() const;      // as a click: flips and calls the command
  std::string variable() const;
};

// ---------------------------------------------------------------------------------------------------------
struct SegmentedButtonOptions {
  std::vector<std::string> values;
  int height = 28;
  std::optional<Font> font;
  std::string fg_color;  // frame colour between segments
  std::string selected_color;
  std::string selected_hover_color;
  std::string unselected_color;
  std::string unselected_hover_color;
  std::string text_color;
  std::function<void(const std::string&)> command;  // called with the chosen value on a click
};
// Keys: selected_color selected_hover_color unselected_color unselected_hover_color text_color state.
class SegmentedButton : public ThemedWidget {
 public:
  SegmentedButton() = default;
  SegmentedButton(App& app, const std::string& parent, SegmentedButtonOptions o = {});
  void set(const std::string& value) const;  // select without calling the command
  std::string get() const;
  std::vector<std::string> values() const;
  RoundedButton segment(std::size_t i) const;
  bool click(const std::string& value) const;  // as a user click: select and call the command
};

// ---------------------------------------------------------------------------------------------------------
struct SliderOptions {
  double from = 0.0;
  double to = 1.0;
  int number_of_steps = 0;  // 0 = continuous
  int width = 200;
  int height = 16;
  std::string fg_color;  // track
  std::string progress_color;
  std::string button_color;
  std::string button_hover_color;
  std::function<void(double)> command;  // on every user change, with the new value
  bool vertical = false;
};
// Keys: from to number_of_steps fg_color progress_color button_color button_hover_color state.
class Slider : public ThemedWidget {
 public:
  Slider() = default;
  Slider(App& app, const std::string& parent, SliderOptions o = {});
  void set(double v) const;  // clamped to the range, snapped to steps; no command call
  double get() const;
  void set_command(std::function<void(double)> fn) const;
};

// ---------------------------------------------------------------------------------------------------------
struct ProgressBarOptions {
  int width = 200;
  int height = 8;
  std::string fg_color;  // trough
  std::string progress_color;
  bool indeterminate = false;
};
// Keys: fg_color progress_color mode ("determinate"/"indeterminate").
class ProgressBar : public ThemedWidget {
 public:
  ProgressBar() = default;
  ProgressBar(App& app, const std::string& parent, const ProgressBarOptions& o = {});
  void set(double fraction) const;  // clamped to 0.0 .. 1.0
  double get() const;
  void start() const;  // indeterminate animation
  void stop() const;
};

// ---------------------------------------------------------------------------------------------------------
struct ScrollableFrameOptions {
  int width = 200;
  int height = 200;
  std::string fg_color;  // "" = frame colour
  int corner_radius = 6;
  std::string label_text;  // optional caption above the content
  int border_width = 0;
  std::string border_color;
};
// A frame with a vertical scroll bar; children go into interior(). The wheel scrolls it while the pointer
// is over it.
// Keys: fg_color label_text border_color border_width corner_radius.
class ScrollableFrame : public ThemedWidget {
 public:
  ScrollableFrame() = default;
  ScrollableFrame(App& app, const std::string& parent, const ScrollableFrameOptions& o = {});
  std::string interior() const;
  Canvas canvas() const;
  void scroll_to_top() const;
  std::vector<double> yview() const;
};

// ---------------------------------------------------------------------------------------------------------
struct ComboBoxOptions {
  std::vector<std::string> values;
  int width = 140;
  int height = 28;
  std::optional<Font> font;
  std::string fg_color;
  std::string text_color;
  std::function<void(const std::string&)> command;  // on a selection from the list
  std::string border_color;
};
// Read-only: the user chooses from the list only.
// Keys: values (a Tcl list) fg_color text_color border_color state font.
class ComboBox : public ThemedWidget {
 public:
  ComboBox() = default;
  ComboBox(App& app, const std::string& parent, ComboBoxOptions o = {});
  void set(const std::string& value) const;
  std::string get() const;
  void set_values(const std::vector<std::string>& values) const;
  std::vector<std::string> values() const;
  bool choose(const std::string& value) const;  // as a user selection: set and call the command
};

// ---------------------------------------------------------------------------------------------------------
struct ToplevelOptions {
  std::string title;
  std::string fg_color;  // "" = window background
  std::string master = ".";
  int width = 0;  // 0 = natural
  int height = 0;
};
// A dark top-level window. Keys: fg_color title.
class ThemedToplevel : public ThemedWidget {
 public:
  ThemedToplevel() = default;
  ThemedToplevel(App& app, const ToplevelOptions& o = {});
  Toplevel window() const { return Toplevel(*app_, path_); }
};

// ---------------------------------------------------------------------------------------------------------
struct InputDialogOptions {
  std::string title = "Input";
  std::string text;     // the prompt
  bool masked = false;  // the typed text is never shown (each character shows as "•")
  std::string ok_text = "Ok";
  std::string cancel_text = "Cancel";
  std::string parent = ".";
};
// A modal dialog with one entry. get_input() blocks (running the event loop) until Ok, Enter, Cancel, Escape
// or the close box; it returns the typed text for Ok/Enter and nothing otherwise. The text is never logged.
class InputDialog {
 public:
  InputDialog(App& app, const InputDialogOptions& o);
  std::optional<std::string> get_input();
  // For driving the dialog while get_input() waits.
  ThemedToplevel window() const { return window_; }
  ThemedEntry entry() const { return entry_; }
  RoundedButton ok_button() const { return ok_; }
  RoundedButton cancel_button() const { return cancel_; }

 private:
  App* app_;
  ThemedToplevel window_;
  ThemedEntry entry_;
  RoundedButton ok_;
  RoundedButton cancel_;
  std::shared_ptr<std::optional<std::string>> result_;
};

}  // namespace movra::tk
