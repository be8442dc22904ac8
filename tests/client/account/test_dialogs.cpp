// The Tk parts under Xvfb: the two dialogs, the quote panel wiring and the key button states.
#include <chrono>
#include <thread>

#include "client/shell/client_tk_hooks.hpp"
#include "client/window/dimension_entries.hpp"
#include "client/account/material_presets_dialog.hpp"
#include "client/account/nesting_settings_dialog.hpp"
#include "client/window/service_http.hpp"
#include "client/account/machine_id.hpp"
#include "client/account/vizadazu_settings.hpp"
#include "client/queue/queue_price.hpp"
#include "client_test_env.hpp"
#include "httplib_transport.hpp"
#include "tk/theme.hpp"

using namespace movra::client;
using movra_test::ClientEnvTest;
using movra_test::slurp;
namespace tk = movra::tk;
using ordered_json = nlohmann::ordered_json;

namespace {

// Creates the Tk application on first use and shares it among all tests in this process. It is
// allocated with new and not deleted, so no Tk teardown runs during static destruction. Windows
// and timers of one test can therefore reach the next unless they are cleaned up.
tk::App& app() {
  static tk::App* a = [] {
    auto* made = new tk::App();
    made->call({"wm", "geometry", ".", "1000x800+0+0"});
    tk::apply_dark_theme(*made);
    made->update();
    return made;
  }();
  return *a;
}

// Runs the event loop for the given time. Timers and queued callbacks fire while events are
// processed, so a test has to pump before it checks a delayed effect.
void pump(int ms) { app().process_events_for(ms); }

}  // namespace

// Base for tests on real widgets: it makes sure the shared application exists, loads the settings,
// and afterwards clears away windows a test left open.
class DialogTest : public ClientEnvTest {
 protected:
  std::vector<std::string> errors;
  void SetUp() override {
    ClientEnvTest::SetUp();
    app();
    load_saved_settings();
  }
  void TearDown() override {
    // Destroys the remaining toplevels but keeps the root window, since the application is shared.
    // This also covers a test that stopped early at an ASSERT.
    for (const std::string& w : app().call_list({"winfo", "children", "."}))
      if (app().call({"winfo", "class", w}) == "Toplevel") app().call({"destroy", w});
    pump(20);
    ClientEnvTest::TearDown();
  }
};

// ---- Nesting Settings ---------------------------------------------------------------------------------------

TEST_F(DialogTest, NestingDialogShowsValuesAndRefusesBadFields) {
  auto d = open_vizadazu_settings_ui(app());
  // Records the message in place of a modal box, which would wait for a click that nobody makes.
  d->error_box = [this](const std::string& t, const std::string& m) { errors.push_back(t + "|" + m); };
  EXPECT_EQ(d->popup.window().title(), "Nesting Settings");
  EXPECT_EQ(d->entries.size(), 13u);
  EXPECT_EQ(d->entries["safety_gap_mm"].get(), "0.0");
  EXPECT_EQ(d->entries["rotation_count"].get(), "4");
  EXPECT_EQ(d->entries["seed"].get(), "");
  EXPECT_EQ(d->fill_combo.get(), "R — Top-right → Left → Down");
  EXPECT_TRUE(d->part_in_part_box.get());
  std::string before = slurp(settings_file());

  // Each row types bad texts over valid fields and names the message expected last. With seed
  // "4.2" and gap "x" the message is about the seed, so the check does not go through the fields
  // alphabetically.
  struct Case {
    std::map<std::string, std::string> texts;
    std::string message;
  } cases[] = {
      {{{"population_size", "2"}}, "Population size must be at least 3."},
      {{{"rotation_count", "4.0"}}, "Rotation count must be a whole number."},
      {{{"seed", "4.2"}, {"safety_gap_mm", "x"}}, "Random seed must be a whole number or left blank."},
      {{{"industrial_seed_count", "-1"}, {"baseline_generations_per_sheet", "0"}},
       "Industrial exact seed plans must be at least 0."},
  };
  for (const Case& c : cases) {
    // Puts the stored values back into all fields, so bad text from the row before cannot cause
    // this row's error.
    d->populate(vizadazu_settings());
    for (auto& [k, v] : c.texts) d->entries[k].set(v);
    d->save_button.invoke();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), "Invalid Nesting Setting|" + c.message);
    // The map is sorted by key, so a row with two texts has its alphabetically first field
    // checked: in the seed row that is safety_gap_mm, which must still read "x".
    EXPECT_EQ(d->entries[c.texts.begin()->first].get(), c.texts.begin()->second);  // text stays as typed
  }
  // None of the refused saves may have touched the settings file.
  EXPECT_EQ(slurp(settings_file()), before);
  EXPECT_EQ(d->status.cget("text"), "");
}

