// The self-update through the window: the offer boxes, a refused package ("Update Failed", the button
// restored, nothing left behind) and an accepted one that hands over to the updater and ends the client.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "client/shell/main_window.hpp"
#include "common/atomic_file.hpp"
#include "platform/process.hpp"
#include "service/service_server.hpp"
#include "tk/app.hpp"
#include "loopback_service.hpp"
#include "support/zip_maker.hpp"
#include "window_test_env.hpp"

namespace fs = std::filesystem;
using namespace movra::client;

namespace {

using movra::test::make_zip;

struct World : movra_test::WindowWorld {
  World() : WindowWorld("movra-shell-update-window") {}
  fs::path install;
  std::unique_ptr<movra::service::ServiceServer> service;
  pid_t fake_client = 0;
  std::atomic<int> exit_status{-1};
};
World* g = nullptr;

class UpdateEnv : public testing::Environment {
 public:
  void SetUp() override {
    g = new World;
    movra_test::use_user_folders_below(g->dir.path());
    g->install = g->dir / "install";
    fs::create_directories(g->install);
    setenv("TMPDIR", g->dir.path().c_str(), 1);
    g->service = movra_test::start_loopback_service(g->dir / "service");

    ProcessEnv env = movra_test::quiet_process_env();
    env.executable = g->install / "movra";
    g->fake_client = movra::platform::spawn_process({"sleep", "60"});
    env.client_pid = g->fake_client;
    env.update_notifier = (g->dir / "notify.sh").string();
    env.exit_process = [](int status) { g->exit_status = status; };
    movra::common::write_file_atomic(
        env.update_notifier,
        "#!/bin/sh\nfor a; do last=$a; done\necho \"$last\" >> '" + (g->dir / "notes").string() + "'\n", false);
    fs::permissions(env.update_notifier, fs::perms::owner_all);
    movra_test::open_main_window(*g, env);
    // The start-up check fires 2500 ms after start; let it meet the empty channel before any test publishes,
    // or under load it lands in the middle of a test and opens a second box.
    const fs::path log = g->dir / "service" / "requests.jsonl";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      auto text = movra::common::try_read_file(log);
      if (text && text->find("/api/check_update") != std::string::npos) break;
      g->app->process_events_for(20);
    }
    g->app->process_events_for(300);
  }
  void TearDown() override {
    g->service->stop();
    g->dir.remove();
  }
};
testing::Environment* const reg = testing::AddGlobalTestEnvironment(new UpdateEnv);

bool pump_until(const std::function<bool()>& cond, int ms) { return movra_test::pump_until(*g->app, cond, ms); }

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
  make_zip(zip, {{"movra", "#!/bin/sh\n", 0100755}});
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
  make_zip(bad, {{"ok.txt", "ok"}, {"../escaped.txt", "x"}});
  g->service->store().publish_update("52", bad, std::nullopt);
  // The download runs off the Tk thread: the caption shows it meanwhile, then the failure box.
  auto texts = answer_boxes({"yes", "ok"}, [] { g->ui->check_for_updates(); });
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].rfind("Version 52.0 is available!", 0), 0u);
  EXPECT_EQ(texts[1].rfind("Error: ", 0), 0u) << texts[1];
  EXPECT_TRUE(pump_until([] { return g->ui->widgets().btn_add.cget("text") == "+ ADD FILES"; }, 60000));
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
  make_zip(zip, {{"movra", "#!/bin/sh\necho new > '" + marker + "'\n", 0100755}});
  g->service->store().publish_update("60", zip, std::string("55"));
  g->ui->check_for_updates();
  EXPECT_EQ(answer_box("ok"), "Your version (50.0) is no longer supported.\n\nThe app must update to continue.");
  ASSERT_TRUE(pump_until([] { return g->exit_status.load() != -1; }, 60000));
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
