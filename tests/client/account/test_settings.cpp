#include <sys/stat.h>

#include <optional>

#include "client/account/output_folder.hpp"
#include "client/account/vizadazu_project.hpp"
#include "client/account/vizadazu_settings.hpp"
#include "client_test_env.hpp"
#include "geometry/nesting_settings.hpp"
#include "platform/paths.hpp"
#include "support/wait.hpp"

using namespace movra::client;
using movra_test::ClientEnvTest;
using movra_test::CoutCapture;
using movra_test::slurp;
using movra_test::spit;
namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

// ---- nesting values ----------------------------------------------------------------------------------------

TEST(VizadazuSettings, DefaultsAreTheSeventeenKeysInOrder) {
  ordered_json d = get_default_vizadazu_settings();
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"safety_gap_mm", "rotation_count", "fill_direction", "quick_nest",
                                            "enable_part_in_part", "enable_common_line", "population_size",
                                            "industrial_seed_count", "worker_count", "baseline_generations_per_sheet",
                                            "global_generations", "order_mutation_percent", "rotation_mutation_percent",
                                            "time_limit_minutes", "stagnation_generations", "max_sheets", "seed"}));
  EXPECT_TRUE(d["safety_gap_mm"].is_number_float());
  EXPECT_TRUE(d["rotation_count"].is_number_integer());
  EXPECT_TRUE(d["seed"].is_null());
  d["rotation_count"] = 99;
  EXPECT_EQ(get_default_vizadazu_settings()["rotation_count"], 4);
}

// The saved record is the stored file's text, and the job reader takes it as its own defaults.
TEST(VizadazuSettings, DefaultsAreTheJobReadersDefaults) {
  const ordered_json d = get_default_vizadazu_settings();
  EXPECT_EQ(d.dump(), R"({"safety_gap_mm":0.0,"rotation_count":4,"fill_direction":"horizontal_right_to_left",)"
                      R"("quick_nest":false,"enable_part_in_part":true,"enable_common_line":false,"population_size":8,)"
                      R"("industrial_seed_count":0,"worker_count":0,"baseline_generations_per_sheet":3,)"
                      R"("global_generations":10,"order_mutation_percent":35.0,"rotation_mutation_percent":35.0,)"
                      R"("time_limit_minutes":0.0,"stagnation_generations":20,"max_sheets":0,"seed":null})");
  EXPECT_EQ(movra::geometry::build_settings(nlohmann::json::parse(d.dump())), movra::geometry::default_settings());
}

TEST(VizadazuSettings, NormalisationTable) {
  const ordered_json defaults = get_default_vizadazu_settings();
  EXPECT_EQ(normalise_vizadazu_settings().to_json(), defaults);
  EXPECT_EQ(normalise_vizadazu_settings(ordered_json()).to_json(), defaults);
  EXPECT_EQ(normalise_vizadazu_settings(ordered_json::array({1, 2})).to_json(), defaults);
  EXPECT_EQ(normalise_vizadazu_settings(ordered_json(5)).to_json(), defaults);

  ordered_json six = {{"rotation_count", 6}, {"not_a_key", 1}};
  ordered_json r = normalise_vizadazu_settings(six).to_json();
  EXPECT_EQ(r["rotation_count"], 6);
  EXPECT_FALSE(r.contains("not_a_key"));
  EXPECT_EQ(r.size(), 17u);

  struct Case {
    ordered_json quick;
    bool expect_off;
  } cases[] = {{true, true}, {1, true}, {"yes", true}, {false, false}, {0, false}, {nullptr, false}};
  for (const auto& c : cases) {
    ordered_json in = {{"quick_nest", c.quick}, {"enable_common_line", true}};
    ordered_json out = normalise_vizadazu_settings(in).to_json();
    EXPECT_EQ(out["quick_nest"], c.quick) << c.quick.dump();
    EXPECT_EQ(out["enable_part_in_part"].get<bool>(), !c.expect_off) << c.quick.dump();
    EXPECT_EQ(out["enable_common_line"].get<bool>(), !c.expect_off) << c.quick.dump();
    EXPECT_EQ(in["enable_common_line"], true);  // input untouched
  }

  ordered_json odd = {{"seed", nullptr}, {"rotation_count", "6"}, {"max_sheets", 2}, {"safety_gap_mm", 1.5}};
  ordered_json o = normalise_vizadazu_settings(odd).to_json();
  EXPECT_TRUE(o["seed"].is_null());
  EXPECT_EQ(o["rotation_count"], "6");
  EXPECT_EQ(o.begin().key(), "safety_gap_mm");  // defaults' order, not the input's
}