// First walks through the rules between the three switches, then saves typed texts and follows
// them into the file and into a reopened dialog.
TEST_F(DialogTest, NestingDialogSwitchRulesAndSave) {
  auto d = open_vizadazu_settings_ui(app());
  d->error_box = [this](const std::string& t, const std::string& m) { errors.push_back(t + "|" + m); };
  d->common_line_box.toggle();  // on; Quick Nest was off anyway
  EXPECT_TRUE(d->common_line_box.get());
  EXPECT_TRUE(d->part_in_part_box.get());
  d->quick_nest_box.toggle();  // Quick Nest on clears both
  EXPECT_TRUE(d->quick_nest_box.get());
  EXPECT_FALSE(d->part_in_part_box.get());
  EXPECT_FALSE(d->common_line_box.get());
  d->part_in_part_box.toggle();  // part-in-part on clears Quick Nest, leaves common line off
  EXPECT_FALSE(d->quick_nest_box.get());
  EXPECT_FALSE(d->common_line_box.get());

  // Typed texts are stored as numbers: "007" becomes the integer 7, "2" becomes 2.0 and " 42 "
  // loses its blanks and becomes 42.
  d->entries["rotation_count"].set("007");
  d->entries["safety_gap_mm"].set("2");
  d->entries["seed"].set(" 42 ");
  // The list shows a label, but the file stores a plain word for it, here "vertical".
  d->fill_combo.set("V — Top-left → Down → Right");
  // Set to true first, so that finding it false after the save proves that saving clears it.
  set_vizadazu_local_fallback(true);
  // Copied now, because the window is gone by the time of the last existence check.
  const std::string path = d->popup.path();
  d->save_button.invoke();
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(d->status.cget("text"), "Nesting settings saved");
  EXPECT_EQ(d->status.cget("text_color"), "#2cc985");
  ordered_json saved = ordered_json::parse(slurp(settings_file()))["vizadazu_settings"];
  EXPECT_EQ(saved["rotation_count"], 7);
  EXPECT_EQ(saved["safety_gap_mm"], 2.0);
  EXPECT_EQ(saved["seed"], 42);
  EXPECT_EQ(saved["fill_direction"], "vertical");
  EXPECT_FALSE(vizadazu_local_fallback());
  EXPECT_TRUE(vizadazu_project_path().has_value());
  // The window has to survive the save for a moment, so that the user can read the status line.
  EXPECT_TRUE(tk::winfo_exists(app(), path));
  // Longer than the 350 ms closing delay, which runs down only while events are processed.
  pump(600);
  EXPECT_FALSE(tk::winfo_exists(app(), path));  // closed 350 ms after the save

  auto again = open_vizadazu_settings_ui(app());
  // The reopened dialog shows the stored number's text, so "2" typed earlier comes back as "2.0".
  EXPECT_EQ(again->entries["safety_gap_mm"].get(), "2.0");
  EXPECT_EQ(again->entries["seed"].get(), "42");
}

