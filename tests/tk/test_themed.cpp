/*
 * Checks the themed widgets by what Tk really holds. A test fills an options struct, makes the
 * widget, drives it by configure calls or generated events, then compares option values, canvas
 * items and window sizes. Modal dialogs block until they close, so their tests first schedule a
 * timer that fills in and ends the dialog. Two tests compare pictures of the screen and ask for a
 * display of their own. The others share one application, so they destroy their widgets and put
 * back what they changed in the process.
 */
#include "support/temp_dir.hpp"
#include "tk_test_app.hpp"
#include "tk/themed.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

using namespace movra::tk;
using movra::tk::testing::app;

namespace {
// Plays a whole mouse click: the pointer enters, then button 1 goes down and up at one spot.
// Bindings run inside each call, so callers can check the outcome at once. No <Leave> follows, so
// as far as the widget has been told, the pointer is still over it.
void click(App& a, const Widget& w, int x = 5, int y = 5) {
  a.call({"event", "generate", w.path(), "<Enter>", "-x", x, "-y", y});
  a.call({"event", "generate", w.path(), "<ButtonPress-1>", "-x", x, "-y", y, "-button", 1});
  a.call({"event", "generate", w.path(), "<ButtonRelease-1>", "-x", x, "-y", y, "-button", 1});
}
}  // namespace

TEST(Theme, DarkThemeAndFontsAreMapped) {
  auto& a = app();
  std::string theme = current_theme(a);
  // clam comes with ttk while awdark is an add-on, so either one is accepted.
  EXPECT_TRUE(theme == "awdark" || theme == "clam") << theme;
  EXPECT_EQ(map_font_family(a, "Consolas"), "Inconsolata");
  EXPECT_EQ(map_font_family(a, "Courier New"), "DejaVu Sans Mono");
  EXPECT_EQ(map_font_family(a, "Segoe UI"), "DejaVu Sans");
  std::string roboto = map_font_family(a, "Roboto");
  EXPECT_TRUE(roboto == "Roboto" || roboto == "DejaVu Sans");
  std::string symbol = map_font_family(a, "Segoe UI Symbol");
  EXPECT_TRUE(symbol == "Symbola" || symbol == "DejaVu Sans");
  // Tk reads a positive font size as points and a negative one as pixels, so the 12 pixels asked
  // for become -12.
  EXPECT_EQ(font_arg(a, Font{"Consolas", 12, true, false}).str(), "Inconsolata -12 bold");
  // Asks Tk which family it really uses, so a right mapping to a font that is not installed still
  // fails.
  EXPECT_EQ(a.call({"font", "actual", font_arg(a, Font{"Consolas", 12}), "-family"}), "Inconsolata");
  // The theme's load leaves Tcl's own handler for packages no index has named yet.
  EXPECT_EQ(a.call({"package", "unknown"}), "::tcl::tm::UnknownHandler ::tclPkgUnknown");
  // Text in the Consolas stand-in is no wider than Consolas' 0.55 em per character.
  const std::string forty(40, 'M');
  // The limit is 40 characters times 14 px times 0.55, which is 308 px.
  EXPECT_LE(a.call_int({"font", "measure", font_arg(a, Font{"Consolas", 14, true, false}), forty}), 40 * 14 * 0.55);
}

TEST(RoundedFrame, CreatedConfiguredAndReadBack) {
  auto& a = app();
  FrameOptions o;
  o.width = 300;
  o.height = 80;
  o.corner_radius = 10;
  o.fg_color = "#2b2b2b";
  o.border_width = 1;
  o.border_color = "#333333";
  RoundedFrame f(a, ".", o);
  f.pack({{"-fill", "x"}, {"-padx", 15}});
  a.update();
  EXPECT_EQ(f.cget("fg_color"), "#2b2b2b");
  // background_of() is checked beside the option, because the two must stay in step when the
  // colour changes.
  EXPECT_EQ(background_of(a, f.path()), "#2b2b2b");
  f.configure("fg_color", "#101010");
  EXPECT_EQ(f.cget("fg_color"), "#101010");
  EXPECT_EQ(background_of(a, f.path()), "#101010");
  f.configure("corner_radius", 0);
  EXPECT_EQ(f.cget("corner_radius"), "0");
  f.configure("height", 50);
  // A new size reaches winfo_height() only after Tk has handled its pending layout work.
  a.update();
  EXPECT_EQ(f.winfo_height(), 50);
  // a transparent child takes the frame's colour
  LabelOptions lo;
  lo.text = "inside";
  // Made after the recolouring, so it must pick up the current colour and not the one the frame
  // was created with.
  ThemedLabel inside(a, f.path(), lo);
  EXPECT_EQ(inside.inner().cget("-background"), "#101010");
  EXPECT_THROW(f.configure("no_such_option", "1"), TkError);
  f.destroy();
}