// The gap is read as a number once, by the normalisation; the record keeps the value as stored.
TEST(VizadazuSettings, TheGapIsReadOnceAsAFiniteNumber) {
  struct Case {
    ordered_json stored;
    std::optional<double> gap;
  } cases[] = {{1.5, 1.5},
               {2, 2.0},
               {" 2.5 ", 2.5},
               {"-1", -1.0},
               {"abc", {}},
               {"", {}},
               {"inf", {}},
               {"nan", {}},
               {"1e400", {}},
               {"0x10", {}},
               {true, {}},
               {nullptr, {}},
               {ordered_json::array({1}), {}}};
  for (const Case& c : cases) {
    const ZudiDodaSettings s = normalise_vizadazu_settings({{"safety_gap_mm", c.stored}});
    EXPECT_EQ(s.safety_gap_mm(), c.gap) << c.stored.dump();
    EXPECT_EQ(s.value("safety_gap_mm"), c.stored);
  }
  EXPECT_EQ(ZudiDodaSettings().safety_gap_mm(), std::optional<double>(0.0));
  EXPECT_EQ(normalise_vizadazu_settings().safety_gap_mm(), std::optional<double>(0.0));
}

// ---- settings file ------------------------------------------------------------------------------------------

class SettingsFileTest : public ClientEnvTest {};