TEST_F(DialogTest, NestingDialogSavesOnReturn) {
  auto d = open_vizadazu_settings_ui(app());
  d->error_box = [this](const std::string& t, const std::string& m) { errors.push_back(t + "|" + m); };
  d->entries["rotation_count"].set("6");
  // The themed entry wraps a Tk entry. Focus and key events belong to the inner widget, so its
  // path is needed.
  const std::string field = d->entries["rotation_count"].inner().path();
  // Asks for the focus up to 100 times with 20 ms of events between, about two seconds at most,
  // because the window system grants it asynchronously.
  for (int i = 0; i < 100 && tk::focus_get(app()) != field; ++i) {
    app().call({"focus", "-force", field});
    app().process_events_for(20);
  }
  app().call({"event", "generate", field, "<KeyPress>", "-keysym", "Return"});
  app().update();
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(d->status.cget("text"), "Nesting settings saved");
  EXPECT_EQ(ordered_json::parse(slurp(settings_file()))["vizadazu_settings"]["rotation_count"], 6);
  // Lets the delayed closing run while the dialog object still exists, instead of leaving the
  // timer to the next test.
  pump(600);
}

// Reset changes the form only. Neither the file nor the settings in memory may follow until Save
// is pressed, and Cancel must throw the loaded defaults away.
TEST_F(DialogTest, NestingResetThenCancelSavesNothing) {
  // Stores a value other than the default 4, so that reset has a visible effect and an accidental
  // save would show.
  set_vizadazu_settings({{"rotation_count", 9}});
  save_settings();
  std::string before = slurp(settings_file());
  auto d = open_vizadazu_settings_ui(app());
  EXPECT_EQ(d->entries["rotation_count"].get(), "9");
  d->reset_button.invoke();
  EXPECT_EQ(d->entries["rotation_count"].get(), "4");
  EXPECT_EQ(d->status.cget("text"), "Defaults loaded. Click Save Settings to keep them.");
  const std::string path = d->popup.path();
  d->cancel_button.invoke();
  // Gives Tk a moment to finish the closing before the path is looked up.
  pump(20);
  EXPECT_FALSE(tk::winfo_exists(app(), path));
  EXPECT_EQ(slurp(settings_file()), before);
  EXPECT_EQ(vizadazu_settings().value("rotation_count"), 9);
}

// ---- Material Presets ---------------------------------------------------------------------------------------

class PresetsDialogTest : public DialogTest {
 protected:
  std::vector<std::string> files{"/q/one.png", "/q/two.png"};
  // Holds indexes into `files`, so the default selects "/q/two.png".
  std::vector<int> selection{1};
  std::map<std::string, std::string> quote_entries;
  std::vector<std::string> modern_errors;
  int redraws = 0;
  std::vector<std::string> price;
  // Runs the base set-up first, then feeds the dialog a made-up queue and records what it sends
  // back to the main window.
  void SetUp() override {
    DialogTest::SetUp();
    ClientUiHooks& h = client_ui_hooks();
    h.selected_files = [this] { return files; };
    h.list_curselection = [this] { return selection; };
    h.show_modern_error = [this](const std::string& t, const std::string& m) { modern_errors.push_back(t + "|" + m); };
    h.set_entry_text = [this](const std::string& a, const std::string& t) { quote_entries[a] = t; };
    h.refresh_vector_canvas = [this] { ++redraws; };
    h.set_queue_price_text = [this](const std::string& t) { price.push_back(t); };
    // Forwards to the real calculation, so the recorded price text is the one the program would
    // show.
    h.update_entire_queue_price = [] { update_entire_queue_price(); };
  }
  // Opens the dialog and replaces its boxes. Without a valid selection there is no dialog, so the
  // result may be null and callers that need it must check. The question box answers yes, which
  // lets deletes go through unattended.
  std::shared_ptr<MaterialPresetsDialog> open() {
    auto d = open_material_presets_ui(app());
    if (d) {
      d->error_box = [this](const std::string& t, const std::string& m) { errors.push_back(t + "|" + m); };
      d->ask_yes_no = [](const std::string&, const std::string&) { return true; };
    }
    return d;
  }
  // Types a complete, valid preset into all nine fields. A test varies the name and thickness, or
  // overwrites a field afterwards to make it invalid.
  void fill(MaterialPresetsDialog& d, const std::string& name, const std::string& thickness = "3") {
    std::map<std::string, std::string> t = {{"name", name},         {"material", "acrylic"}, {"thickness", thickness},
                                            {"sheet_width", "600"}, {"sheet_height", "400"}, {"gap", "2.5"},
                                            {"speed", "6"},         {"buffer", "15"},        {"rate", "5"}};
    for (auto& [k, v] : t) d.entries[k].set(v);
  }
};