TEST(RoundedButton, ConfigureReadBackAndHover) {
  auto& a = app();
  int calls = 0;
  ButtonOptions o;
  o.text = "\xF0\x9F\x8E\xA8 PULL FROM PS";
  o.width = 130;
  o.height = 35;
  o.fg_color = "#001d26";
  o.hover_color = "#003344";
  o.text_color = "#31a8ff";
  o.border_width = 1;
  o.border_color = "#31a8ff";
  o.font = Font{"Roboto", 13};
  // The command refers to a local counter, so the button must not outlive this test.
  o.command = [&] { ++calls; };
  RoundedButton b(a, ".", o);
  b.pack({{"-side", "left"}, {"-padx", 5}, {"-pady", 10}});
  a.update();
  EXPECT_EQ(b.cget("text"), o.text);
  // A second handle on the same path: the button is itself a canvas, with items tagged body,
  // border and text that can be read directly.
  Canvas c(a, b.path());
  EXPECT_EQ(c.itemcget("text", "-text"), o.text);
  EXPECT_EQ(c.itemcget("body", "-fill"), "#001d26");
  EXPECT_EQ(c.itemcget("text", "-fill"), "#31a8ff");
  EXPECT_EQ(c.itemcget("border", "-fill"), "#31a8ff");

  a.call({"event", "generate", b.path(), "<Enter>", "-x", 3, "-y", 3});
  EXPECT_TRUE(b.hovered());
  EXPECT_EQ(c.itemcget("body", "-fill"), "#003344");
  a.call({"event", "generate", b.path(), "<Leave>"});
  EXPECT_EQ(c.itemcget("body", "-fill"), "#001d26");

  // The width is taken before the longer caption goes in, so a button that grew with its text
  // would be noticed.
  const int width_before = b.winfo_width();
  b.configure("text", "[3/8] Uploading and tracing the image... a much longer caption");
  b.configure("fg_color", "#2b0000");
  b.configure("text_color", "#ff3333");
  b.configure("hover_color", "#4a0000");
  a.update();
  EXPECT_EQ(b.winfo_width(), width_before);  // a caption never resizes the button
  EXPECT_EQ(b.winfo_width(), 130);
  EXPECT_EQ(c.itemcget("body", "-fill"), "#2b0000");
  EXPECT_EQ(b.cget("hover_color"), "#4a0000");
  click(a, b);
  EXPECT_EQ(calls, 1);
  // a release outside the button is no click
  a.call({"event", "generate", b.path(), "<ButtonRelease-1>", "-x", 500, "-y", 5, "-button", 1});
  EXPECT_EQ(calls, 1);
  // a new command by configure
  int other = 0;
  // The new command takes the place of the old one: after the click, other is 1 and calls is still
  // 1.
  b.configure("command", [&] { ++other; });
  click(a, b);
  EXPECT_EQ(other, 1);
  EXPECT_EQ(calls, 1);
  b.set_font(Font{"Roboto", 9});
  // The option holds the mapped Tk font description, so the expected value goes through font_arg()
  // as well.
  EXPECT_EQ(b.cget("font"), font_arg(a, Font{"Roboto", 9}).str());
  b.configure("width", 200);
  a.update();
  EXPECT_EQ(b.winfo_width(), 200);
  b.destroy();
}

TEST(RoundedButton, CaptionWithoutRoomIsDrawnNarrowerInsideTheButton) {
  // A folder name in a 92 px button at 9 px: the caption takes a narrower cut, then a smaller size, while the
  // button keeps its width and its font; a caption with room keeps the font as it is.
  auto& a = app();
  ButtonOptions o;
  o.width = 92;
  o.height = 22;
  o.font = Font{"Roboto", 9};
  const std::vector<std::string> captions = {"ð OUT: ...alice/Downloads", "ð OUT: ...ssets/Customers",
                                             "+ ADD FOLDER"};
  for (const std::string& caption : captions) {
    o.text = caption;
    RoundedButton b(a, ".", o);
    b.pack();
    a.update();
    Canvas c(a, b.path());
    // bbox gives left, top, right and bottom; entries 0 and 2 show whether the caption stays
    // within the 92 px.
    const auto bbox = a.call_list({c.path(), "bbox", "text"});
    ASSERT_EQ(bbox.size(), 4u);
    EXPECT_GE(std::stoi(bbox[0]), 0) << caption;
    EXPECT_LE(std::stoi(bbox[2]), 92) << caption;
    EXPECT_EQ(b.winfo_width(), 92);
    // Only the drawn text item gets the narrower font; the option still reports the font that was
    // set.
    EXPECT_EQ(b.cget("font"), font_arg(a, o.font.value()).str());
    // A caption has room if it measures at most 88 px in the set font, 4 px less than the button.
    // Only then may the drawn font equal the set one: a caption of 90 px would fit inside the 92
    // px, yet is expected in another font.
    const bool has_room = a.call_int({"font", "measure", font_arg(a, o.font.value()), caption}) <= 88;
    EXPECT_EQ(c.itemcget("text", "-font") == b.cget("font"), has_room) << caption;
    b.destroy();
  }
}

