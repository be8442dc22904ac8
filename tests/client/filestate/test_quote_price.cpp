#include <chrono>
#include <deque>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <thread>

#include "client/filestate/file_quote.hpp"
#include "client/account/machine_id.hpp"
#include "client/queue/queue_price.hpp"
#include "client/window/service_http.hpp"
#include "client_test_env.hpp"
#include "httplib_transport.hpp"

using namespace movra::client;
using movra_test::ClientEnvTest;
using json = nlohmann::json;

namespace {

VecDataPtr vec(json j) { return std::make_shared<const json>(std::move(j)); }
const json SQUARE = json::array({json::array({{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}})});

FileViewStatePtr quoted_row(const std::string& path, json vectors, double w, std::optional<double> h) {
  FileViewStatePtr st = get_file_state(path);
  st->update([&](FileViewFields& f) {
    f.vec_data = vec({{"vectors", vectors}, {"aspect_ratio", 2.0}});
    f.target_w = w;
    f.target_h = h;
  });
  return st;
}

}  // namespace

// ---- per-file quote ---------------------------------------------------------------------------------------------

class QuoteTest : public ClientEnvTest {};

TEST_F(QuoteTest, ClosedSquareAndFriends) {
  FileViewStatePtr st = quoted_row("/q/sq.png", SQUARE, 100, 50);
  st->update([](FileViewFields& f) { f.target_qty = 2; });
  QuotePtr q = quote_from_file_state(*st);
  ASSERT_TRUE(q);
  EXPECT_DOUBLE_EQ(q->length_mm, 600.0);
  EXPECT_EQ(q->time_min, 2);
  EXPECT_DOUBLE_EQ(q->price, 10.0);

  st->update([](FileViewFields& f) {
    f.vec_data = vec({{"vectors", json::array({json::array({{0, 0}, {1, 0}, {1, 1}, {0, 1}})})}});
    f.target_qty = 1;
  });
  EXPECT_DOUBLE_EQ(quote_from_file_state(*st)->length_mm, 250.0);
  st->update([](FileViewFields& f) { f.vec_data = vec({{"vectors", json::array({json::array({{0, 0}, {1, 1}})})}}); });
  EXPECT_NEAR(quote_from_file_state(*st)->length_mm, 111.8034, 1e-4);

  // 3600 mm at speed 6, buffer 15 %: 11.5 minutes, billed 12, price 60.
  st->update([](FileViewFields& f) {
    f.vec_data = vec({{"vectors", json::array({json::array({{0, 0}, {1, 0}})})}});
    f.target_w = 3600;
  });
  QuotePtr t = quote_from_file_state(*st);
  EXPECT_EQ(t->time_min, 12);
  EXPECT_DOUBLE_EQ(t->price, 60.0);
}

