// Outside text reaches Tcl only as separate words: it comes back byte-identical and never runs.
#include "support/temp_dir.hpp"
#include "tk_test_app.hpp"
#include "tk/themed.hpp"
#include "tk/widget.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <unistd.h>

#include <algorithm>

using namespace movra::tk;
using movra::tk::testing::app;

namespace {

// Names full of characters that Tcl treats specially: brackets, dollar signs, braces, quotes,
// backslashes and percent fields. A bracketed part would run as a command if a name were ever
// parsed as a script. The message box test uses the first entry, so its place matters.
const std::vector<std::string>& hostile_names() {
  static const std::vector<std::string> names{
      "a[exit 3]$b{c} \"d\".png",
      "}{ [puts hacked] ; exit 4",
      "\\[exit 5]\\ $::env(HOME) {unbalanced",
      "tab\tnew\nline ;# comment",
      "\xF0\x9F\x8E\xA8 PULL FROM PS [exit 6].svg",  // a character beyond U+FFFF
      "%W %x %D [exit 7]",
      "",
  };
  return names;
}

// A trap that any evaluation of the names would hit: exit is replaced by a command that records its use.
struct Trap {
  // The real exit is moved aside under another name, and the replacement takes any arguments. The
  // variable b makes substitution visible as well: a[exit 3]$b{c} would turn into a1BEE{c}, since
  // the replaced exit returns 1.
  Trap() {
    auto& a = app();
    a.eval_script(
        "rename exit ::movra::real_exit; proc exit {args} {set ::trap_hit 1}; "
        "proc puts {args} {set ::trap_hit 1}; set ::trap_hit 0; set b BEE");
  }
  // The replacement exit is deleted first, because Tcl refuses to rename a command to a name that
  // is taken.
  ~Trap() {
    auto& a = app();
    a.eval_script("rename exit {}; rename ::movra::real_exit exit; rename puts {}");
  }
  bool hit() { return app().get_var("::trap_hit") != "0"; }
};

}  // namespace

TEST(Safety, LabelCanvasTreeAndThemedLabelKeepTheTextExactly) {
  auto& a = app();
  Trap trap;
  Widget label = Widget::create(a, "ttk::label", ".");
  Canvas canvas = Canvas::create(a, ".");
  Treeview tree = Treeview::create(a, ".", {{"-columns", std::vector<std::string>{"name"}}});
  ThemedLabel themed(a, ".");
  for (const auto& name : hostile_names()) {
    label.configure("-text", name);
    EXPECT_EQ(label.cget("-text"), name);

    long long id = canvas.create_text(10, 10, name, {{"-tags", "hostile"}});
    EXPECT_EQ(canvas.itemcget(id, "-text"), name);
    // Changing an item is a separate path from creating it, so the text is changed and read once
    // more.
    canvas.itemconfigure(id, {{"-text", name + "x"}});
    EXPECT_EQ(canvas.itemcget(id, "-text"), name + "x");

    std::string row = tree.insert("", "end", {{"-text", name}, {"-values", std::vector<std::string>{name}}});
    EXPECT_EQ(tree.item(row, "-text"), name);
    // -values is a Tcl list. The name must come back as one element, even with spaces and
    // unbalanced braces in it.
    EXPECT_EQ(a.call_list({tree.path(), "item", row, "-values"}), std::vector<std::string>{name});
    if (!name.empty()) {
      // a caller-chosen row id made of the name
      std::string own = tree.insert("", "end", {{"-id", name}, {"-text", name}});
      EXPECT_EQ(own, name);
      EXPECT_TRUE(tree.exists_item(name));
      // The selection is a list of row ids too, so an id with spaces must not fall apart into
      // several.
      tree.selection_set({name});
      EXPECT_EQ(tree.selection(), std::vector<std::string>{name});
      tree.see(name);
      tree.delete_items({name});
      EXPECT_FALSE(tree.exists_item(name));
    }

    themed.configure("text", name);
    EXPECT_EQ(themed.inner().cget("-text"), name);

    a.set_var("::movra_test_var", name);
    EXPECT_EQ(a.get_var("::movra_test_var"), name);

    Toplevel::main(a).title(name);
    EXPECT_EQ(Toplevel::main(a).title(), name);
  }
  // Runs the pending redraws before the trap is read, so an evaluation put off until then would
  // count too.
  a.update();
  EXPECT_FALSE(trap.hit());
  label.destroy();
  canvas.destroy();
  tree.destroy();
  themed.destroy();
}

TEST(Safety, CallbackArgumentsAndEventDataArriveUnchanged) {
  auto& a = app();
  Trap trap;
  std::vector<std::string> got;
  // The words arrive as a vector and the first goes back as the result, so one call checks both
  // directions.
  std::string cmd = a.create_command(movra::tk::CommandFn([&](const std::vector<std::string>& args) {
    got = args;
    return args.empty() ? std::string() : args[0];
  }));
  std::string detail;
  Widget f = Widget::create(a, "ttk::frame", ".");
  // What event_generate passes as -data arrives in the detail field.
  a.bind(f.path(), "<<HostileData>>", [&](const Event& e) { detail = e.detail; });
  for (const auto& name : hostile_names()) {
    std::string echoed = a.call({cmd, name, "second"});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], name);
    EXPECT_EQ(got[1], "second");
    EXPECT_EQ(echoed, name);

    f.event_generate("<<HostileData>>", {{"-data", name}});
    EXPECT_EQ(detail, name);
  }
  a.update();
  EXPECT_FALSE(trap.hit());
  // The command's lambda refers to the local got, so it is deleted before got goes away.
  a.delete_command(cmd);
  f.destroy();
}