TEST(RoundedButton, SizeAndFontSetTogetherAreDrawnOnce) {
  // A toolbar layout gives each button a width, a height and a font: one drawing for the three, as for one.
  auto& a = app();
  ButtonOptions o;
  o.text = "+ ADD FOLDER";
  o.width = 120;
  o.height = 35;
  o.font = Font{"Roboto", 13};
  RoundedButton b(a, ".", o);
  b.pack();
  a.update();
  Canvas c(a, b.path());
  // Canvas item ids keep rising and are not reused, so the growth of the highest id tells how many
  // items a redraw made. If it goes from 4 to 8, four items were drawn anew. The maximum is
  // searched for because "find all" lists items in stacking order, which need not follow their
  // ids.
  auto last_item = [&] {
    int last = 0;
    for (const auto& id : a.call_list({c.path(), "find", "all"})) last = std::max(last, std::stoi(id));
    return last;
  };
  const int start = last_item();
  // One changed option sets the measure: the number of items a single redraw creates.
  b.configure("width", 121);
  const int one_drawing = last_item() - start;
  // Without new items the comparison below would be 0 against 0 and prove nothing.
  ASSERT_GT(one_drawing, 0);
  const std::string small = font_arg(a, Font{"Roboto", 9}).str();
  const int before = last_item();
  // The values go in as text, in the same form in which cget() gives them back. Three redraws
  // would raise the highest id by three times the measure.
  b.configure_all({{"width", "74"}, {"height", "22"}, {"font", small}});
  EXPECT_EQ(last_item() - before, one_drawing);
  EXPECT_EQ(b.cget("width"), "74");
  EXPECT_EQ(b.cget("height"), "22");
  EXPECT_EQ(b.cget("font"), small);
  EXPECT_EQ(c.cget("-width"), "74");
  EXPECT_EQ(c.cget("-height"), "22");
  a.update();
  EXPECT_EQ(b.winfo_width(), 74);
  EXPECT_EQ(b.winfo_height(), 22);
  const auto bbox = a.call_list({c.path(), "bbox", "text"});
  ASSERT_EQ(bbox.size(), 4u);
  EXPECT_GE(std::stoi(bbox[0]), 0);
  EXPECT_LE(std::stoi(bbox[2]), 74);
  // An unknown option changes none of them.
  EXPECT_THROW(b.configure_all({{"width", "90"}, {"no_such_option", "1"}}), TkError);
  // The width of 90 was valid and stood first in the list, yet it must not have been applied, so
  // the value is still 74.
  EXPECT_EQ(b.cget("width"), "74");
  b.destroy();
}

TEST(RoundedButton, DisabledButtonIgnoresClicks) {
  auto& a = app();
  int calls = 0;
  ButtonOptions o;
  o.text = "+ ADD FILES";
  o.command = [&] { ++calls; };
  RoundedButton b(a, ".", o);
  b.pack();
  a.update();
  b.configure("state", "disabled");
  EXPECT_EQ(b.cget("state"), "disabled");
  EXPECT_FALSE(b.enabled());
  click(a, b);
  // A direct invoke() is refused as well, with false as its answer, so the state does not guard
  // mouse events alone.
  EXPECT_FALSE(b.invoke());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(Canvas(a, b.path()).itemcget("text", "-fill"), colors::TEXT_DISABLED);
  // hover does not light a disabled button
  EXPECT_EQ(Canvas(a, b.path()).itemcget("body", "-fill"), colors::BUTTON);
  // The same command works again, so disabling the button did not drop it.
  b.configure("state", "normal");
  click(a, b);
  EXPECT_EQ(calls, 1);
  EXPECT_THROW(b.configure("state", "sleepy"), TkError);
  b.destroy();
}

TEST(RoundedButton, UserBindingsDoNotReplaceTheClick) {
  auto& a = app();
  int calls = 0, user = 0;
  ButtonOptions o;
  o.command = [&] { ++calls; };
  RoundedButton b(a, ".", o);
  b.pack();
  a.update();
  // Bound to the very event that completes a click. Both the user's handler and the button's own
  // must run, so each counter ends at 1.
  b.bind("<ButtonRelease-1>", [&](const Event&) { ++user; });
  click(a, b);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(user, 1);
  b.destroy();
}

TEST(RoundedButton, WorksWithoutAHandleAndIsReleasedWithItsWidget) {
  auto& a = app();
  const std::size_t before = a.live_command_count();
  int calls = 0;
  std::string path;
  {
    // The handle dies at the end of this block while the Tk widget stays. What the button needs to
    // work must therefore belong to the widget, not to the C++ object.
    ButtonOptions o;
    o.command = [&] { ++calls; };
    RoundedButton b(a, ".", o);
    b.pack();
    path = b.path();
  }
  a.update();
  // Wraps the existing path in a new handle; no widget is created here.
  click(a, Widget(a, path));
  EXPECT_EQ(calls, 1);
  // Destroyed through Tcl and not through a handle, which must release the button's commands all
  // the same.
  a.call({"destroy", path});
  EXPECT_EQ(a.live_command_count(), before);
}