TEST_F(PresetsDialogTest, NoSelectionShowsThePopupOnly) {
  selection.clear();
  EXPECT_EQ(open(), nullptr);
  EXPECT_EQ(modern_errors,
            (std::vector<std::string>{"No Image Selected|Select one queue image before opening presets."}));
  // Index 5 is past the end of the two files. The dialog stays shut as before, but without a
  // second popup, so the count remains 1.
  selection = {5};
  EXPECT_EQ(open(), nullptr);
  EXPECT_EQ(modern_errors.size(), 1u);
}

TEST_F(PresetsDialogTest, EmptyCollectionAnswersSelectPreset) {
  auto d = open();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->popup.window().title(), "Material Presets");
  EXPECT_EQ(d->target_line.cget("text"), "Apply only to: two.png");
  EXPECT_EQ(d->preset_combo.get(), "No presets saved");
  EXPECT_EQ(d->status.cget("text"), "No built-in presets — every preset is created by the user.");
  for (auto& [k, e] : d->entries) EXPECT_EQ(e.get(), "") << k;
  // Each of the four buttons needs a selected preset, so with an empty collection each must answer
  // with exactly this one message.
  for (auto* b : {&d->update_button, &d->rename_button, &d->delete_button, &d->apply_button}) {
    errors.clear();
    b->invoke();
    EXPECT_EQ(errors, (std::vector<std::string>{"Select Preset|Select a saved preset first."}));
  }
}

TEST_F(PresetsDialogTest, CreateUpdateRenameDeleteAndOrder) {
  auto d = open();
  for (const char* n : {"b", "A", "a", "B"}) {
    fill(*d, n);
    d->save_new_button.invoke();
  }
  // Created as b, A, a, B and listed as A, a, b, B: letter case is ignored in sorting, and names
  // that then tie keep their order of creation. A plain byte-wise sort would give A, B, a, b.
  EXPECT_EQ(d->preset_combo.values(), (std::vector<std::string>{"A", "a", "b", "B"}));
  EXPECT_EQ(d->preset_combo.get(), "B");
  EXPECT_EQ(d->entries["thickness"].get(), "3.0");  // the stored value's text
  EXPECT_EQ(d->status.cget("text"), "Saved preset: B");
  // The blanks are stripped before the name is compared, so this collides with "b". The earlier
  // save of "B" beside "b" shows that the comparison itself respects case.
  fill(*d, "  b  ");
  d->save_new_button.invoke();
  EXPECT_EQ(errors.back(), "Preset Exists|A preset with this name already exists. Use Update instead.");
  fill(*d, "x", "0");
  // The form now holds a zero thickness and a speed that is not a number, and the unreadable
  // number is what gets reported.
  d->entries["speed"].set("fast");
  d->save_new_button.invoke();
  EXPECT_EQ(errors.back(), "Invalid Preset|Could not read 'fast' as a number.");

  // UPDATE keeps the place; another name in the form is refused.
  d->preset_combo.choose("a");
  EXPECT_EQ(d->entries["name"].get(), "a");
  d->entries["thickness"].set("5");
  d->update_button.invoke();
  EXPECT_EQ(d->status.cget("text"), "Updated preset: a");
  // An update leaves the typed "5" in the field although 5.0 is stored, unlike a new preset, whose
  // fields are filled again from the stored values.
  EXPECT_EQ(d->entries["thickness"].get(), "5");
  EXPECT_EQ(material_presets()["a"]["thickness"], 5.0);
  d->entries["name"].set("renamed");
  d->update_button.invoke();
  EXPECT_EQ(errors.back(), "Name Changed|Use Rename to change the preset name.");

  // RENAME moves to the end of the stored order and drops unsaved edits.
  d->ask_string = [](const std::string& title, const std::string& prompt, const std::string& initial) {
    EXPECT_EQ(title, "Rename Preset");
    EXPECT_EQ(prompt, "New preset name:");
    EXPECT_EQ(initial, "a");
    return std::optional<std::string>(" c ");
  };
  d->rename_button.invoke();
  EXPECT_EQ(d->status.cget("text"), "Renamed to: c");
  EXPECT_EQ(d->entries["name"].get(), "c");
  // ordered_json keeps the keys in file order. A plain json object would sort them and hide the
  // order this test is about.
  ordered_json stored = ordered_json::parse(slurp(settings_file()))["material_presets"];
  std::vector<std::string> order;
  for (auto it = stored.begin(); it != stored.end(); ++it) order.push_back(it.key());
  // Started as b, A, a, B. The update of "a" kept its place, then the rename removed it and put
  // "c" at the end.
  EXPECT_EQ(order, (std::vector<std::string>{"b", "A", "B", "c"}));
  d->ask_string = [](const std::string&, const std::string&, const std::string&) {
    return std::optional<std::string>("b");
  };
  d->rename_button.invoke();
  EXPECT_EQ(errors.back(), "Preset Exists|That preset name already exists.");

  // DELETE down to nothing.
  for (int i = 0; i < 4; ++i) d->delete_button.invoke();
  // Four presets were left, so four presses empty the list. That works only if each delete selects
  // another preset for the next press.
  EXPECT_EQ(d->preset_combo.get(), "No presets saved");
  for (auto& [k, e] : d->entries) EXPECT_EQ(e.get(), "") << k;
  EXPECT_EQ(d->status.cget("text"), "Preset deleted.");
  EXPECT_EQ(d->status.cget("text_color"), "#ff9f43");
  EXPECT_TRUE(ordered_json::parse(slurp(settings_file()))["material_presets"].empty());
}