TEST(Safety, MessageBoxShowsTheTextAsGiven) {
  auto& a = app();
  Trap trap;
  const std::string name = hostile_names()[0];
  MessageBoxOptions o;
  o.title = name;
  o.message = "Could not open " + name;
  o.icon = "error";
  Args args = message_box_args(o);
  // Words are read by position below, the message at index 8, so at least nine must exist.
  ASSERT_GE(args.size(), 9u);
  EXPECT_EQ(obj_string(args[0].get()), "tk_messageBox");
  EXPECT_EQ(obj_string(args[8].get()), "Could not open " + name);

  // Drive the real box: read what it shows, then press its button.
  std::string shown, title;
  // Scheduled before message_box(), which does not return until the box is answered; the timer
  // fires inside that wait. If a step throws, the box is destroyed so that the wait ends, and the
  // error text in shown fails the comparison below.
  a.after(300, [&] {
    try {
      shown = a.call({".__tk__messagebox.msg", "cget", "-text"});
      title = a.call({"wm", "title", ".__tk__messagebox"});
      a.call({".__tk__messagebox.ok", "invoke"});
    } catch (const TkError& e) {
      shown = std::string("ERROR: ") + e.what();
      a.call({"destroy", ".__tk__messagebox"});
    }
  });
  std::string guard = a.after(5000, [&] {  // never hang the suite
    if (winfo_exists(a, ".__tk__messagebox")) a.call({"destroy", ".__tk__messagebox"});
  });
  std::string answer = message_box(a, o);
  // Left pending, the guard could destroy a box that a later test opens under the same path.
  a.after_cancel(guard);
  EXPECT_EQ(answer, "ok");
  EXPECT_EQ(shown, "Could not open " + name);
  EXPECT_EQ(title, name);
  EXPECT_FALSE(trap.hit());
}

TEST(Safety, FileDialogFiltersAreSeparatePatterns) {
  FileDialogOptions o;
  o.title = "Select [exit 3] files";
  o.filetypes = {{"Images", {"*.jpg", "*.jpeg", "*.png", "*.bmp", "*.svg"}}, {"All files", {"*"}}};
  Args args = open_file_args(o, true);
  auto& a = app();
  std::vector<std::string> words;
  for (const auto& w : args) words.push_back(obj_string(w.get()));
  // With no folder given the chooser starts in the home folder, never the working directory.
  ASSERT_EQ(words.size(), 9u);
  EXPECT_EQ(words[0], "tk_getOpenFile");
  EXPECT_EQ(words[2], "Select [exit 3] files");
  EXPECT_EQ(words[3], "-initialdir");
  EXPECT_EQ(words[4], std::getenv("HOME"));
  EXPECT_EQ(words[5], "-filetypes");
  EXPECT_EQ(words[7], "-multiple");
  // Picks the first type, then its second element, the pattern list. The five patterns must be
  // five elements, not one string.
  auto types = a.call_list({"lindex", args[6], 0, 1});
  EXPECT_EQ(types, (std::vector<std::string>{"*.jpg", "*.jpeg", "*.png", "*.bmp", "*.svg"}));
  EXPECT_EQ(a.call({"lindex", args[6], 1, 0}), "All files");
}

TEST(Safety, OpenFileDialogReturnsTheChosenNamesSplit) {
  auto& a = app();
  // Tk's own chooser on X11 is script-level: pick two files by driving its widgets.
  movra::test::TempDir tmp("tkdlg");
  const std::string dir = tmp.string();
  const std::string n1 = "a[exit 3]$b{c} \"d\".png";
  const std::string n2 = "plain.png";
  // Opening for writing creates the file and returns a channel, which the outer call closes. Both
  // files must exist before the chooser is asked to open them.
  for (const auto& n : {n1, n2}) a.call({"close", a.call({"open", dir + "/" + n, "w"})});
  Trap trap;
  a.after(400, [&] {
    try {
      // the file name entry accepts a list of names when -multiple is set
      a.call({".__tk_filedialog.contents.f2.ent", "delete", 0, "end"});
      // The two names go in as one Tcl list, so the spaces, quotes and braces of the first are
      // quoted and the chooser can split them again.
      a.call({".__tk_filedialog.contents.f2.ent", "insert", 0, Obj(new_list_obj({n1, n2}))});
      a.call({".__tk_filedialog.contents.f2.ok", "invoke"});
    } catch (const TkError&) {
      a.call({"destroy", ".__tk_filedialog"});
    }
  });
  FileDialogOptions o;
  o.initialdir = dir;
  o.filetypes = {{"Images", {"*.png", "*.jpg"}}};
  std::string guard = a.after(5000, [&] {
    if (winfo_exists(a, ".__tk_filedialog")) a.call({"destroy", ".__tk_filedialog"});
  });
  auto files = get_open_files(a, o);
  a.after_cancel(guard);
  // Sorted so that the checks do not depend on the order the chooser returns; "a[" comes before
  // "plain".
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], dir + "/" + n1);
  EXPECT_EQ(files[1], dir + "/" + n2);
  EXPECT_FALSE(trap.hit());
}