TEST(ThemedLabel, CreatedConfiguredAndReadBack) {
  auto& a = app();
  LabelOptions o;
  o.text = "0 FILES";
  o.font = Font{"Consolas", 12};
  o.text_color = "#aaaaaa";
  ThemedLabel l(a, ".", o);
  l.pack();
  EXPECT_EQ(l.cget("text"), "0 FILES");
  l.configure("text", "3 FILES");
  // Read from the inner Tk label, so the test sees that the option was passed on and not merely
  // remembered.
  EXPECT_EQ(l.inner().cget("-text"), "3 FILES");
  l.configure("text_color", "#f1c40f");
  EXPECT_EQ(l.inner().cget("-foreground"), "#f1c40f");
  l.configure("wraplength", 280);
  EXPECT_EQ(l.inner().cget("-wraplength"), "280");
  l.configure("anchor", "e");
  EXPECT_EQ(l.inner().cget("-anchor"), "e");
  LabelOptions sized;
  sized.text = "sized";
  // Both sizes are pixels, as the checks below show, whereas a plain Tk label counts its width in
  // characters.
  sized.width = 120;
  sized.height = 30;
  ThemedLabel s(a, ".", sized);
  s.pack();
  a.update();
  EXPECT_EQ(s.winfo_width(), 120);
  EXPECT_EQ(s.winfo_height(), 30);
  l.destroy();
  s.destroy();
}

TEST(ThemedEntry, PlaceholderTextAndReadBack) {
  auto& a = app();
  EntryOptions o;
  o.placeholder_text = "Width (mm)";
  o.width = 120;
  ThemedEntry e(a, ".", o);
  e.pack();
  a.update();
  // The placeholder is real text in the inner entry, and get() reports it as empty. Code that
  // reads inner() directly would take "Width (mm)" for input.
  EXPECT_TRUE(e.placeholder_shown());
  EXPECT_EQ(e.get(), "");
  EXPECT_EQ(e.inner().call({"get"}), "Width (mm)");
  e.set("123.5");
  EXPECT_FALSE(e.placeholder_shown());
  EXPECT_EQ(e.get(), "123.5");
  e.set("");
  EXPECT_TRUE(e.placeholder_shown());
  e.inner().focus_force();
  a.update();
  // Runs the focus binding even if the display has not yet given the entry the focus.
  e.inner().event_generate("<FocusIn>");
  EXPECT_FALSE(e.placeholder_shown());
  // The placeholder has to be gone by now, or the text would be added to it.
  e.insert("end", "42");
  EXPECT_EQ(e.get(), "42");
  e.configure("text_color", "#ffffff");
  EXPECT_EQ(e.inner().cget("-foreground"), "#ffffff");
  e.configure("state", "disabled");
  EXPECT_EQ(e.inner().cget("-state"), "disabled");
  // A disabled Tk entry ignores insertions, so it is enabled again before its text is replaced.
  e.configure("state", "normal");
  e.configure("text", "replaced");
  EXPECT_EQ(e.get(), "replaced");
  EXPECT_EQ(e.cget("text"), "replaced");
  a.update();
  EXPECT_EQ(e.winfo_width(), 120);
  e.destroy();
}

TEST(CheckBox, CreatedConfiguredAndReadBack) {
  auto& a = app();
  int calls = 0;
  CheckBoxOptions o;
  o.text = "Reset on image change";
  o.checked = true;
  o.command = [&] { ++calls; };
  CheckBox cb(a, ".", o);
  cb.pack();
  EXPECT_TRUE(cb.get());
  cb.set(false);
  EXPECT_FALSE(cb.get());
  // set() changes the state silently; toggle() acts like a user's click and also runs the command.
  EXPECT_EQ(calls, 0);
  cb.toggle();
  EXPECT_TRUE(cb.get());
  EXPECT_EQ(calls, 1);
  // The state lives in a Tcl variable, where checked is "1".
  EXPECT_EQ(a.get_var(cb.variable()), "1");
  cb.configure("text", "Lock aspect");
  EXPECT_EQ(cb.cget("text"), "Lock aspect");
  EXPECT_EQ(cb.inner().cget("-text"), "Lock aspect");
  cb.configure("state", "disabled");
  cb.toggle();  // a disabled check box ignores the click
  EXPECT_TRUE(cb.get());
  EXPECT_EQ(calls, 1);
  cb.destroy();
}