TEST_F(PresetsDialogTest, ApplyCopiesTheStoredPresetIntoTheRow) {
  auto d = open();
  fill(*d, "birch");
  d->save_new_button.invoke();
  std::string before = slurp(settings_file());
  // Nothing saves this edit, so the 6.0 checked below shows that Apply reads the stored preset and
  // not the form.
  d->entries["speed"].set("99");  // unsaved edit: not applied
  d->apply_button.invoke();
  // A snapshot of the second row, the one selected by default in the fixture.
  FileViewFields f = get_file_state("/q/two.png")->snapshot();
  EXPECT_EQ(f.preset_name, "birch");
  EXPECT_EQ(f.material, "acrylic");
  EXPECT_EQ(f.thickness, 3.0);
  EXPECT_EQ(f.sheet_width, 600.0);
  EXPECT_EQ(f.gap, 2.5);
  EXPECT_EQ(f.speed, 6.0);
  // The quote panel receives the stored number's text, so "6" typed in the form arrives as "6.0".
  EXPECT_EQ(quote_entries["s"], "6.0");
  EXPECT_EQ(quote_entries["b"], "15.0");
  EXPECT_EQ(quote_entries["r"], "5.0");
  EXPECT_EQ(redraws, 1);
  // Both queue rows count as still calculating, hence the 2 and a sum of zero.
  EXPECT_EQ(price.back(), "ENTIRE QUEUE PRICE: ₹0  •  2 CALCULATING");
  EXPECT_EQ(d->status.cget("text"), "Applied 'birch' to this image; Multiply will use its sheet and gap.");
  // The row that was not selected must stay without a preset.
  EXPECT_EQ(get_file_state("/q/one.png")->snapshot().preset_name, "");
  EXPECT_EQ(slurp(settings_file()), before);  // applying writes nothing
}

// ---- quote panel and key button on real widgets ----------------------------------------------------------------