TEST_F(QuoteTest, InputReadingTable) {
  struct Case {
    std::string what;
    std::function<void(FileViewFields&)> set;
    std::optional<double> length;  // nullopt: no quote
    long long minutes = -1;
  } cases[] = {
      {"height derived from aspect", [](FileViewFields& f) { f.target_h.reset(); }, 300.0},
      {"width 0 counts as 200", [](FileViewFields& f) { f.target_w = 0; }, 500.0},
      {"width -1", [](FileViewFields& f) { f.target_w = -1; }, std::nullopt},
      {"height 0", [](FileViewFields& f) { f.target_h = 0.0; }, std::nullopt},
      {"speed 0 counts as 6", [](FileViewFields& f) { f.speed = 0; }, 300.0, 1},
      {"speed -1", [](FileViewFields& f) { f.speed = -1; }, std::nullopt},
      {"qty 0", [](FileViewFields& f) { f.target_qty = 0; }, 0.0, 0},
      {"qty -3", [](FileViewFields& f) { f.target_qty = -3; }, 0.0, 0},
      {"infinite width", [](FileViewFields& f) { f.target_w = INFINITY; }, std::nullopt},
      {"no vectors",
       [](FileViewFields& f) {
         f.vec_data = vec({{"vectors", json::array()}});
       },
       std::nullopt},
      {"no vec_data", [](FileViewFields& f) { f.vec_data.reset(); }, std::nullopt},
      {"single points",
       [](FileViewFields& f) {
         f.vec_data = vec({{"vectors", json::array({json::array({{0, 0}})})}});
       },
       0.0, 0},
      {"three coordinates",
       [](FileViewFields& f) {
         f.vec_data = vec({{"vectors", json::array({json::array({{0, 0, 0}, {1, 1, 1}})})}});
       },
       std::nullopt},
      {"text coordinate",
       [](FileViewFields& f) {
         f.vec_data = vec({{"vectors", json::array({json::array({{"0", 0}, {1, 1}})})}});
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    FileViewStatePtr st = quoted_row("/q/" + c.what, SQUARE, 100, 50);
    st->update(c.set);
    QuotePtr q = quote_from_file_state(*st);
    ASSERT_EQ(q != nullptr, c.length.has_value()) << c.what;
    if (q) {
      EXPECT_NEAR(q->length_mm, *c.length, 1e-9) << c.what;
      if (c.minutes >= 0) {
        EXPECT_EQ(q->time_min, c.minutes) << c.what;
      }
    }
  }
  // "aspect_ratio" unusable: 1.0, which matters only for a derived height.
  for (json bad : {json(nullptr), json(0), json(-2), json("inf")}) {
    FileViewStatePtr st = get_file_state("/q/aspect" + bad.dump());
    st->update([&](FileViewFields& f) {
      f.vec_data = vec({{"vectors", SQUARE}, {"aspect_ratio", bad}});
      f.target_w = 100;
    });
    EXPECT_DOUBLE_EQ(quote_from_file_state(*st)->length_mm, 400.0) << bad.dump();
  }
}

TEST_F(QuoteTest, CacheIdentity) {
  FileViewStatePtr st = quoted_row("/q/c.png", SQUARE, 100, 50);
  QuotePtr a = quote_from_file_state(*st);
  EXPECT_EQ(quote_from_file_state(*st).get(), a.get());
  st->update([](FileViewFields& f) { f.target_w = 100.0000000001; });  // beyond the ninth decimal
  EXPECT_EQ(quote_from_file_state(*st).get(), a.get());
  st->update([](FileViewFields& f) { f.rate = 6; });
  QuotePtr b = quote_from_file_state(*st);
  EXPECT_NE(b.get(), a.get());
  st->update([](FileViewFields& f) { f.vec_data = std::make_shared<const json>(*f.vec_data); });  // same content
  EXPECT_NE(quote_from_file_state(*st).get(), b.get());
  // A failed quote keeps the cache as it was.
  QuotePtr kept = st->snapshot()._queue_quote_cache_value;
  st->update([](FileViewFields& f) {
    f.vec_data = vec({{"vectors", json::array({json::array({{"x", 0}, {1, 1}})})}});
  });
  EXPECT_FALSE(quote_from_file_state(*st));
  EXPECT_EQ(st->snapshot()._queue_quote_cache_value.get(), kept.get());
}

// ---- whole-queue price and loader ----------------------------------------------------------------------------

TEST(QueuePriceText, Table) {
  EXPECT_EQ(entire_queue_price_text(0, 0, 0), "ENTIRE QUEUE PRICE: ₹0");
  EXPECT_EQ(entire_queue_price_text(99.99, 4, 4), "ENTIRE QUEUE PRICE: ₹99");
  EXPECT_EQ(entire_queue_price_text(512.7, 10, 7), "ENTIRE QUEUE PRICE: ₹512  •  3 CALCULATING");
}

class LoaderTest : public ClientEnvTest {
 protected:
  struct Timer {
    int delay;
    std::function<void()> fn;
  };
  std::mutex timers_mutex;
  std::deque<Timer> timers;
  std::vector<std::string> files;
  std::vector<std::string> labels;
  movra_test::TestServer service;
  std::mutex req_mutex;
  std::vector<std::string> reductions;
  std::vector<std::string> hwids;
  int fail_next = 0;
  int answer_status = 0;  // when set, every preview request gets this status

  void SetUp() override {
    ClientEnvTest::SetUp();
    ClientUiHooks& h = client_ui_hooks();
    h.after = [this](int delay, std::function<void()> fn) {
      std::lock_guard<std::mutex> lock(timers_mutex);
      timers.push_back({delay, std::move(fn)});
      return true;
    };
    h.selected_files = [this] { return files; };
    h.set_queue_price_text = [this](const std::string& t) { labels.push_back(t); };
    service.server.Post("/api/preview", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(req_mutex);
      reductions.push_back(req.get_file_value("reduction").content);
      hwids.push_back(req.get_header_value("x-hwid"));
      if (req.get_header_value("x-api-key") != "K" || !req.has_file("file") ||
          req.get_file_value("file").filename != "preview.jpg") {
        res.status = 400;
        return;
      }
      if (fail_next > 0) {
        --fail_next;
        res.status = 503;
        return;
      }
      if (answer_status) {
        res.status = answer_status;
        res.set_content(R"({"detail": "no"})", "application/json");
        return;
      }
      res.set_content(json{{"vectors", SQUARE}, {"aspect_ratio", 1.0}}.dump(), "application/json");
    });
    service.start();
    set_service_origin(service.origin());
    set_service_transport(std::make_shared<movra_test::HttplibTransport>());
    set_machine_guid_source_for_testing([] { return std::optional<std::string>("guid"); });
    set_user_api_key("K");
  }
  void TearDown() override {
    wait_idle();
    set_service_transport(nullptr);
    set_machine_guid_source_for_testing(nullptr);
    ClientEnvTest::TearDown();
  }
  void wait_idle() {
    for (int i = 0; i < 1000 && queue_quote_loader_active(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(queue_quote_loader_active());
  }
  // Runs the timers queued so far (not the ones they queue); returns how many ran.
  size_t run_timers() {
    std::deque<Timer> now;
    {
      std::lock_guard<std::mutex> lock(timers_mutex);
      now.swap(timers);
    }
    for (auto& t : now) t.fn();
    return now.size();
  }
  std::string image(const std::string& name) {
    cv::Mat m(120, 240, CV_8UC3, cv::Scalar(255, 255, 255));
    cv::rectangle(m, cv::Rect(20, 20, 200, 80), cv::Scalar(0, 0, 0), cv::FILLED);
    std::string p = (root / name).string();
    cv::imwrite(p, m);
    return p;
  }
};

TEST_F(LoaderTest, EmptyQueueShowsZero) {
  ensure_entire_queue_quote_ready();
  run_timers();
  EXPECT_EQ(labels.back(), "ENTIRE QUEUE PRICE: ₹0");
  EXPECT_TRUE(reductions.empty());
}

TEST_F(LoaderTest, OneRequestPerPreviewFamily) {
  std::string src = image("a.png");
  files.push_back(src);
  FileViewFields base = get_file_state(src)->snapshot();
  for (int i = 0; i < 9; ++i) {
    std::string dup = (root / ("dup" + std::to_string(i) + ".png")).string();
    store_file_state(dup, base);  // duplicates keep the family of their source
    files.push_back(dup);
  }
  std::string other = image("b.png");
  files.push_back(other);
  get_file_state(other)->update([&](FileViewFields& f) {
    f._queue_preview_family = src;  // same family, another reduction
    f.reduction = 40;
  });

  ensure_entire_queue_quote_ready();
  EXPECT_TRUE(queue_quote_loader_active());
  wait_idle();
  EXPECT_EQ(reductions, (std::vector<std::string>{"0", "40"}));
  EXPECT_EQ(hwids[0], hwids[1]);
  EXPECT_EQ(hwids[0], get_machine_id());
  VecDataPtr shared = get_file_state(src)->snapshot().vec_data;
  ASSERT_TRUE(shared);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(get_file_state(files[static_cast<size_t>(i)])->snapshot().vec_data.get(), shared.get());
  EXPECT_NE(get_file_state(other)->snapshot().vec_data.get(), shared.get());
  // The reply's 1.0 does not match the raster's 2:1 frame, so the repair keeps it.
  EXPECT_EQ((*shared)["aspect_ratio"], 1.0);
  // The loader synchronised the locked sizes to the new aspect.
  EXPECT_DOUBLE_EQ(*get_file_state(src)->snapshot().target_h, 200.0);

  // 11 handled rows: one refresh after the 8th and one at the end, folded into one label update.
  size_t ran = run_timers();
  EXPECT_GE(ran, 3u);  // two refresh requests and the next start
  run_timers();
  ASSERT_FALSE(labels.empty());
  // Each row: 200 x 200 mm square, 800 mm at speed 6 with 15 % buffer = 2.56 min, billed 3, at 5 = 15.
  EXPECT_EQ(labels.back(), "ENTIRE QUEUE PRICE: ₹" + std::to_string(11 * 15));
}

TEST_F(LoaderTest, FailedFetchLetsTheNextDuplicateTry) {
  std::string src = image("a.png");
  files = {src};
  FileViewFields base = get_file_state(src)->snapshot();
  std::string dup = image("dup.png");  // the queue's copy of the file
  store_file_state(dup, base);
  files.push_back(dup);
  fail_next = 1;
  ensure_entire_queue_quote_ready();
  wait_idle();
  EXPECT_EQ(reductions.size(), 2u);
  EXPECT_FALSE(get_file_state(src)->snapshot().vec_data);
  EXPECT_TRUE(get_file_state(dup)->snapshot().vec_data);
}

TEST_F(LoaderTest, DefiniteRefusalsWaitForNewInputsAndFailuresBackOff) {
  // Runs loader passes back to back for a while, as the 120 ms chain would, and counts the requests.
  auto passes_for = [&](std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      ensure_entire_queue_quote_ready();
      wait_idle();
      run_timers();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::lock_guard<std::mutex> lock(req_mutex);
    return reductions.size();
  };
  const std::string a = image("a.png");
  files = {a};
  answer_status = 422;
  EXPECT_EQ(passes_for(std::chrono::milliseconds(600)), 1u);
  get_file_state(a)->update([](FileViewFields& f) { f.reduction = 30; });  // new inputs: asked once more
  EXPECT_EQ(passes_for(std::chrono::milliseconds(400)), 2u);
  set_user_api_key("K2");  // another key is asked too (and refused by the stub's key check: 400)
  EXPECT_EQ(passes_for(std::chrono::milliseconds(400)), 3u);
  set_user_api_key("K");

  // A failing service: doubling waits from 120 ms, so a couple of seconds see only a few requests.
  const std::string b = image("b.png");
  files = {b};
  {
    std::lock_guard<std::mutex> lock(req_mutex);
    reductions.clear();
  }
  answer_status = 503;
  const size_t in_two_seconds = passes_for(std::chrono::milliseconds(2000));
  EXPECT_GE(in_two_seconds, 3u);
  EXPECT_LE(in_two_seconds, 6u);
  // 429 counts as a failure to retry, not a refusal.
  answer_status = 429;
  const std::string c = image("c.png");
  files = {c};
  {
    std::lock_guard<std::mutex> lock(req_mutex);
    reductions.clear();
  }
  EXPECT_GE(passes_for(std::chrono::milliseconds(600)), 2u);
  // Once the service answers, the row is priced and no longer asked for.
  answer_status = 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  passes_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(get_file_state(c)->snapshot().vec_data);
}

TEST_F(LoaderTest, PausedAndKeylessLoadersRequestNothing) {
  files = {image("a.png"), image("b.png")};
  cancel_entire_queue_quote_loader(true);
  ensure_entire_queue_quote_ready();
  EXPECT_FALSE(queue_quote_loader_active());
  EXPECT_TRUE(queue_quote_loader_paused());
  resume_entire_queue_quote_loader(150);
  EXPECT_FALSE(queue_quote_loader_paused());
  {
    std::lock_guard<std::mutex> lock(timers_mutex);
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers.front().delay, 150);
  }
  set_user_api_key(std::nullopt);
  run_timers();  // the scheduled start: no key, so only a price refresh
  run_timers();
  EXPECT_FALSE(queue_quote_loader_active());
  EXPECT_TRUE(reductions.empty());
  EXPECT_EQ(labels.back(), "ENTIRE QUEUE PRICE: ₹0  •  2 CALCULATING");
}

TEST_F(LoaderTest, CoalescedRefresh) {
  files = {"/x.png"};
  schedule_entire_queue_price_update(20);
  schedule_entire_queue_price_update(-5);
  schedule_entire_queue_price_update();
  {
    std::lock_guard<std::mutex> lock(timers_mutex);
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers.front().delay, 20);
  }
  run_timers();
  EXPECT_EQ(labels, (std::vector<std::string>{"ENTIRE QUEUE PRICE: ₹0  •  1 CALCULATING"}));
  schedule_entire_queue_price_update(-5);
  {
    std::lock_guard<std::mutex> lock(timers_mutex);
    EXPECT_EQ(timers.front().delay, 0);
  }
  run_timers();  // the refresh runs: until it does, no later test could schedule one
}

// A long queue's scheduled refresh is summed away from the step that asked for it and still shows one label with
// every row counted; a refresh asked for meanwhile runs after it, on the queue as it is then.
TEST_F(LoaderTest, ALongQueueIsPricedAcrossStepsWithOneLabel) {
  for (int i = 0; i < 5000; ++i) files.push_back("/q/r" + std::to_string(i) + (i % 10 ? ".png" : ".svg"));
  schedule_entire_queue_price_update(0);
  ASSERT_EQ(run_timers(), 1u);
  EXPECT_TRUE(labels.empty());  // the sum is shown by a later step
  schedule_entire_queue_price_update(0);
  files.resize(4000);
  // The steps the sums hand back, until both labels are in.
  size_t steps = 0;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       labels.size() < 2 && std::chrono::steady_clock::now() < end;) {
    const size_t ran = run_timers();
    steps += ran;
    if (ran == 0) std::this_thread::yield();
  }
  while (run_timers() > 0) ++steps;
  EXPECT_GE(steps, 3u);
  // Rows without vectors are still calculating, except the SVGs, which have no price without them.
  EXPECT_EQ(labels, (std::vector<std::string>{"ENTIRE QUEUE PRICE: ₹0  •  4500 CALCULATING",
                                              "ENTIRE QUEUE PRICE: ₹0  •  3600 CALCULATING"}));
}

TEST_F(LoaderTest, RowsLeavingTheQueueAreSkipped) {
  std::string a = image("a.png");
  std::string b = image("b.png");
  files = {a, b};
  client_ui_hooks().queue_contains = [&](const std::vector<std::string>& paths) {  // b removed meanwhile
    std::vector<bool> out;
    for (const auto& p : paths) out.push_back(p == a);
    return out;
  };
  ensure_entire_queue_quote_ready();
  wait_idle();
  EXPECT_EQ(reductions.size(), 1u);
  EXPECT_FALSE(get_file_state(b)->snapshot().vec_data);
}