TEST(SegmentedButton, ChoosingAValueCallsTheCommand) {
  auto& a = app();
  std::vector<std::string> chosen;
  SegmentedButtonOptions o;
  // The spaces around each caption are part of the value: set(), get() and the command work with
  // the whole string.
  o.values = {" \xE2\x9C\x8B PAN ", " \xF0\x9F\x96\x8C\xEF\xB8\x8F BLACK ", " \xF0\x9F\x96\x8C\xEF\xB8\x8F WHITE "};
  o.selected_color = "#1f6aa5";
  o.selected_hover_color = "#007d85";
  o.command = [&](const std::string& v) { chosen.push_back(v); };
  SegmentedButton sb(a, ".", o);
  sb.pack();
  sb.set(o.values[0]);
  a.update();
  EXPECT_EQ(sb.get(), o.values[0]);
  EXPECT_TRUE(chosen.empty());  // set() does not call the command
  EXPECT_EQ(sb.segment(0).cget("fg_color"), "#1f6aa5");
  EXPECT_EQ(sb.segment(1).cget("fg_color"), colors::SEGMENT_UNSELECTED);
  // Segments count from 0, so this is the third one, and clicking it must report the third value.
  click(a, sb.segment(2));
  EXPECT_EQ(sb.get(), o.values[2]);
  EXPECT_EQ(chosen, std::vector<std::string>{o.values[2]});
  EXPECT_EQ(sb.segment(2).cget("fg_color"), "#1f6aa5");
  EXPECT_EQ(sb.segment(2).cget("hover_color"), "#007d85");
  EXPECT_EQ(sb.values(), o.values);
  sb.configure("selected_color", "#ff0000");
  // The new colour must reach the segment that is already chosen, not just the next choice.
  EXPECT_EQ(sb.segment(2).cget("fg_color"), "#ff0000");
  sb.configure("state", "disabled");
  // A disabled control refuses the click with false and keeps its earlier value.
  EXPECT_FALSE(sb.click(o.values[0]));
  EXPECT_EQ(sb.get(), o.values[2]);
  EXPECT_THROW(sb.set("nope"), TkError);
  sb.destroy();
}

TEST(Slider, RangeStepsAndCommand) {
  auto& a = app();
  std::vector<double> seen;
  SliderOptions o;
  o.from = 0;
  o.to = 95;
  o.command = [&](double v) { seen.push_back(v); };
  Slider s(a, ".", o);
  s.pack({{"-fill", "x"}});
  a.update();
  s.set(40);
  EXPECT_DOUBLE_EQ(s.get(), 40);
  EXPECT_TRUE(seen.empty());
  s.set(120);
  EXPECT_DOUBLE_EQ(s.get(), 95);  // never beyond the end
  // a user change: ttk calls the command with the new value
  a.call({s.path(), "set", 10});
  s.inner().call({"configure", "-value", 10});
  // ttk adds the new value to the -command when the user moves the slider. Calling that command
  // with a number does the same without working out pixel positions.
  a.call({Widget(a, s.path()).cget("-command"), 12.5});
  ASSERT_FALSE(seen.empty());
  EXPECT_DOUBLE_EQ(seen.back(), 12.5);
  EXPECT_DOUBLE_EQ(s.get(), 12.5);
  s.configure("number_of_steps", 19);  // steps of 5
  // With 95 / 19 = 5 per step, 12.4 lies between 10 and 15 and goes to the nearer one, 10.
  a.call({Widget(a, s.path()).cget("-command"), 12.4});
  EXPECT_DOUBLE_EQ(s.get(), 10);
  s.configure("state", "disabled");
  EXPECT_EQ(s.cget("state"), "disabled");
  // Asks the ttk widget for its own state, because the option could read back right without being
  // applied.
  EXPECT_TRUE(a.call_bool({s.path(), "instate", "disabled"}));
  s.configure("button_color", "#1f6aa5");
  EXPECT_EQ(s.cget("button_color"), "#1f6aa5");
  s.destroy();
}

TEST(ProgressBar, FractionIsClamped) {
  auto& a = app();
  ProgressBarOptions o;
  o.width = 440;
  o.height = 14;
  ProgressBar p(a, ".", o);
  p.pack();
  EXPECT_DOUBLE_EQ(p.get(), 0.0);
  p.set(0.25);
  EXPECT_DOUBLE_EQ(p.get(), 0.25);
  p.set(1.7);
  EXPECT_DOUBLE_EQ(p.get(), 1.0);
  p.set(-3);
  // Values outside 0 to 1 are brought to the nearer end and not refused: 1.7 became 1 and -3
  // becomes 0.
  EXPECT_DOUBLE_EQ(p.get(), 0.0);
  p.configure("progress_color", "#2ecc71");
  EXPECT_EQ(p.cget("progress_color"), "#2ecc71");
  p.configure("mode", "indeterminate");
  EXPECT_EQ(p.inner().cget("-mode"), "indeterminate");
  a.update();
  EXPECT_EQ(p.winfo_width(), 440);
  p.destroy();
}

