// The HTTP layer's limits, bounded work and hostile input, over loopback against the real service.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "common/png_chunks.hpp"
#include "platform/process.hpp"
#include "raw_connection.hpp"
#include "service/image_input.hpp"
#include "service_fixture.hpp"
#include "support/wait.hpp"

namespace movra::service::testing {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// CPU seconds this process has used, all its threads (the service runs in it) together.
double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds another process has used, from /proc; 0 once it is gone.
double cpu_seconds_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0.0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

TEST(ServiceLimits, SlowAndIdleConnectionsLeaveALoginAnswered) {
  // Deadlines longer than the test: the slow and idle connections stay for all of it.
  ServiceConfig config;
  config.idle_timeout = std::chrono::minutes(1);
  config.header_deadline = std::chrono::minutes(1);
  RunningService svc(config);
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<RawConnection>(svc.port));
  std::atomic<bool> done{false};
  std::vector<std::thread> slow;
  for (int i = 0; i < 32; ++i)
    slow.emplace_back([&] {
      RawConnection c(svc.port);
      const std::string text = login_request(KEY);
      for (size_t k = 0; k < text.size() && !done; ++k) {
        if (!c.send(text.substr(k, 1))) break;
        for (int w = 0; w < 10 && !done; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // A bound a loaded machine keeps, far below the connections' own minute.
  EXPECT_EQ(logins_answered_within(svc, 5, 10.0), 5);
  done = true;
  for (auto& t : slow) t.join();
}

TEST(ServiceLimits, IdleKeepAliveConnectionsAreClosedAndNotLogged) {
  ServiceConfig config;
  config.idle_timeout = std::chrono::milliseconds(300);
  RunningService svc(config);
  RawConnection never_speaks(svc.port);
  RawConnection c(svc.port);
  ASSERT_TRUE(c.send(login_request(KEY)));
  const auto start = Clock::now();
  const std::string reply = c.read_all();  // the reply, then the close once the connection idles
  EXPECT_EQ(count_of(reply, "HTTP/1.1 200"), 1u) << reply;
  EXPECT_LT(seconds_since(start), 5.0);
  EXPECT_EQ(never_speaks.read_all(), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(read_log(svc.server->request_log_path()).size(), 1u);
}

TEST(ServiceLimits, PastTheConnectionCapTheOldestIdleConnectionMakesRoom) {
  ServiceConfig config;
  config.max_connections = 8;
  RunningService svc(config);
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<RawConnection>(svc.port));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto res = svc.client()->Get("/api/login", key_headers());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const auto start = Clock::now();
  EXPECT_EQ(idle.front()->read_all(), "");  // closed by the service, long before its idle timeout
  EXPECT_LT(seconds_since(start), 2.0);
}

TEST(ServiceLimits, ABodyAfterExpectContinueIsAskedForOnlyWhenTheHeadersPass) {
  RunningService svc;
  const std::string png = encode(rectangle_with_hole(), ".png");
  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n\r\n" + png + "\r\n--B--\r\n";
  for (const std::string& key : {std::string(KEY), std::string("wrong-key")}) {
    RawConnection c(svc.port);
    ASSERT_TRUE(c.send("POST /api/convert HTTP/1.1\r\nHost: x\r\nConnection: close\r\nx-api-key: " + key +
                       "\r\nExpect: 100-continue\r\nContent-Type: multipart/form-data; boundary=B\r\n"
                       "Content-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n"));
    char buf[64] = {};
    const ssize_t n = ::recv(c.fd(), buf, sizeof buf - 1, 0);
    ASSERT_GT(n, 0) << key;
    const std::string first(buf, static_cast<size_t>(n));
    if (key == KEY) {
      EXPECT_EQ(first.rfind("HTTP/1.1 100", 0), 0u) << first;
      ASSERT_TRUE(c.send(body));
      const std::string reply = c.read_all();
      EXPECT_NE(reply.find("HTTP/1.1 200"), std::string::npos) << reply.substr(0, 200);
    } else {
      EXPECT_EQ(first.rfind("HTTP/1.1 403", 0), 0u) << first;
    }
  }
}

TEST(ServiceLimits, AGigabyteRequestLineIsRefusedWithoutGrowingTheService) {
  RunningService svc;
  const long before = rss_kb();
  RawConnection c(svc.port);
  const std::string chunk(1 << 20, 'a');
  bool sent_all = c.send("GET /");
  for (int i = 0; i < 1024 && sent_all; ++i) sent_all = c.send(chunk);
  const std::string reply = c.read_all();
  EXPECT_FALSE(sent_all) << "the service read a whole gigabyte of request line";
  if (!reply.empty()) {
    EXPECT_EQ(reply.rfind("HTTP/1.1 431", 0), 0u) << reply.substr(0, 200);
  }
  EXPECT_LT(rss_kb() - before, 16 * 1024);
  auto login = svc.client()->Get("/api/login", key_headers());
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200);
}

TEST(ServiceLimits, HeaderLimitsAreRefusedWithTheirStatus) {
  RunningService svc;
  struct Case {
    const char* what;
    std::string request;
    const char* status;
  };
  std::string many = "GET /api/login HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 150; ++i) many += "x-h" + std::to_string(i) + ": v\r\n";
  const Case cases[] = {
      {"header block too large", "GET /api/login HTTP/1.1\r\nx-big: " + std::string(20000, 'b') + "\r\n\r\n", "431"},
      {"too many headers", many + "\r\n", "431"},
      {"target too long", "GET /api/" + std::string(9000, 'p') + " HTTP/1.1\r\nHost: x\r\n\r\n", "414"},
      {"NUL in a header value", std::string("GET /api/login HTTP/1.1\r\nx-api-key: ab\0cd\r\n\r\n", 42), "400"},
      {"not HTTP", "HELLO\r\n\r\n", "400"},
  };
  for (const auto& c : cases) {
    RawConnection conn(svc.port);
    ASSERT_TRUE(conn.send(c.request)) << c.what;
    const std::string reply = conn.read_all();
    EXPECT_EQ(reply.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.what << ": " << reply.substr(0, 100);
    EXPECT_NE(reply.find("\"detail\""), std::string::npos) << c.what;
  }
}

TEST(ServiceLimits, ARefusedPostWhoseBodyHoldsASecondRequestAnswersOnce) {
  RunningService svc;
  const std::string inner = login_request(KEY);
  for (const char* path : {"/api/convert", "/api/nowhere"}) {
    RawConnection c(svc.port);
    ASSERT_TRUE(c.send(std::string("POST ") + path +
                       " HTTP/1.1\r\nHost: x\r\nx-api-key: wrong-key\r\nContent-Type: multipart/form-data; "
                       "boundary=B\r\nContent-Length: " +
                       std::to_string(inner.size()) + "\r\n\r\n" + inner));
    const std::string reply = c.read_all();
    EXPECT_EQ(count_of(reply, "HTTP/1.1 "), 1u) << path << ": " << reply;
    EXPECT_EQ(reply.find("tier"), std::string::npos) << path;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto log = read_log(svc.server->request_log_path());
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["status"], 403);
  EXPECT_EQ(log[1]["status"], 404);
}

TEST(ServiceLimits, HeaderValuesAreTakenAsSent) {
  RunningService svc;
  KeyUpdate u;
  u.tier = "percent";
  svc.store().upsert_key("ab%41cd", u);
  struct Case {
    std::string key;
    int status;
  };
  const Case cases[] = {
      {std::string(KEY) + "%00junk", 403},
      {"ab%41cd", 200},
      {"abAcd", 403},
  };
  for (const auto& c : cases) {
    auto res = svc.client()->Get("/api/login", key_headers(c.key));
    ASSERT_TRUE(res) << c.key;
    EXPECT_EQ(res->status, c.status) << c.key << ": " << res->body;
  }
}

TEST(ServiceLimits, BodiesBeyondTheInFlightBudgetGet503WithRetryAfter) {
  ServiceConfig config;
  config.max_upload_bytes = 1u << 20;
  config.max_bodies_in_flight = 1u << 20;
  RunningService svc(config);
  // A first upload declares the whole budget and sends its body slowly.
  RawConnection holder(svc.port);
  ASSERT_TRUE(holder.send(std::string("POST /api/convert HTTP/1.1\r\nHost: x\r\nx-api-key: ") + KEY +
                          "\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: 1048000\r\n\r\n--B"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string png = encode(rectangle_with_hole(), ".png");
  auto res = svc.client()->Post("/api/convert", key_headers(), convert_form(png, "a.png", {}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503) << res->body;
  EXPECT_FALSE(res->get_header_value("Retry-After").empty());
  EXPECT_TRUE(json::parse(res->body)["detail"].is_string());
  holder.close();
  // Once the holder is gone its share comes back: its close is seen when the service reads the socket again.
  int status = 0;
  EXPECT_TRUE(movra::test::wait_for(
      [&] {
        auto again = svc.client()->Post("/api/convert", key_headers(), convert_form(png, "a.png", {}));
        status = again ? again->status : 0;
        return status == 200;
      },
      2500));
  EXPECT_EQ(status, 200);
}

TEST(ServiceLimits, UploadsRefusedForTheInFlightBudgetAreAnsweredAfterTheirWholeBodies) {
  ServiceConfig config;
  config.max_upload_bytes = 4u << 20;
  config.max_bodies_in_flight = 4u << 20;
  RunningService svc(config);
  // A first upload declares the whole budget and sends nothing more: every other one is refused. A probe read
  // before the holder takes its share first, and the holder is the one refused: then another holder is sent.
  const std::string hold = std::string("POST /api/convert HTTP/1.1\r\nHost: x\r\nx-api-key: ") + KEY +
                           "\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: 4194304\r\n\r\n--B";
  std::unique_ptr<RawConnection> holder;
  ASSERT_TRUE(movra::test::wait_for(
      [&] {
        if (!holder) {
          holder = std::make_unique<RawConnection>(svc.port);
          if (!holder->send(hold)) holder.reset();
          return false;
        }
        auto probe = svc.client()->Post("/api/convert", key_headers(), convert_form("x", "a.png", {}));
        if (probe && probe->status == 503) return true;
        if (probe) holder.reset();  // the budget was free: this holder holds nothing
        return false;
      },
      10'000));
  // Large uploads from clients that send their whole body before they read (as most do), at the pace of a
  // loaded machine: each body takes about three seconds to go.
  constexpr int CLIENTS = 8;
  constexpr size_t BODY = 3u << 20, PART = 48u << 10;
  std::vector<std::string> replies(CLIENTS);
  std::vector<int> sent(CLIENTS, 0);  // not vector<bool>: each client writes its own element
  std::vector<std::thread> clients;
  for (int i = 0; i < CLIENTS; ++i)
    clients.emplace_back([&, i] {
      RawConnection c(svc.port);
      const std::string head = std::string("POST /api/convert HTTP/1.1\r\nHost: x\r\nx-api-key: ") + KEY +
                               "\r\nConnection: close\r\nContent-Type: multipart/form-data; boundary=B\r\n"
                               "Content-Length: " +
                               std::to_string(BODY) + "\r\n\r\n";
      bool ok = c.send(head);
      const std::string part(PART, 'x');
      for (size_t done = 0; ok && done < BODY; done += PART) {
        ok = c.send(std::string_view(part).substr(0, std::min(PART, BODY - done)));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      sent[i] = ok ? 1 : 0;
      replies[i] = c.read_all();
    });
  for (auto& t : clients) t.join();
  for (int i = 0; i < CLIENTS; ++i) {
    SCOPED_TRACE(i);
    // The whole body went out (no reset under it), and the answer is there to read.
    EXPECT_EQ(sent[i], 1);
    EXPECT_EQ(replies[i].rfind("HTTP/1.1 503", 0), 0u) << replies[i].substr(0, 200);
    EXPECT_NE(replies[i].find("\r\nRetry-After: "), std::string::npos);
  }
}

cv::Mat noisy_scan(int side, double blur) {
  cv::Mat scan(side, side, CV_8UC1);
  cv::randu(scan, 0, 255);
  cv::GaussianBlur(scan, scan, {0, 0}, blur);
  return scan;
}

// True once `done` holds, looked at every few milliseconds for up to a minute.
bool eventually(const std::function<bool()>& done) {
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (!done() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

TEST(ServiceLimits, TracesRunningTogetherStayWithinTheInFlightCap) {
  ServiceConfig config;
  config.max_decode_in_flight_bytes = 64u << 20;
  RunningService svc(config);
  KeyUpdate u;
  u.tokens = 100;
  svc.store().upsert_key(KEY, u);
  // Blurred noise: a mask with a long boundary, whose paths potrace keeps until it is done (about 40 MB
  // each, one at a time within the cap), while the raster itself is 2 MB.
  const std::string png = encode(noisy_scan(1400, 3), ".png");
  reset_peak();
  const long before = peak_kb();
  constexpr int CLIENTS = 4;
  std::vector<int> statuses(CLIENTS, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < CLIENTS; ++i)
    clients.emplace_back([&, i] {
      auto cli = svc.client();
      cli->set_read_timeout(300, 0);
      auto res = cli->Post("/api/convert", key_headers(), convert_form(png, "noise.png", {}));
      statuses[i] = res ? res->status : 0;
    });
  for (auto& t : clients) t.join();
  const long grew_kb = peak_kb() - before;
  int traced = 0;
  for (int s : statuses) {
    EXPECT_TRUE(s == 200 || s == 503) << s;
    traced += s == 200;
  }
  EXPECT_GE(traced, 1);
  EXPECT_LT(static_cast<uint64_t>(grew_kb) * 1024, config.max_decode_in_flight_bytes + (16u << 20)) << grew_kb;
  EXPECT_EQ(MemoryHold::in_flight(), 0u);
}

TEST(ServiceLimits, AConversionWhoseClientLeftBeforeItsTraceIsNeitherTracedNorCharged) {
  ServiceConfig config;
  config.trace_slots = 1;
  RunningService svc(config);
  KeyUpdate u;
  u.tokens = 100;
  u.daily_limit = 0;
  svc.store().upsert_key(KEY, u);
  http::WorkPool& pool = svc.server->cpu_pool();
  const std::string busy_png = encode(noisy_scan(3000, 2), ".png");
  const std::string small_png = encode(rectangle_with_hole(), ".png");
  std::thread first([&] {
    auto cli = svc.client();
    cli->set_read_timeout(600, 0);  // the 9-megapixel trace, on a loaded machine under the race check
    auto res = cli->Post("/api/convert", key_headers(), convert_form(busy_png, "busy.png", {}));
    EXPECT_TRUE(res && res->status == 200);
  });
  // The scan holds the one trace slot.
  ASSERT_TRUE(eventually([&] { return pool.running() == 1; }));
  // Five clients queue behind it and hang up (a reset: a half-close is a client still waiting).
  for (int i = 0; i < 5; ++i) {
    httplib::MultipartFormDataItems items{{"file", small_png, "small.png", "image/png"}};
    const std::string boundary = "XBOUNDARYX";
    std::string body;
    for (const auto& item : items)
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + item.name + "\"; filename=\"" +
              item.filename + "\"\r\nContent-Type: image/png\r\n\r\n" + item.content + "\r\n";
    body += "--" + boundary + "--\r\n";
    RawConnection c(svc.port);
    ASSERT_TRUE(c.send(std::string("POST /api/convert HTTP/1.1\r\nHost: x\r\nx-api-key: ") + KEY +
                       "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    const size_t queued = static_cast<size_t>(i) + 1;
    ASSERT_TRUE(eventually([&] { return pool.waiting() == queued; })) << pool.waiting();
    c.reset();
  }
  first.join();
  // Only the delivered drawing was paid for: three tokens for the 9-megapixel scan, none for the others.
  ASSERT_TRUE(eventually([&] { return pool.waiting() == 0 && pool.running() == 0; }));
  ASSERT_TRUE(eventually([&] { return !read_log(svc.server->request_log_path()).empty(); }));
  EXPECT_EQ(svc.store().find_key(KEY)->tokens, 97);
  EXPECT_EQ(read_log(svc.server->request_log_path()).size(), 1u);
}

std::string many_circles(int count, double r) {
  std::string svg = "<svg>";
  for (int i = 0; i < count; ++i) {
    const std::string x = std::to_string(static_cast<long long>(3 * r * i));
    const std::string rr = std::to_string(static_cast<long long>(r));
    svg += "<circle cx=\"" + x + "\" cy=\"0\" r=\"" + rr + "\"/>";
  }
  return svg + "</svg>";
}

TEST(ServiceLimits, HostileSvgsAnswerWithinFiveSecondsOfCpuAndNever500) {
  RunningService svc;
  struct Case {
    const char* what;
    std::string svg;
  };
  const Case cases[] = {
      {"one huge circle as two arcs", R"(<svg><path d="M0 0A1e9 1e9 0 0 0 2e9 0A1e9 1e9 0 0 0 0 0"/></svg>)"},
      {"a coordinate near 2e12 px", R"(<svg><path d="M0 0H2e12V10H0Z"/></svg>)"},
      {"a coordinate past Clipper's range", R"(<svg><path d="M0 0H1.8e13V10H0Z"/></svg>)"},
      {"forty large circles, each just under the outline budget", many_circles(40, 4e7)},
  };
  for (const auto& c : cases) {
    auto cli = svc.client();
    // Bounded in the work done, which a loaded machine does not stretch as it does the wall time.
    const double cpu_before = process_cpu_seconds();
    auto res = cli->Post("/api/convert", key_headers(), convert_form(c.svg, "hostile.svg", {}));
    EXPECT_LT(process_cpu_seconds() - cpu_before, 5.0) << c.what;
    ASSERT_TRUE(res) << c.what;
    EXPECT_TRUE(res->status == 422 || res->status == 200) << c.what << ": " << res->status << " " << res->body;
    if (res->status == 422) {
      EXPECT_TRUE(json::parse(res->body)["detail"].is_string()) << c.what;
    }
  }
}

// A small real PNG with a text chunk that claims 1.7 GB just before its image data.
std::string png_with_huge_text_chunk() {
  const std::string png = encode(cv::Mat(8, 8, CV_8UC1, cv::Scalar(0)), ".png");
  const size_t idat = png.find("IDAT") - 4;
  const uint32_t len = 1'700'000'000u;
  std::string chunk;
  for (int i = 0; i < 4; ++i) chunk += static_cast<char>((len >> (24 - 8 * i)) & 0xFF);
  chunk += "tEXtComment";
  chunk += std::string(64, 'x');
  return png.substr(0, idat) + chunk + png.substr(idat);
}

TEST(ServiceLimits, APngThatDeclaresAHugeChunkIsRefusedBeforeDecoding) {
  const std::string png = png_with_huge_text_chunk();
  EXPECT_TRUE(common::png_chunk_problem(png).has_value());
  EXPECT_FALSE(common::png_chunk_problem(encode(rectangle_with_hole(), ".png")).has_value());
  RunningService svc;
  const long before = rss_kb();
  reset_peak();
  for (const char* path : {"/api/preview", "/api/convert"}) {
    auto res = svc.client()->Post(path, key_headers(), convert_form(png, "text.png", {}));
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 422) << path << ": " << res->body;
  }
  EXPECT_LT(peak_kb() - before, 64 * 1024);
}

TEST(ServiceLimits, AnOutlineWithASmallGapIsTheSameAtEverySize) {
  RunningService svc;
  // A 50 mm square whose outline stops 0.08 mm short of its start, and a closed 10 mm square inside.
  const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="50mm" height="50mm" viewBox="0 0 50 50">
  <path d="M 0.08 0 H 50 V 50 H 0 V 0"/>
  <path d="M 20 20 H 30 V 30 H 20 Z"/>
</svg>)";
  std::vector<size_t> counts;
  for (const char* width : {"50", "500", "5000"}) {
    auto res = svc.client()->Post("/api/convert", key_headers(),
                                  convert_form(svg, "gap.svg", {{"target_w_mm", width}}, "image/svg+xml"));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << width << ": " << res->body;
    counts.push_back(read_dxf(res->body).polylines.size());
  }
  EXPECT_EQ(counts, (std::vector<size_t>{2, 2, 2}));
}

const std::string EXE = std::string(MOVRA_BINARY_DIR) + "/service/movra-service";

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(ServiceLimits, PublishUpdateTakesOnlyVersionsTheDownloadServes) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path zip = dir.path() / "p.zip";
  { std::ofstream(zip, std::ios::binary) << std::string("PK\x03\x04", 4) << "package"; }
  for (const char* bad : {"1e3", " 61", "61.", "61.0\n", "-1", "0x10", "1.2.3", ""}) {
    std::string out;
    EXPECT_EQ(platform::run_process({EXE, "--data", data.string(), "--publish-update", bad, zip.string()}, &out), 2)
        << "[" << bad << "]";
  }
  EXPECT_EQ(platform::run_process(
                {EXE, "--data", data.string(), "--publish-update", "61", zip.string(), "--min-version", "6 0"}),
            2);
  EXPECT_EQ(platform::run_process({EXE, "--data", data.string(), "--publish-update", "61", zip.string()}), 0);
  EXPECT_EQ(platform::run_process({EXE, "--data", data.string(), "--publish-update", "61.25", zip.string()}), 0);
}

TEST(ServiceLimits, SigtermDuringLongTracesCutsThemAndEndsTheProcess) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  ASSERT_EQ(
      platform::run_process({EXE, "--data", data.string(), "--add-key", "limits-trace-key-9c2e", "--tokens", "1000"}),
      0);
  const int port = free_port();
  platform::SpawnOptions quiet;
  quiet.quiet = true;
  const pid_t pid =
      platform::spawn_process({EXE, "--listen", "127.0.0.1:" + std::to_string(port), "--data", data.string()}, quiet);
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    httplib::Client probe("127.0.0.1", port);
    up = static_cast<bool>(probe.Get("/api/check_update"));
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up);
  // More tracing than the pool finishes in five seconds.
  const std::string png = encode(noisy_scan(4000, 3), ".png");
  std::vector<std::thread> clients;
  std::atomic<int> traced{0};
  for (int i = 0; i < 8; ++i)
    clients.emplace_back([&] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_read_timeout(120, 0);
      auto res = cli.Post("/api/convert", {{"x-api-key", "limits-trace-key-9c2e"}}, convert_form(png, "scan.png", {}));
      traced += res && res->status == 200;
    });
  // Tracing is under way: the service has done a second of work.
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (cpu_seconds_of(pid) < 1.0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto start = Clock::now();
  ::kill(pid, SIGTERM);
  EXPECT_EQ(platform::wait_process(pid), 0);
  // A backstop only: the traces are cut, not waited for, so the clients still waiting get no drawing.
  EXPECT_LT(seconds_since(start), 30.0);
  for (auto& c : clients) c.join();
  EXPECT_LT(traced.load(), 8);
}

}  // namespace
}  // namespace movra::service::testing
