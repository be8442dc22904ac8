// The self-update through the window: the offer boxes, a refused package ("Update Failed", the button
// restored, nothing left behind) and an accepted one that hands over to the updater and ends the client.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "client/shell/client_ui.hpp"
#include "common/atomic_file.hpp"
#include "platform/process.hpp"
#include "service/service_server.hpp"
#include "tk/app.hpp"

namespace fs = std::filesystem;
using namespace movra::client;

namespace {

void make_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries, unsigned mode) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, data] : entries) {
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    zip_int64_t idx = zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(idx, 0);
    zip_file_set_external_attributes(z, idx, 0, ZIP_OPSYS_UNIX, mode << 16);
  }
  ASSERT_EQ(zip_close(z), 0);
}

struct World {
  fs::path dir, install;
  std::unique_ptr<movra::service::ServiceServer> service;
  movra::tk::App* app = nullptr;
  ClientUI* ui = nullptr;
  pid_t fake_client = 0;
  std::atomic<int> exit_status{-1};
};
World* g = nullptr;

class UpdateEnv : public testing::Environment {
 public:
  void SetUp() override {
    g = new World;
    g->dir = fs::temp_directory_path() / ("movra_shell_upd_" + std::to_string(getpid()));
    fs::remove_all(g->dir);
    fs::create_directories(g->dir / "home");
    g->install = g->dir / "install";
    fs::create_directories(g->install);
    setenv("HOME", (g->dir / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (g->dir / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (g->dir / "config").c_str(), 1);
    setenv("TMPDIR", (g->dir).c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    movra::service::ServiceConfig cfg;
    cfg.data_dir = g->dir / "service";
    g->service = std::make_unique<movra::service::ServiceServer>(cfg);
    g->service->start("127.0.0.1", 0);
    setenv("MOVRA_SERVICE_ORIGIN", g->service->origin().c_str(), 1);

    g->app = new movra::tk::App();
    ClientHooks hooks = default_client_hooks();
    hooks.settings.set_license_key = [](ClientUI&) {};
    hooks.settings.check_subscription = [](ClientUI&) {};
    ProcessEnv env;
    env.executable = g->install / "movra";
    g->fake_client = movra::platform::spawn_process({"sleep", "60"});
    env.client_pid = g->fake_client;
    env.update_notifier = (g->dir / "notify.sh").string();
    env.exit_process = [](int status) { g->exit_status = status; };
    env.start_cloud_sync = false;
    movra::common::write_file_atomic(
        env.update_notifier,
        "#!/bin/sh\nfor a; do last=$a; done\necho \"$last\" >> '" + (g->dir / "notes").string() + "'\n", false);
    fs::permissions(env.update_notifier, fs::perms::owner_all);
    g->ui = new ClientUI(*g->app, hooks, env);
    g->ui->startup();
    g->app->update();
    // The start-up check fires 2500 ms after start; let it meet the empty channel before any test publishes,
    // or under load it lands in the middle of a test and opens a second box.
    const fs::path log = cfg.data_dir / "requests.jsonl";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      auto text = movra::common::try_read_file(log);
      if (text && text->find("/api/check_update") != std::string::npos) break;
      g->app->process_events_for(20);
    }
    g->app->process_events_for(300);
  }
};
testing::Environment* const reg = testing::AddGlobalTestEnvironment(new UpdateEnv);

bool pump_until(const std::function<bool()>& cond, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    g->app->process_events_for(20);
  }
  return cond();
}

const char* BOX = ".__tk__messagebox";

// Waits for Tk's message box, returns its text and presses `button` ("ok", "yes", "no").
std::string answer_box(const std::string& button, int ms = 8000) {
  std::string text;
  bool done = false;
  std::function<void()> poll = [&] {
    if (movra::tk::winfo_exists(*g->app, BOX)) {
      text = g->app->call({std::string(BOX) + ".msg", "cget", "-text"});
      g->app->call({std::string(BOX) + "." + button, "invoke"});
      done = true;
      return;
    }
    g->app->after(20, [&] { poll(); });
  };
  g->app->after(20, [&] { poll(); });
  pump_until([&] { return done; }, ms);
  return text;
}

// Answers several boxes in a row. The poll is armed before `trigger` runs, so a box that opens while the
// previous answer is still being handled (a nested modal loop) is answered too.
std::vector<std::string> answer_boxes(const std::vector<std::string>& buttons, const std::function<void()>& trigger,
                                      int ms = 8000) {
  auto texts = std::make_shared<std::vector<std::string>>();
  auto poll = std::make_shared<std::function<void()>>();
  *poll = [texts, poll, buttons] {
    if (texts->size() >= buttons.size()) return;
    if (movra::tk::winfo_exists(*g->app, BOX)) {
      texts->push_back(g->app->call({std::string(BOX) + ".msg", "cget", "-text"}));
      g->app->call({std::string(BOX) + "." + buttons[texts->size() - 1], "invoke"});
    }
    g->app->after(20, [poll] { (*poll)(); });
  };
  g->app->after(20, [poll] { (*poll)(); });
  trigger();
  pump_until([&] { return texts->size() >= buttons.size(); }, ms);
  // Let the last answer's handler return before the next test.
  g->app->process_events_for(50);
  return *texts;
}

}  // namespace