TEST(ScrollableFrame, ChildrenGoInsideAndItScrolls) {
  auto& a = app();
  ScrollableFrameOptions o;
  o.width = 300;
  o.height = 150;
  o.label_text = "Presets";
  ScrollableFrame sf(a, ".", o);
  sf.pack();
  for (int i = 0; i < 30; ++i) {
    LabelOptions lo;
    lo.text = "row " + std::to_string(i);
    // Rows are made inside interior(), not in the frame's own path. The label handle is a
    // temporary, but the widget stays as a child of the interior.
    ThemedLabel(a, sf.interior(), lo).pack({{"-anchor", "w"}});
  }
  a.update();
  // Exactly the 30 rows, so the frame's own parts, such as its heading, must live outside the
  // interior.
  EXPECT_EQ(Widget(a, sf.interior()).winfo_children().size(), 30u);
  auto before = sf.yview();
  EXPECT_DOUBLE_EQ(before[0], 0.0);
  // yview gives the visible part as two fractions, top and bottom. A bottom below 1 means the rows
  // overflow the 150 px, without which the scrolling below could not move anything.
  EXPECT_LT(before[1], 1.0);
  sf.canvas().call({"yview", "scroll", 3, "units"});
  EXPECT_GT(sf.yview()[0], 0.0);
  sf.scroll_to_top();
  EXPECT_DOUBLE_EQ(sf.yview()[0], 0.0);
  Widget(a, sf.interior()).grid_columnconfigure(1, {{"-weight", 1}});
  EXPECT_EQ(a.call({"grid", "columnconfigure", sf.interior(), 1, "-weight"}), "1");
  sf.configure("border_color", "#333333");
  EXPECT_EQ(sf.cget("border_color"), "#333333");
  sf.configure("label_text", "Material Presets");
  EXPECT_EQ(sf.cget("label_text"), "Material Presets");
  sf.configure("fg_color", "#222222");
  // The interior is a widget of its own, so the colour has to be passed on to it.
  EXPECT_EQ(background_of(a, sf.interior()), "#222222");
  sf.destroy();
}

TEST(ComboBox, ReadOnlyChoice) {
  auto& a = app();
  std::string chosen;
  ComboBoxOptions o;
  o.values = {"LightBurn", "RDWorks", "a [weird] {one}"};
  o.command = [&](const std::string& v) { chosen = v; };
  ComboBox cb(a, ".", o);
  cb.pack();
  cb.set("LightBurn");
  EXPECT_EQ(cb.get(), "LightBurn");
  EXPECT_EQ(cb.values(), o.values);
  // In the readonly state the user can pick from the list but not type.
  EXPECT_EQ(cb.inner().cget("-state"), "readonly");
  // choose() acts as a user's pick: it runs the command and returns true, or returns false for a
  // value that is not in the list.
  EXPECT_TRUE(cb.choose("a [weird] {one}"));
  EXPECT_EQ(chosen, "a [weird] {one}");
  EXPECT_FALSE(cb.choose("not offered"));
  cb.configure("border_color", "#454545");
  EXPECT_EQ(cb.cget("border_color"), "#454545");
  cb.set_values({"One", "Two"});
  EXPECT_EQ(cb.values(), (std::vector<std::string>{"One", "Two"}));
  cb.configure("state", "disabled");
  EXPECT_EQ(cb.inner().cget("-state"), "disabled");
  cb.destroy();
}

TEST(ThemedToplevel, CreatedConfiguredAndReadBack) {
  auto& a = app();
  ToplevelOptions o;
  o.title = "Nesting Settings";
  ThemedToplevel t(a, o);
  EXPECT_EQ(t.window().title(), "Nesting Settings");
  EXPECT_EQ(t.cget("-background"), colors::WINDOW_BG);
  t.configure("title", "Material Presets");
  EXPECT_EQ(t.window().title(), "Material Presets");
  t.configure("fg_color", "#1a1a1a");
  // The themed name fg_color ends up as Tk's own -background, which is what cget reads here.
  EXPECT_EQ(t.cget("-background"), "#1a1a1a");
  EXPECT_EQ(background_of(a, t.path()), "#1a1a1a");
  t.destroy();
}

TEST(InputDialog, OkReturnsTheTextAndTheMaskedEntryNeverShowsIt) {
  auto& a = app();
  InputDialogOptions o;
  o.title = "Service Key";
  o.text = "Enter your service key:";
  o.masked = true;
  InputDialog d(a, o);
  const std::string secret = "sk-[exit 3]-secret";
  std::string shown_mask, shown_text, shown_export;
  // Must be scheduled before get_input(), which holds this test until the dialog closes; the timer
  // fires during that wait. It refers to locals of the test, which are still alive then.
  a.after(100, [&] {
    d.entry().set(secret);
    a.update();
    shown_mask = d.entry().inner().cget("-show");
    shown_export = d.entry().inner().cget("-exportselection");
    shown_text = d.entry().inner().call({"get"});  // the stored value, not what is drawn
    click(a, d.ok_button());
    if (d.window().exists()) d.window().destroy();  // never hang the suite
  });
  auto r = d.get_input();
  // Stops here when the dialog gave nothing, since the result is dereferenced next.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, secret);
  EXPECT_EQ(shown_mask, "\xE2\x80\xA2");  // every character is drawn as •
  EXPECT_EQ(shown_export, "0");           // and never offered as the X selection
  EXPECT_EQ(shown_text, secret);
  EXPECT_FALSE(d.window().exists());
}