TEST_F(DialogTest, QuoteEntriesRunTheHandlerOnKeyRelease) {
  tk::ThemedToplevel top(app(), tk::ToplevelOptions{"panel", "", ".", 400, 200});
  QuotePanelWidgets w;
  tk::ThemedEntry* all[] = {&w.entry_width, &w.entry_height, &w.entry_qty,
                            &w.entry_speed, &w.entry_buffer, &w.entry_rate};
  // Default-made widgets are replaced by real ones inside the toplevel, because
  // install_quote_panel() binds to the widgets it is given.
  for (tk::ThemedEntry* e : all) {
    *e = tk::ThemedEntry(app(), top.path());
    e->pack();
  }
  tk::ButtonOptions bo;
  bo.text = "🔗";
  bo.width = 28;
  bo.height = 24;
  w.btn_aspect_lock = tk::RoundedButton(app(), top.path(), bo);
  w.btn_aspect_lock.pack();
  install_quote_panel(app(), w);
  std::vector<std::string> files{"/q/a.png"};
  client_ui_hooks().selected_files = [&] { return files; };
  client_ui_hooks().list_curselection = [] { return std::vector<int>{0}; };
  // A width to height ratio of 2.0, so a width of 100 must produce a height of 100 / 2 = 50, shown
  // as "50.00".
  get_file_state("/q/a.png")->update([](FileViewFields& f) { f.source_physical_aspect = 2.0; });
  pump(50);
  // Changes the text without a key event. The handler is bound to the key release, so that event
  // is generated separately below.
  w.entry_width.set("100");
  // Key events go to the focus window: wait until the entry really has it (slow under a loaded display).
  const std::string entry = w.entry_width.inner().path();
  for (int i = 0; i < 100 && tk::focus_get(app()) != entry; ++i) {
    w.entry_width.inner().focus_force();
    pump(20);
  }
  // Stops here if the focus never came, since the generated key would then go elsewhere and the
  // later failures would mislead.
  ASSERT_EQ(tk::focus_get(app()), entry);
  app().call({"event", "generate", entry, "<KeyRelease>", "-keysym", "0"});
  EXPECT_EQ(get_file_state("/q/a.png")->snapshot().target_w, 100.0);
  EXPECT_EQ(w.entry_height.get(), "50.00");
  // The lock starts closed, so one click opens it, which must show in the icon, the colour and the
  // row's own state.
  w.btn_aspect_lock.invoke();
  EXPECT_EQ(w.btn_aspect_lock.cget("text"), "🔓");
  EXPECT_EQ(w.btn_aspect_lock.cget("fg_color"), "#ff4757");
  EXPECT_FALSE(get_file_state("/q/a.png")->snapshot().lock_aspect);
  top.destroy();
}

// Repeats the login outcomes with the real hooks and buttons, so it covers the step from hook call
// to widget that recorded hooks cannot show.
TEST_F(DialogTest, KeyButtonStatesOnRealButtons) {
  movra_test::TestServer service;
  int status = 200;
  // The handler reads `status` by reference when a request arrives. It stays 200 here, so the one
  // login that reaches it succeeds.
  service.server.Get("/api/login", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(status == 200 ? R"({"tier": "pro"})" : R"({"detail": "nope"})", "application/json");
  });
  service.start();
  set_service_origin(service.origin());
  set_service_transport(std::make_shared<movra_test::HttplibTransport>());
  set_machine_guid_source_for_testing([] { return std::optional<std::string>("g"); });
  tk::ThemedToplevel top(app(), tk::ToplevelOptions{"bar", "", ".", 400, 100});
  tk::ButtonOptions k;
  k.text = "🔑 KEY";
  k.fg_color = "#3a3a3a";
  k.hover_color = "#4a4a4a";
  tk::RoundedButton btn_key(app(), top.path(), k);
  tk::ButtonOptions c;
  c.text = "▶ CONVERT ALL";
  tk::RoundedButton btn_conv_all(app(), top.path(), c);
  install_root_hooks(app());
  install_key_button_hooks(app(), btn_key, btn_conv_all);
  std::vector<std::string> boxes;
  // Set after the install calls, so that the recorder is the hook left in place and no modal box
  // opens.
  client_ui_hooks().showerror = [&](const std::string& t, const std::string& m) { boxes.push_back(t + "|" + m); };
  set_user_api_key("K");
  check_subscription();
  EXPECT_EQ(btn_key.cget("text"), "✅ PRO");
  EXPECT_EQ(btn_key.cget("fg_color"), "#2cc985");
  EXPECT_EQ(btn_key.cget("hover_color"), "#25a870");
  EXPECT_TRUE(btn_conv_all.enabled());
  service.server.stop();
  service.thread.join();
  check_subscription();
  EXPECT_EQ(btn_key.cget("text"), "⚠️ OFFLINE");
  EXPECT_EQ(btn_key.cget("fg_color"), "#f39c12");
  EXPECT_FALSE(btn_conv_all.enabled());
  EXPECT_EQ(boxes.back().rfind("Connection Error|Details: ", 0), 0u);
  // The offline result has just disabled CONVERT ALL. Removing the key changes the key button but
  // must not enable the other one again.
  set_user_api_key(std::nullopt);
  check_subscription();
  EXPECT_EQ(btn_key.cget("text"), "🔑 ENTER KEY");
  EXPECT_FALSE(btn_conv_all.enabled());  // keeps its state
  // The after hook reaches the Tk thread from a worker.
  bool ran = false;
  // The join guarantees that the callback has been handed over before the pump starts. The
  // callback then runs inside pump() on this thread, so the plain bool needs no lock.
  std::thread([&] { client_ui_hooks().after(0, [&] { ran = true; }); }).join();
  pump(50);
  EXPECT_TRUE(ran);
  top.destroy();
  // DialogTest does not restore the service hooks by itself, so this test removes its own
  // transport and GUID source.
  set_service_transport(nullptr);
  set_machine_guid_source_for_testing(nullptr);
}