TEST(ShellUpdateWindow, OfferAnsweredNoChangesNothing) {
  fs::path zip = g->dir / "p51.zip";
  make_zip(zip, {{"movra", "#!/bin/sh\n"}}, 0100755);
  g->service->store().publish_update("51", zip, std::nullopt);
  g->ui->check_for_updates();
  const std::string text = answer_box("no");
  EXPECT_EQ(text, "Version 51.0 is available!\n(You are on 50.0)\n\nDo you want to update now?");
  g->app->process_events_for(200);
  EXPECT_EQ(g->ui->widgets().btn_add.cget("text"), "+ ADD FILES");
  EXPECT_FALSE(fs::exists(g->install / "update_package.zip"));
}

TEST(ShellUpdateWindow, RefusedPackageFailsWithTheBoxAndRestoresTheButton) {
  fs::path bad = g->dir / "p52.zip";
  make_zip(bad, {{"ok.txt", "ok"}, {"../escaped.txt", "x"}}, 0100644);
  g->service->store().publish_update("52", bad, std::nullopt);
  // The download runs off the Tk thread: the caption shows it meanwhile, then the failure box.
  auto texts = answer_boxes({"yes", "ok"}, [] { g->ui->check_for_updates(); });
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].rfind("Version 52.0 is available!", 0), 0u);
  EXPECT_EQ(texts[1].rfind("Error: ", 0), 0u) << texts[1];
  EXPECT_TRUE(pump_until([] { return g->ui->widgets().btn_add.cget("text") == "+ ADD FILES"; }, 2000));
  EXPECT_EQ(g->ui->widgets().btn_add.cget("state"), "normal");
  EXPECT_FALSE(fs::exists(g->install / "update_package.zip"));
  EXPECT_FALSE(fs::exists(g->dir / "escaped.txt"));
  EXPECT_FALSE(fs::exists(g->install / "update_temp_extracted" / "ok.txt"));
  EXPECT_EQ(g->exit_status.load(), -1);
}

TEST(ShellUpdateWindow, ReplyWithoutDownloadUrlFailsWithTheBox) {
  g->app->after(0, [] { g->ui->perform_update(std::nullopt, std::string(64, 'a')); });
  const std::string text = answer_box("ok");
  EXPECT_EQ(text.rfind("Error: ", 0), 0u);
  EXPECT_NE(text.find("download_url"), std::string::npos) << text;
  EXPECT_EQ(g->ui->widgets().btn_add.cget("text"), "+ ADD FILES");
  EXPECT_EQ(g->ui->widgets().btn_add.cget("state"), "normal");
}

TEST(ShellUpdateWindow, CriticalUpdateInstallsAndEndsTheClient) {
  const std::string marker = (g->dir / "restarted").string();
  movra::common::write_file_atomic(g->install / "movra", "#!/bin/sh\necho old > '" + marker + "'\n", false);
  fs::permissions(g->install / "movra", fs::perms::owner_all);
  fs::path zip = g->dir / "p60.zip";
  make_zip(zip, {{"movra", "#!/bin/sh\necho new > '" + marker + "'\n"}}, 0100755);
  g->service->store().publish_update("60", zip, std::string("55"));
  g->ui->check_for_updates();
  EXPECT_EQ(answer_box("ok"), "Your version (50.0) is no longer supported.\n\nThe app must update to continue.");
  ASSERT_TRUE(pump_until([] { return g->exit_status.load() != -1; }, 10000));
  EXPECT_EQ(g->exit_status.load(), 0);
  EXPECT_FALSE(g->app->alive());
  // The updater waits for the client's process to end, then installs and restarts.
  ::kill(g->fake_client, SIGTERM);
  movra::platform::wait_process(g->fake_client);
  for (int i = 0; i < 500 && !(fs::exists(marker) && fs::file_size(marker) > 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(movra::common::read_file(marker), "new\n");
  EXPECT_EQ(movra::common::read_file(g->dir / "notes"), "Update Complete! Restarting...\n");
  EXPECT_FALSE(fs::exists(g->install / "update_temp_extracted"));
}