TEST(InputDialog, CancelEscapeAndCloseBoxReturnNothing) {
  auto& a = app();
  // One round for each way out: 0 clicks Cancel, 1 presses Escape, 2 uses the window's close box.
  for (int way = 0; way < 3; ++way) {
    InputDialogOptions o;
    o.text = "Name:";
    InputDialog d(a, o);
    // way is copied, while the dialog is used by reference and stays alive until get_input() has
    // returned.
    a.after(50, [&, way] {
      // Text is entered first, so an empty result shows that it was dropped and not that there was
      // none.
      d.entry().set("typed");
      if (way == 0) click(a, d.cancel_button());
      if (way == 1) {
        // The key press has to reach the entry, so it takes the focus first.
        d.entry().inner().focus_force();
        a.update();
        a.call({"event", "generate", d.entry().inner().path(), "<KeyPress>", "-keysym", "Escape"});
      }
      // The inner call fetches the handler registered for the close box and the outer one runs it,
      // as a window manager's request would. It is passed as a single word, so it must be a bare
      // command name without arguments.
      if (way == 2) a.call({a.call({"wm", "protocol", d.window().path(), "WM_DELETE_WINDOW"})});
      if (d.window().exists()) d.window().destroy();  // never hang the test
    });
    auto r = d.get_input();
    EXPECT_FALSE(r.has_value()) << "way " << way;
  }
}

TEST(InputDialog, EnterAcceptsUnmaskedText) {
  auto& a = app();
  InputDialogOptions o;
  o.text = "Preset name:";
  InputDialog d(a, o);
  a.after(50, [&] {
    d.entry().set("Plywood 3 mm");
    // An empty -show means that the characters are drawn as they are.
    EXPECT_EQ(d.entry().inner().cget("-show"), "");
    d.entry().inner().focus_force();
    a.update();
    a.call({"event", "generate", d.entry().inner().path(), "<KeyPress>", "-keysym", "Return"});
    if (d.window().exists()) d.window().destroy();
  });
  auto r = d.get_input();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "Plywood 3 mm");
}

namespace {
// A picture of the undecorated window top (on a display of its own, see on_own_display).
cv::Mat picture(App& a, const Toplevel& top) {
  // The window is raised and events are handled for a while, so that it is fully drawn before the
  // import program takes its picture by window id. If the program fails, an empty image comes
  // back, which callers must check for.
  top.lift();
  a.process_events_for(150);
  movra::test::TempDir tmp("movra-pic");
  const std::string file = (tmp / "shot.png").string();
  if (movra::test::run_program({"import", "-window", a.call({"winfo", "id", top.path()}), file}).status != 0) return {};
  return cv::imread(file, cv::IMREAD_COLOR);
}
// Cuts one widget out of the picture. Screen positions become picture positions by subtracting the
// window's corner: a widget at 60, 90 in a window at 50, 50 starts at 10, 40. The overlap with the
// picture is taken because OpenCV throws on a region that reaches outside, and clone() gives the
// result pixels of its own.
cv::Mat crop(const cv::Mat& shot, const Toplevel& top, const Widget& w) {
  cv::Rect r(w.winfo_rootx() - top.winfo_rootx(), w.winfo_rooty() - top.winfo_rooty(), w.winfo_width(),
             w.winfo_height());
  return shot(r & cv::Rect(0, 0, shot.cols, shot.rows)).clone();
}
}  // namespace

TEST(Theme, EmojiCaptionsRenderGlyphsNotBoxes) {
  if (!movra::tk::testing::on_own_display("Theme.EmojiCaptionsRenderGlyphsNotBoxes")) return;
  auto& a = app();
  Toplevel top = Toplevel::create(a);
  // Without decoration the window manager leaves the window alone, so it stays where the next line
  // puts it.
  top.overrideredirect(true);
  top.geometry("+50+50");
  // the same caption with the emoji, with a code point no font has, and without anything there
  const std::vector<std::string> captions{"\xF0\x9F\x8E\xA8 PULL FROM PS", "\xF4\x8F\xBF\xBD PULL FROM PS",
                                          "  PULL FROM PS"};
  std::vector<ThemedLabel> labels;
  for (const auto& c : captions) {
    LabelOptions o;
    o.text = c;
    o.width = 200;
    o.height = 40;
    // Left alignment puts the symbol at the left edge, where head() cuts out its 30 pixels.
    o.anchor = "w";
    o.font = Font{"Roboto", 13};
    labels.emplace_back(a, top.path(), o);
    labels.back().pack();
  }
  cv::Mat shot = picture(a, top);
  ASSERT_FALSE(shot.empty());
  // only the first 30 pixels: where the symbol is
  auto head = [&](const ThemedLabel& l) {
    cv::Mat m = crop(shot, top, l.inner());
    return m(cv::Rect(0, 0, std::min(30, m.cols), m.rows)).clone();
  };
  cv::Mat emoji = head(labels[0]), missing = head(labels[1]), blank = head(labels[2]);
  // cv::norm() can compare only images of equal size.
  ASSERT_EQ(emoji.size(), blank.size());
  EXPECT_GT(cv::norm(emoji, blank, cv::NORM_L1), 0.0);    // something is drawn
  EXPECT_GT(cv::norm(emoji, missing, cv::NORM_L1), 0.0);  // and it is not the missing-glyph box
  top.destroy();
}

