// Bad input gets a 4xx with a JSON detail, and the service goes on answering.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "service_fixture.hpp"
#include "support/wait.hpp"

namespace movra::service::testing {
namespace {

using nlohmann::json;

// Each cap is low enough for a small input to pass it alone: a 1200 by 1000 image has 1,200,000
// pixels, over the pixel cap, while both its sides stay under 4000.
ServiceConfig small_limits() {
  ServiceConfig c;
  c.max_upload_bytes = 1u << 20;
  c.max_image_pixels = 1'000'000;
  c.max_image_side = 4000;
  return c;
}

// A real PNG whose header is rewritten to claim an enormous size (the CRC no longer matters: the
// service must refuse it from the header, before any decoding).
std::string png_claiming(uint32_t w, uint32_t h) {
  // The source image is only 8 by 8, so a size refusal can come only from the claimed dimensions,
  // not from the data that follows.
  std::string png = encode(cv::Mat(8, 8, CV_8UC1, cv::Scalar(0)), ".png");
  // A PNG starts with an 8-byte signature, then the IHDR chunk's 4-byte length and 4-byte type, so
  // the width begins at offset 16 and the height at 20. Both are big-endian: 60000 is 0xEA60 and
  // is written as 00 00 EA 60.
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<char>((w >> (24 - 8 * i)) & 0xFF);
    png[20 + i] = static_cast<char>((h >> (24 - 8 * i)) & 0xFF);
  }
  return png;
}

// One request and the status it must get. The client is passed in rather than held, so the loop
// below can give each case its own connection.
struct BadCase {
  const char* what;
  std::function<httplib::Result(httplib::Client&)> send;
  int status;
};

TEST(ServiceHardening, EachBadInputIsRefusedAndTheServiceGoesOn) {
  RunningService svc(small_limits());
  const std::string good_png = encode(rectangle_with_hole(), ".png");
  // The first half keeps the PNG signature, so this is still taken for an image and expects 422,
  // where plain text expects 415.
  const std::string truncated = good_png.substr(0, good_png.size() / 2);
  const std::string big_white_png = encode(cv::Mat(1000, 1200, CV_8UC1, cv::Scalar(255)), ".png");
  auto post_file = [](const std::string& path, const std::string& bytes,
                      std::vector<std::pair<std::string, std::string>> f = {{"reduction", "0"}}) {
    // The captures are by value because the returned function runs later, in the loop over the
    // cases, when the arguments bound to these reference parameters are gone.
    return
        [=](httplib::Client& c) { return c.Post(path.c_str(), key_headers(), convert_form(bytes, "upload.bin", f)); };
  };
  const BadCase cases[] = {
      {"malformed multipart",
       [](httplib::Client& c) {
         // The opening delimiter is there but the closing "--XYZ--" never comes.
         return c.Post("/api/convert", key_headers(),
                       "--XYZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n\r\nabc",
                       "multipart/form-data; boundary=XYZ");
       },
       400},
      {"multipart without boundary",
       [](httplib::Client& c) { return c.Post("/api/convert", key_headers(), "hello", "multipart/form-data"); }, 400},
      {"not multipart at all",
       [](httplib::Client& c) { return c.Post("/api/preview", key_headers(), "{\"a\":1}", "application/json"); }, 415},
      {"no file part",
       [](httplib::Client& c) {
         // Well-formed multipart with a form field, so the only thing wrong is the absent file.
         return c.Post("/api/convert", key_headers(), httplib::MultipartFormDataItems{{"reduction", "0", "", ""}});
       },
       400},
      {"empty file", post_file("/api/convert", ""), 422},
      {"text instead of an image", post_file("/api/convert", "just some text, not an image at all"), 415},
      {"truncated PNG", post_file("/api/convert", truncated), 422},
      {"truncated JPEG header", post_file("/api/preview", std::string("\xFF\xD8\xFF\xE0\x00\x10JF", 8)), 422},
      {"BMP with a broken header", post_file("/api/convert", "BM\x10\x00"), 422},
      {"one-pixel image with nothing to cut",
       post_file("/api/convert", encode(cv::Mat(1, 1, CV_8UC1, cv::Scalar(0)), ".png")), 422},
      {"decompression bomb header", post_file("/api/convert", png_claiming(60000, 60000)), 413},
      {"too many pixels", post_file("/api/preview", big_white_png), 413},
      {"body over the upload cap", post_file("/api/convert", std::string(2u << 20, 'x')), 413},
      {"reduction that is no number", post_file("/api/convert", good_png, {{"reduction", "lots"}}), 422},
      {"reduction out of range", post_file("/api/convert", good_png, {{"reduction", "96"}}), 422},
      {"negative width", post_file("/api/convert", good_png, {{"reduction", "0"}, {"target_w_mm", "-5"}}), 422},
      {"width that is not finite", post_file("/api/convert", good_png, {{"reduction", "0"}, {"target_w_mm", "inf"}}),
       422},
      {"unknown path", [](httplib::Client& c) { return c.Get("/api/unknown", key_headers()); }, 404},
      {"unknown path outside the API",
       [](httplib::Client& c) { return c.Post("/convert", key_headers(), "", "text/plain"); }, 404},
      {"wrong method", [](httplib::Client& c) { return c.Get("/api/convert", key_headers()); }, 404},
  };
  for (const auto& c : cases) {
    auto cli = svc.client();
    auto res = c.send(*cli);
    // A refusal has to arrive as an HTTP reply; a dropped connection fails here, and the message
    // gives the client's error.
    ASSERT_TRUE(res) << c.what << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
    json body;
    ASSERT_NO_THROW(body = json::parse(res->body)) << c.what << ": " << res->body;
    EXPECT_TRUE(body["detail"].is_string()) << c.what;

    // A second client, so the login does not depend on what the refusal did to the first
    // connection.
    auto fresh = svc.client();
    auto login = fresh->Get("/api/login", key_headers());
    ASSERT_TRUE(login) << "after " << c.what;
    EXPECT_EQ(login->status, 200) << "after " << c.what;
  }
  // No refusal spent a token.
  EXPECT_EQ(svc.store().find_key(KEY)->tokens, 100);
}

TEST(ServiceHardening, LoginsAreAnsweredWhileConversionsRun) {
  ServiceConfig config;
  config.trace_slots = 2;
  RunningService svc(config);
  // Blurred noise at this size gives the tracer a great many contours, which keeps a conversion
  // running long enough for the logins below to overtake it.
  cv::Mat scan(3000, 3000, CV_8UC1);
  cv::randu(scan, 0, 255);
  cv::GaussianBlur(scan, scan, {0, 0}, 6);
  const std::string png = encode(scan, ".png");
  std::atomic<int> converted{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i)
    workers.emplace_back([&] {
      // Each thread has its own client, so the four conversions reach the service side by side.
      auto cli = svc.client();
      auto res = cli->Post("/api/convert", key_headers(), convert_form(png, "scan.png", {{"reduction", "0"}}));
      if (res && res->status == 200) ++converted;
    });
  // Both trace slots run and two conversions wait for one.
  http::WorkPool& pool = svc.server->cpu_pool();
  // On timeout the loop just ends and the two checks after it report the counts. They are EXPECT,
  // not ASSERT, because returning early would destroy joinable threads and terminate the program.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(pool.running() == 2 && pool.waiting() == 2) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(pool.running(), 2);
  EXPECT_EQ(pool.waiting(), 2u);
  // Ten logins all come back before the first conversion does: they never wait for a trace slot.
  auto cli = svc.client();
  int logins = 0;
  for (int i = 0; i < 10; ++i) {
    auto login = cli->Get("/api/login", key_headers());
    logins += login && login->status == 200;
  }
  // Read before the joins: zero here means that no client had its conversion back when the tenth
  // login was answered.
  EXPECT_EQ(converted.load(), 0);
  EXPECT_EQ(logins, 10);
  for (auto& w : workers) w.join();
  // The two conversions that had to wait are served in the end, not refused.
  EXPECT_EQ(converted.load(), 4);
}

TEST(ServiceHardening, TheTracePoolIsTheCpuBudgetUnlessItsSizeIsSet) {
  cv::Mat scan(3000, 3000, CV_8UC1);
  cv::randu(scan, 0, 255);
  cv::GaussianBlur(scan, scan, {0, 0}, 6);
  const std::string png = encode(scan, ".png");
  struct Case {
    int cpu_budget, trace_threads, running;
  };
  // Zero leaves the pool size unset, so a budget of 3 runs 3 traces; a set size of 2 wins over a
  // budget of 5.
  for (const Case c : {Case{3, 0, 3}, Case{5, 2, 2}}) {
    ServiceConfig config;
    config.cpu_budget = c.cpu_budget;
    config.trace_slots = c.trace_threads;
    RunningService svc(config);
    std::vector<std::thread> clients;
    // One client more than the pool can run, so a full pool shows as exactly one waiting: 4
    // clients for 3 slots, 3 clients for 2.
    for (int i = 0; i < c.running + 1; ++i)
      clients.emplace_back([&] {
        auto cli = svc.client();
        cli->Post("/api/convert", key_headers(), convert_form(png, "scan.png", {{"reduction", "0"}}));
      });
    http::WorkPool& pool = svc.server->cpu_pool();
    EXPECT_TRUE(movra::test::wait_for([&] { return pool.running() == c.running && pool.waiting() == 1; }, 60'000))
        << "budget " << c.cpu_budget << ": " << pool.running() << " running, " << pool.waiting() << " waiting";
    // The threads use this round's service and case by reference, so they must end before the
    // round does.
    for (auto& t : clients) t.join();
  }
}

}  // namespace
}  // namespace movra::service::testing