TEST_F(SettingsFileTest, StateFolderUnderXdgDataHomeIsPrivate) {
  fs::path expected = root / "data" / "Movra" / "ClientState";
  EXPECT_EQ(paths->CLIENT_STATE_DIR, expected);
  struct stat st {};
  ASSERT_EQ(stat(expected.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(fs::path(paths->SETTINGS_FILE).filename(), "user_settings.json");
  EXPECT_EQ(fs::path(paths->LICENSE_FILE).filename(), "license.key");
}

TEST_F(SettingsFileTest, ForeignKeySurvivesInPlaceFallbackWrittenFalseRawUtf8) {
  fs::path out_dir = root / "Ausgabe_ü";
  fs::create_directories(out_dir);
  spit(settings_file(), std::string(R"({
  "zz_foreign": {"keep": [1, 2]},
  "material_presets": {"Birke ä": {"material": "birch", "thickness": 3.0}},
  "output_folder": ")") + out_dir.string() +
                            R"(",
  "vizadazu_local_fallback": true,
  "vizadazu_settings": {"quick_nest": true, "enable_part_in_part": true, "extra": 1}
})");
  load_saved_settings();
  EXPECT_FALSE(vizadazu_local_fallback());
  EXPECT_EQ(custom_output_folder(), out_dir.string());
  EXPECT_FALSE(vizadazu_settings().value("enable_part_in_part").get<bool>());
  ASSERT_TRUE(material_presets().contains("Birke ä"));

  save_settings();
  std::string text = slurp(settings_file());
  ordered_json saved = ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = saved.begin(); it != saved.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"zz_foreign", "material_presets", "output_folder", "vizadazu_local_fallback",
                                      "vizadazu_settings", "rdworks_path", "lightburn_path", "vizadazu_project_path"}));
  EXPECT_EQ(saved["zz_foreign"], ordered_json::parse(R"({"keep": [1, 2]})"));
  EXPECT_EQ(saved["vizadazu_local_fallback"], false);
  EXPECT_EQ(saved["vizadazu_settings"].size(), 17u);
  EXPECT_EQ(saved["vizadazu_settings"]["enable_part_in_part"], false);
  EXPECT_NE(text.find("Birke ä"), std::string::npos);  // raw UTF-8, not \u escapes
  EXPECT_NE(text.find("Ausgabe_ü"), std::string::npos);
  EXPECT_EQ(text.rfind("{\n  \"zz_foreign\": {\n    \"keep\": [\n      1,\n      2\n    ]\n  },", 0), 0u) << text;
  EXPECT_NE(text.find("\"rdworks_path\": null"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
}

TEST_F(SettingsFileTest, UnusableFileIsNamedKeptInPlaceAndCopiedUntilTheUserChangesASetting) {
  const char* bad_contents[] = {"[]", "{not json", "\xEF\xBB\xBF{}"};
  const char* aside_names[] = {".bad", ".bad.1", ".bad.2"};  // an earlier aside file is never replaced
  for (int i = 0; i < 3; ++i) {
    const char* bad = bad_contents[i];
    reset_settings_values_for_testing();
    spit(settings_file(), bad);
    CoutCapture cap;
    load_saved_settings();
    EXPECT_EQ(cap.text().rfind("Failed to load settings: ", 0), 0u) << bad;
    fs::path aside = settings_file();
    aside += aside_names[i];
    EXPECT_EQ(slurp(aside), bad);
    EXPECT_EQ(vizadazu_settings().to_json(), get_default_vizadazu_settings());
    EXPECT_TRUE(material_presets().empty());
    // The output-folder rule ran on the defaults, and its own save left the file as it was.
    EXPECT_EQ(custom_output_folder(), downloads().string());
    EXPECT_EQ(slurp(settings_file()), bad);
    const auto unreadable = unreadable_settings_file();
    ASSERT_TRUE(unreadable.has_value()) << bad;
    EXPECT_EQ(unreadable->file, settings_file().string());
    EXPECT_EQ(unreadable->copy, aside.string());
    const std::string message = unreadable_settings_message(*unreadable);
    EXPECT_NE(message.find(settings_file().string()), std::string::npos) << message;
    EXPECT_NE(message.find(aside.string()), std::string::npos) << message;
  }
  // A later start that finds the same file again names the copy it has, and makes none more.
  load_saved_settings(true);
  fs::path last = settings_file();
  last += ".bad.2";
  EXPECT_EQ(unreadable_settings_file()->copy, last.string());
  fs::path none = settings_file();
  none += ".bad.3";
  EXPECT_FALSE(fs::exists(none));
  switch_output_to_downloads(true);
  save_settings(SaveCause::client_fallback);
  EXPECT_EQ(slurp(settings_file()), bad_contents[2]);
  for (int i = 0; i < 3; ++i) {
    fs::path aside = settings_file();
    aside += aside_names[i];
    EXPECT_EQ(slurp(aside), bad_contents[i]);
  }
  // The user's change writes a fresh record of the seven keys, and the file is read again from then on.
  set_rdworks_path("/opt/rd");
  save_settings();
  EXPECT_FALSE(unreadable_settings_file().has_value());
  ordered_json saved = ordered_json::parse(slurp(settings_file()));
  EXPECT_EQ(saved.size(), 7u);
  EXPECT_EQ(saved["rdworks_path"], "/opt/rd");
  EXPECT_EQ(saved["output_folder"], downloads().string());
  EXPECT_EQ(slurp(last), bad_contents[2]);
  EXPECT_FALSE(fs::exists(none));
}

TEST_F(SettingsFileTest, MissingFileGivesDefaultsAndDownloads) {
  CoutCapture cap;
  load_saved_settings();
  EXPECT_EQ(cap.text(), "");
  EXPECT_EQ(vizadazu_settings().to_json(), get_default_vizadazu_settings());
  EXPECT_TRUE(fs::is_directory(downloads()));
  EXPECT_EQ(custom_output_folder(), downloads().string());
  ordered_json saved = ordered_json::parse(slurp(settings_file()));
  EXPECT_EQ(saved["output_folder"], downloads().string());
  EXPECT_EQ(saved["vizadazu_settings"], get_default_vizadazu_settings());
}

TEST_F(SettingsFileTest, AtStartTheDownloadsFallbackIsSavedAside) {
  // The window's start-up settles the folder at once and leaves the synced save to a thread of its own.
  load_saved_settings(true);
  EXPECT_EQ(custom_output_folder(), downloads().string());
  ASSERT_TRUE(movra::test::wait_for(
      [&] {
        std::error_code ec;
        return fs::exists(settings_file(), ec);
      },
      10000));
  ordered_json saved = ordered_json::parse(slurp(settings_file()));
  EXPECT_EQ(saved["output_folder"], downloads().string());
  save_settings();  // waits for the thread's save to let go of the file before the next test
}

TEST_F(SettingsFileTest, StalePathsAndNullPresetsAreSkipped) {
  fs::path project = root / "proj";
  fs::create_directories(project);
  fs::path program = root / "lightburn.bin";
  spit(program, "x");
  fs::current_path(root);
  spit(settings_file(), R"({"lightburn_path": "/nonexistent/lb", "rdworks_path": ")" + program.string() +
                            R"(", "material_presets": null, "vizadazu_project_path": "proj", "output_folder": 7})");
  CoutCapture cap;
  load_saved_settings();
  EXPECT_EQ(cap.text(), "");
  EXPECT_EQ(lightburn_path(), std::nullopt);
  EXPECT_EQ(rdworks_path(), program.string());
  EXPECT_TRUE(material_presets().empty());
  EXPECT_EQ(vizadazu_project_path(), project.string());
  ordered_json saved = ordered_json::parse(slurp(settings_file()));
  EXPECT_TRUE(saved["lightburn_path"].is_null());
}