TEST(ThemedEntry, MaskedTextIsDrawnOnlyAsBullets) {
  if (!movra::tk::testing::on_own_display("ThemedEntry.MaskedTextIsDrawnOnlyAsBullets")) return;
  auto& a = app();
  const std::string secret = "sk-secret-123";
  std::string bullets;
  // One bullet for each byte, which is one for each character because the text is plain ASCII: 13
  // characters give 13 bullets.
  for (std::size_t i = 0; i < secret.size(); ++i) bullets += "\xE2\x80\xA2";
  Toplevel top = Toplevel::create(a);
  top.overrideredirect(true);
  top.geometry("+50+50");
  EntryOptions masked_o;
  masked_o.show = "\xE2\x80\xA2";
  masked_o.width = 220;
  EntryOptions plain_o;
  plain_o.width = 220;
  // Three entries of equal width: the masked text, real bullets typed in the open, and the same
  // text unmasked. The first must look like the second and unlike the third.
  ThemedEntry masked(a, top.path(), masked_o), bulleted(a, top.path(), plain_o), clear(a, top.path(), plain_o);
  masked.set(secret);
  bulleted.set(bullets);
  clear.set(secret);
  for (auto* e : {&masked, &bulleted, &clear}) e->pack({{"-pady", 4}});
  cv::Mat shot = picture(a, top);
  ASSERT_FALSE(shot.empty());
  cv::Mat m = crop(shot, top, masked.inner()), b = crop(shot, top, bulleted.inner()),
          c = crop(shot, top, clear.inner());
  ASSERT_EQ(m.size(), b.size());
  ASSERT_EQ(m.size(), c.size());
  // The L1 norm adds up all pixel differences, so 0.0 means that the two pictures are identical.
  EXPECT_EQ(cv::norm(m, b, cv::NORM_L1), 0.0);  // the screen shows bullets only
  EXPECT_GT(cv::norm(m, c, cv::NORM_L1), 0.0);  // the clear text would look different
  top.destroy();
}

TEST(Theme, FileChooserIsDarkAndStartsInTheHomeFolder) {
  // Tk's chooser draws its file list on a canvas made white with the option foreground (pale grey): the dark
  // theme gives it the field colour. With no folder given it opens in HOME, not the working directory.
  auto& a = app();
  movra::test::TempDir home("chooser_home");
  // The temporary stream closes at the end of this line, so the file exists before the chooser
  // lists the folder. It gives the list an entry, whose text colour is read below.
  std::ofstream(home.path() / "one.png") << "x";
  const char* old_home = std::getenv("HOME");
  // Copied into a string, because the pointer from getenv() may no longer hold the old value after
  // setenv().
  const std::string saved_home = old_home ? old_home : "";
  setenv("HOME", home.path().c_str(), 1);
  std::string background, text_fill, foreground, folder;
  a.after(500, [&] {
    try {
      const std::string canvas = ".__tk_filedialog.contents.icons.cHull.canvas";
      background = a.call({canvas, "cget", "-background"});
      text_fill = a.call({canvas, "itemcget", "text", "-fill"});
      foreground = a.call({"option", "get", canvas, "foreground", "Foreground"});
      // The chooser keeps its current folder in this Tcl array.
      folder = a.call({"set", "::tk::dialog::file::__tk_filedialog(selectPath)"});
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    // Stands outside the try block so that the chooser also ends when one of the reads above has
    // thrown; otherwise get_open_files() would keep waiting.
    a.call({"set", "::tk::Priv(selectFilePath)", ""});  // ends the chooser as Cancel does
  });
  FileDialogOptions o;
  EXPECT_TRUE(get_open_files(a, o).empty());
  setenv("HOME", saved_home.c_str(), 1);
  EXPECT_NE(background, "white");
  // Compared with the theme's own field colour and not a fixed value, so the check holds for
  // whichever theme is loaded.
  EXPECT_EQ(background, a.call({"ttk::style", "lookup", "TEntry", "-fieldbackground"}));
  EXPECT_EQ(text_fill, foreground);
  // canonical() resolves symbolic links, so two spellings of the same folder compare equal.
  EXPECT_EQ(std::filesystem::canonical(folder), std::filesystem::canonical(home.path()));
}