namespace {
// Depth-first search below `path` for a widget of the given Tk class.
std::string find_class(const std::string& path, const std::string& cls) {
  for (const std::string& c : app().call_list({"winfo", "children", path})) {
    if (app().call({"winfo", "class", c}) == cls) return c;
    std::string inner = find_class(c, cls);
    if (!inner.empty()) return inner;
  }
  return "";
}
}  // namespace

// set_license_key() waits inside the dialog, so the test cannot act after calling it. A timer
// armed beforehand plays the user from within the dialog's event loop: it finds the window, types
// a key and presses Return.
TEST_F(DialogTest, KeyEntryDialogIsMaskedAndSavesTheStrippedKey) {
  install_root_hooks(app());
  std::vector<std::string> info;
  client_ui_hooks().showinfo = [&](const std::string& t, const std::string& m) { info.push_back(t + "|" + m); };
  client_ui_hooks().configure_key_button = [](const std::string&, const std::string&,
                                              const std::optional<std::string>&) {};
  set_service_transport(nullptr);  // the login that follows fails offline; only the dialog matters here
  client_ui_hooks().showerror = [](const std::string&, const std::string&) {};
  std::string shown_mask, title;
  // The callback refers to locals of this test, and it is due while set_license_key() is still
  // waiting.
  app().after(150, [&] {
    for (const std::string& w : app().call_list({"winfo", "children", "."})) {
      if (app().call({"winfo", "class", w}) != "Toplevel") continue;
      std::string entry = find_class(w, "TEntry");
      // Skips toplevels without an entry field, so another open window is not mistaken for the key
      // dialog.
      if (entry.empty()) continue;
      title = app().call({"wm", "title", w});
      // Read while the dialog is open, because the widget no longer exists once it closes.
      shown_mask = app().call({entry, "cget", "-show"});
      app().call({entry, "insert", 0, "  typed-key-01 "});
      // Return works only in the focused entry, so this retries for up to about two seconds, as in
      // the other key tests.
      for (int i = 0; i < 100 && tk::focus_get(app()) != entry; ++i) {
        app().call({"focus", "-force", entry});
        app().process_events_for(20);
      }
      app().call({"event", "generate", entry, "<KeyPress>", "-keysym", "Return"});
      // Never leave the test waiting on a dialog that missed the key.
      if (tk::winfo_exists(app(), w)) app().call({"destroy", w});
    }
  });
  set_license_key();
  EXPECT_EQ(title, "Service Key");
  EXPECT_EQ(shown_mask, "•");
  // The blanks typed around the key are gone both in memory and in the stored file.
  EXPECT_EQ(user_api_key(), "typed-key-01");
  EXPECT_EQ(slurp(paths->LICENSE_FILE), "typed-key-01");
  EXPECT_EQ(info, (std::vector<std::string>{"Service Key|Key Saved! Restarting Login..."}));
}