TEST_F(SettingsFileTest, WriteFailureIsPrintedAndValuesStay) {
  load_saved_settings();
  fs::remove(settings_file());
  fs::create_directories(settings_file());  // a folder where the file should be
  set_rdworks_path("/x");
  CoutCapture cap;
  save_settings();
  EXPECT_EQ(cap.text().rfind("Failed to save settings: ", 0), 0u) << cap.text();
  EXPECT_EQ(rdworks_path(), "/x");
}

TEST_F(SettingsFileTest, ConcurrentSavesNeverInterleave) {
  load_saved_settings();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 20; ++i) {
        set_rdworks_path("/p" + std::to_string(t * 100 + i));
        save_settings();
      }
    });
  for (auto& th : threads) th.join();
  ordered_json saved = ordered_json::parse(slurp(settings_file()));
  EXPECT_EQ(saved.size(), 7u);
}

// ---- output folder -------------------------------------------------------------------------------------------

class OutputFolderTest : public ClientEnvTest {
 protected:
  std::vector<std::string> labels;
  void SetUp() override {
    ClientEnvTest::SetUp();
    client_ui_hooks().configure_output_button = [this](const std::string& text, const std::string& fill) {
      labels.push_back(text + "|" + fill);
    };
  }
};

TEST_F(OutputFolderTest, UsableChoiceKeptAsTyped) {
  fs::path chosen = home / "cuts";
  fs::create_directories(chosen);
  set_custom_output_folder("  ~/cuts ");
  EXPECT_EQ(get_output_folder(), chosen.string());
  EXPECT_EQ(custom_output_folder(), "  ~/cuts ");
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(OutputFolderTest, MissingChoiceFallsBackToDownloadsAndIsPersisted) {
  fs::path chosen = root / "gone";
  set_custom_output_folder(chosen.string());
  EXPECT_EQ(get_output_folder(), downloads().string());
  EXPECT_FALSE(fs::exists(chosen));  // never recreated
  EXPECT_EQ(custom_output_folder(), downloads().string());
  ordered_json saved = ordered_json::parse(slurp(settings_file()));
  EXPECT_EQ(saved["output_folder"], downloads().string());
  ASSERT_FALSE(labels.empty());
  EXPECT_EQ(labels.back(), "📂 OUT: " + std::string("...") +
                               downloads().string().substr(downloads().string().size() - 15) + "|#2b2b2b");
}

TEST_F(OutputFolderTest, DownloadsFromUserDirsAndSameFolderNotSaved) {
  fs::path moved = root / "elsewhere" / "DL";
  spit(root / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + moved.string() + "\"\n");
  EXPECT_EQ(_windows_downloads_folder(), moved.string());
  set_custom_output_folder(moved.string() + "/./");
  EXPECT_EQ(get_output_folder(), moved.string());
  EXPECT_TRUE(fs::is_directory(moved));  // created by the switch
  EXPECT_EQ(custom_output_folder(), moved.string());
  EXPECT_FALSE(fs::exists(settings_file()));  // same folder: in memory only
  // Folder names are case-sensitive here: another case is another folder, which is missing.
  std::string other_case = (root / "elsewhere" / "dl").string();
  set_custom_output_folder(other_case);
  EXPECT_EQ(get_output_folder(), moved.string());
  EXPECT_TRUE(fs::exists(settings_file()));
}

TEST_F(OutputFolderTest, NotWritableFallsBack) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores permissions";
  fs::path ro = root / "ro";
  fs::create_directories(ro);
  fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
  set_custom_output_folder(ro.string());
  EXPECT_EQ(get_output_folder(), downloads().string());
  fs::permissions(ro, fs::perms::owner_all);
}

