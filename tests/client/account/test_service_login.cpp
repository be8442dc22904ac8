// The login and the preview loader against the real local service, started on a free loopback port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "settled_file.hpp"
#include "client/account/machine_id.hpp"
#include "client/queue/queue_price.hpp"
#include "client/window/service_http.hpp"
#include "client_test_env.hpp"
#include "support/loopback_port.hpp"
#include "support/whole_lines.hpp"
#include "platform/process.hpp"

using namespace movra::client;
using movra_test::ClientEnvTest;
using movra_test::slurp;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {}  // namespace

class ServiceLoginTest : public ClientEnvTest {
 protected:
  pid_t pid = -1;
  fs::path data;
  std::vector<std::string> buttons, boxes;
  const std::string key = "svc-key-51d2-a7c3e";

  void SetUp() override {
    ClientEnvTest::SetUp();
    auto net = make_default_service_transport();
    if (!net) GTEST_SKIP() << "net layer not built in";
    set_service_transport(net);
    data = root / "service";
    movra::platform::SpawnOptions quiet;
    quiet.quiet = true;
    ASSERT_EQ(movra::platform::run_process(
                  {MOVRA_SERVICE_EXE, "--data", data.string(), "--add-key", key, "--tier", "pro"}, nullptr, quiet),
              0);
    int port = movra::test::free_loopback_port();
    pid = movra::platform::spawn_process(
        {MOVRA_SERVICE_EXE, "--listen", "127.0.0.1:" + std::to_string(port), "--data", data.string()}, quiet);
    for (int i = 0; i < 500 && !movra::test::loopback_port_accepting(port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(movra::test::loopback_port_accepting(port));
    set_service_origin("http://127.0.0.1:" + std::to_string(port));
    ClientUiHooks& h = client_ui_hooks();
    h.configure_key_button = [this](const std::string& t, const std::string& f, const std::optional<std::string>&) {
      buttons.push_back(t + "|" + f);
    };
    h.set_convert_all_enabled = [](bool) {};
    h.showerror = [this](const std::string& t, const std::string& m) { boxes.push_back(t + "|" + m); };
    h.showinfo = [](const std::string&, const std::string&) {};
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGTERM);
      movra::platform::wait_process(pid);
    }
    set_service_transport(nullptr);
    ClientEnvTest::TearDown();
  }
  void login_steps();
  std::vector<json> log_lines() {
    const fs::path log = data / "requests.jsonl";
    wait_until_file_settles(log);
    return movra::test::json_lines<json>(log);
  }
  static std::string header(const json& line, const std::string& name) {
    for (const auto& h : line.value("headers", json::array())) {
      if (h.is_array() && h.size() == 2 && h[0] == name) return h[1].get<std::string>();
      if (h.is_object() && h.value("name", "") == name) return h.value("value", "");
    }
    if (line.contains("headers") && line["headers"].is_object() && line["headers"].contains(name))
      return line["headers"][name].get<std::string>();
    return "";
  }
};

TEST_F(ServiceLoginTest, AcceptedRefusedAndBlank) {
  // On its own thread, so the thread's HTTP session (and its kept-alive connection) ends with it and the
  // service can stop at once.
  std::thread([this] { login_steps(); }).join();
}

void ServiceLoginTest::login_steps() {
  client_ui_hooks().ask_secret = [this](const std::string&, const std::string&) {
    return std::optional<std::string>("  " + key + " ");
  };
  set_license_key();  // stores the stripped key and logs in
  check_subscription();
  EXPECT_EQ(buttons, (std::vector<std::string>{"✅ PRO|#2cc985", "✅ PRO|#2cc985"}));
  set_user_api_key("not-a-key");
  check_subscription();
  EXPECT_EQ(buttons.back(), "⛔ DENIED|#c0392b");
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes.back().rfind("Access Denied|", 0), 0u);
  EXPECT_GT(boxes.back().size(), std::string("Access Denied|").size());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the log line follows the reply
  size_t before = log_lines().size();
  set_user_api_key("");
  check_subscription();
  EXPECT_EQ(buttons.back(), "🔑 ENTER KEY|#3a3a3a");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<json> lines = log_lines();
  EXPECT_EQ(lines.size(), before);  // a blank key makes no request
  ASSERT_GE(lines.size(), 3u);
  std::string hwid = header(lines[0], "x-hwid");
  EXPECT_TRUE(std::regex_match(hwid, std::regex("^[0-9a-f]{64}$"))) << lines[0].dump();
  EXPECT_EQ(header(lines[1], "x-hwid"), hwid);
  EXPECT_EQ(hwid, get_machine_id());
  // The key itself never reaches the service's log, nor any other file but its store.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path() == fs::path(paths->LICENSE_FILE)) continue;
    if (entry.path().extension() == ".sqlite3" || entry.path().string().find("sqlite3") != std::string::npos) continue;
    EXPECT_EQ(slurp(entry.path()).find(key), std::string::npos) << entry.path();
  }
}

TEST_F(ServiceLoginTest, LoaderAsksOncePerPreviewFamily) {
  std::vector<std::string> files;
  cv::Mat m(200, 400, CV_8UC3, cv::Scalar(255, 255, 255));
  cv::rectangle(m, cv::Rect(50, 50, 300, 100), cv::Scalar(0, 0, 0), cv::FILLED);
  for (const char* name : {"a.png", "a_copy.png", "b.png"}) {
    std::string p = (root / name).string();
    cv::imwrite(p, m);
    files.push_back(p);
  }
  store_file_state(files[1], get_file_state(files[0])->snapshot());  // a duplicate of a.png
  std::mutex timers_mutex;
  std::vector<std::function<void()>> timers;
  std::vector<std::string> labels;
  ClientUiHooks& h = client_ui_hooks();
  h.selected_files = [&] { return files; };
  h.after = [&](int, std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(timers_mutex);
    timers.push_back(std::move(fn));
    return true;
  };
  h.set_queue_price_text = [&](const std::string& t) { labels.push_back(t); };
  set_user_api_key(key);
  ensure_entire_queue_quote_ready();
  for (int i = 0; i < 1000 && queue_quote_loader_active(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(queue_quote_loader_active());
  for (const auto& f : files) EXPECT_TRUE(vec_data_has_vectors(get_file_state(f)->snapshot().vec_data)) << f;
  EXPECT_EQ(get_file_state(files[0])->snapshot().vec_data.get(), get_file_state(files[1])->snapshot().vec_data.get());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int previews = 0;
  for (const json& line : log_lines())
    if (line.dump().find("/api/preview") != std::string::npos) ++previews;
  EXPECT_EQ(previews, 2);
  std::vector<std::function<void()>> now;
  {
    std::lock_guard<std::mutex> lock(timers_mutex);
    now.swap(timers);
  }
  for (auto& t : now) t();
  {
    std::lock_guard<std::mutex> lock(timers_mutex);
    now.swap(timers);
  }
  for (auto& t : now) t();
  ASSERT_FALSE(labels.empty());
  EXPECT_EQ(labels.back().find("CALCULATING"), std::string::npos) << labels.back();
}