TEST(OutputFolderLabel, ShortensAtSixteenCharacters) {
  EXPECT_EQ(output_folder_button_text("/abcdefghijklmn"), "📂 OUT: /abcdefghijklmn");      // 15
  EXPECT_EQ(output_folder_button_text("/abcdefghijklmno"), "📂 OUT: ...abcdefghijklmno");  // 16
  EXPECT_EQ(output_folder_button_text("/home/ä/ü/öööööööö"), "📂 OUT: ...me/ä/ü/öööööööö");
}

TEST_F(OutputFolderTest, ButtonNotRefreshedWithoutChoiceOrWidget) {
  refresh_output_folder_button();
  EXPECT_TRUE(labels.empty());
  client_ui_hooks().configure_output_button = nullptr;
  set_custom_output_folder("/tmp");
  refresh_output_folder_button();  // no widget yet: nothing happens
  EXPECT_TRUE(labels.empty());
}

TEST_F(OutputFolderTest, FolderChooserSetsAbsoluteAndSaves) {
  client_ui_hooks().ask_directory = [](const std::string& title) {
    EXPECT_EQ(title, "Select Output Folder");
    return std::string("~/picked");
  };
  set_output_folder();
  EXPECT_EQ(custom_output_folder(), (home / "picked").string());
  EXPECT_EQ(ordered_json::parse(slurp(settings_file()))["output_folder"], (home / "picked").string());
  std::string picked = (home / "picked").string();
  EXPECT_EQ(labels.back(), "📂 OUT: ..." + picked.substr(picked.size() - 15) + "|#2b2b2b");
  client_ui_hooks().ask_directory = [](const std::string&) { return std::string(); };
  labels.clear();
  set_output_folder();  // cancelled
  EXPECT_EQ(custom_output_folder(), (home / "picked").string());
  EXPECT_TRUE(labels.empty());
}

// ---- project compatibility values ------------------------------------------------------------------------------

TEST_F(SettingsFileTest, ProjectPathIsTheProgramFolder) {
  set_vizadazu_local_fallback(true);
  std::string folder = ensure_vizadazu_project_path();
  EXPECT_EQ(folder, movra::platform::executable_dir().string());
  EXPECT_EQ(vizadazu_project_path(), folder);
  EXPECT_FALSE(vizadazu_local_fallback());
  EXPECT_EQ(_viewer_executable(), movra::platform::executable_path().string());
  EXPECT_TRUE(fs::path(_viewer_executable()).is_absolute());
  EXPECT_FALSE(_is_vizadazu_project_directory(std::string()));
  EXPECT_FALSE(_is_vizadazu_project_directory(std::nullopt));
  spit(root / "file.txt", "x");
  EXPECT_FALSE(_is_vizadazu_project_directory((root / "file.txt").string()));
  EXPECT_TRUE(_is_vizadazu_project_directory(std::string("~")));
  EXPECT_EQ(_auto_detect_vizadazu_project(), movra::platform::executable_dir().parent_path().string());
}
