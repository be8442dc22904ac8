// The service under the faults a desktop meets, over loopback against the real service: odd transfer codings,
// oversized JSON bodies, half-closed clients, spent descriptors, a full connection table, guessed keys.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/process.hpp"
#include "service/sqlite_db.hpp"
#include "job_fixture.hpp"
#include "raw_connection.hpp"
#include "service_fixture.hpp"
#include "support/loopback_port.hpp"
#include "support/wait.hpp"

namespace movra::service::testing {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string EXE = std::string(MOVRA_BINARY_DIR) + "/service/movra-service";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// User and system CPU seconds a process has used so far.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string multipart_convert(const std::string& png, const std::string& key, const std::string& extra_headers) {
  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n\r\n" + png + "\r\n--B--\r\n";
  return "POST /api/convert HTTP/1.1\r\nHost: x\r\nx-api-key: " + key + "\r\n" + extra_headers +
         "Content-Type: multipart/form-data; boundary=B\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

TEST(ServiceFaults, ATransferCodingNotEndingInChunkedIsRefusedOnceAndClosed) {
  RunningService svc;
  const std::string inner = login_request(KEY);
  for (const char* coding : {"identity", "gzip", "chunked, identity", "xchunked", "gzip, chunked, gzip"}) {
    RawConnection c(svc.port);
    ASSERT_TRUE(c.send(std::string("POST /api/vizadazu/jobs HTTP/1.1\r\nHost: x\r\nx-api-key: ") + KEY +
                       "\r\nContent-Type: application/json\r\nTransfer-Encoding: " + coding + "\r\n\r\n" + inner));
    const std::string reply = c.read_all();  // ends when the service closes
    EXPECT_EQ(count_of(reply, "HTTP/1.1 "), 1u) << coding << ": " << reply;
    EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << coding << ": " << reply.substr(0, 100);
    EXPECT_EQ(reply.find("tier"), std::string::npos) << coding;
  }
  // A chunked body is still read as one.
  RawConnection c(svc.port);
  ASSERT_TRUE(c.send(std::string("POST /api/vizadazu/jobs HTTP/1.1\r\nHost: x\r\nConnection: close\r\nx-api-key: ") +
                     KEY +
                     "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"));
  const std::string reply = c.read_all();
  EXPECT_EQ(count_of(reply, "HTTP/1.1 "), 1u) << reply;
  EXPECT_EQ(reply.rfind("HTTP/1.1 422", 0), 0u) << reply.substr(0, 200);  // read, then found wanting
}

TEST(ServiceFaults, AnOversizedJsonBodyIsRefusedBeforeItIsRead) {
  RunningService svc;
  const std::string chunk(1 << 20, ' ');
  struct Case {
    const char* what;
    std::string head;
    bool chunked;
  };
  const std::string front = std::string(
                                "POST /api/vizadazu/jobs/DN-20260101-0123456789abcdef/cancel HTTP/1.1\r\n"
                                "Host: x\r\nContent-Type: application/json\r\nx-api-key: ") +
                            KEY + "\r\n";
  const Case cases[] = {
      {"declared 200 MB", front + "Content-Length: " + std::to_string(200u << 20) + "\r\n\r\n", false},
      {"chunked 200 MB", front + "Transfer-Encoding: chunked\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    const long before = rss_kb();
    RawConnection conn(svc.port);
    bool sent_all = conn.send(c.head);
    for (int i = 0; i < 200 && sent_all; ++i)
      sent_all = c.chunked ? conn.send("100000\r\n" + chunk + "\r\n") : conn.send(chunk);
    const std::string reply = conn.read_all();
    EXPECT_FALSE(sent_all) << c.what << ": the service read the whole body";
    if (!reply.empty()) {
      EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << c.what << ": " << reply.substr(0, 200);
    }
    EXPECT_LT(rss_kb() - before, 16 * 1024) << c.what;
  }
  auto login = svc.client()->Get("/api/login", key_headers());
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200);
}

TEST(ServiceFaults, AClientThatHalfClosesAfterItsRequestStillGetsItsAnswer) {
  RunningService svc;
  const long long tokens_before = svc.store().find_key(KEY)->tokens + svc.store().find_key(KEY)->daily_limit;
  const std::string png = encode(rectangle_with_hole(), ".png");
  for (const char* path : {"convert", "login"}) {
    RawConnection c(svc.port);
    const std::string request = std::string(path) == "login" ? login_request(KEY) : multipart_convert(png, KEY, "");
    ASSERT_TRUE(c.send(request));
    c.end_input();
    const std::string reply = c.read_all();
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << path << ": " << reply.substr(0, 200);
    EXPECT_EQ(count_of(reply, "HTTP/1.1 "), 1u) << path;
    if (std::string(path) == "convert") {
      EXPECT_NE(reply.find("LWPOLYLINE"), std::string::npos);
    }
  }
  // The delivered drawing is paid for, once.
  const auto info = svc.store().find_key(KEY);
  EXPECT_EQ(info->tokens + info->daily_limit - info->used_today, tokens_before - 1);
}

TEST(ServiceFaults, SpentDescriptorsNeitherSpinTheServiceNorLockOutALogin) {
  movra::test::TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path errors = dir.path() / "stderr.txt";
  ASSERT_EQ(platform::run_process({EXE, "--data", data.string(), "--add-key", KEY}), 0);
  const int port = movra::test::free_loopback_port();
  // A hard limit of 256 the service cannot raise, and 400 connections that want a descriptor each.
  const pid_t pid = platform::spawn_process(
      {"/bin/sh", "-c",
       "exec prlimit --nofile=256:256 \"$0\" --listen 127.0.0.1:" + std::to_string(port) + " --data \"$1\" 2>\"$2\"",
       EXE, data.string(), errors.string()});
  ASSERT_TRUE(movra::test::wait_for([&] { return movra::test::loopback_port_accepting(port); }, 60000));
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 400; ++i) held.push_back(std::make_unique<RawConnection>(port));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double cpu_before = cpu_seconds(pid);
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double share = (cpu_seconds(pid) - cpu_before) / seconds_since(start);
  EXPECT_LT(share, 0.20) << "the accept loop spins";
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(30, 0);
  auto login = cli.Get("/api/login", key_headers());
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200);
  held.clear();
  ::kill(pid, SIGTERM);
  const int status = platform::wait_process(pid);
  std::ifstream in(errors);
  const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(count_of(said, "out of file descriptors"), 1u) << said;
}

size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Whether the service has closed its end: a read finds the end of the stream rather than nothing yet.
bool closed_by_peer(const RawConnection& c) {
  char byte = 0;
  return ::recv(c.fd(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

TEST(ServiceFaults, SpentDescriptorsCloseOnlyTheOldestIdleConnectionsANewcomerNeeds) {
  movra::test::TempDir dir;
  const fs::path data = dir.path() / "data";
  ASSERT_EQ(platform::run_process({EXE, "--data", data.string(), "--add-key", KEY}), 0);
  const int port = movra::test::free_loopback_port();
  const pid_t pid = platform::spawn_process(
      {"/bin/sh", "-c",
       "exec prlimit --nofile=256:256 \"$0\" --listen 127.0.0.1:" + std::to_string(port) + " --data \"$1\"", EXE,
       data.string()});
  ASSERT_TRUE(movra::test::wait_for([&] { return movra::test::loopback_port_accepting(port); }, 60000));
  // 170 idle connections the service holds; then as many as it has descriptors left for, and 120 more
  // waiting to be accepted. Taken one each 50 ms they would still wait when the first ones' idle time runs out.
  const size_t before = open_descriptors(pid);
  std::vector<std::unique_ptr<RawConnection>> first, more;
  for (int i = 0; i < 170; ++i) first.push_back(std::make_unique<RawConnection>(port));
  ASSERT_TRUE(movra::test::wait_for([&] { return open_descriptors(pid) >= before + 160; }, 60000))
      << before << " " << open_descriptors(pid);
  const size_t left = 256 - std::min<size_t>(256, open_descriptors(pid));
  ASSERT_GT(left, 0u);
  for (size_t i = 0; i < left + 120; ++i) more.push_back(std::make_unique<RawConnection>(port));
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(60, 0);
  auto login = cli.Get("/api/login", key_headers());
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200) << login->body;
  // Each newcomer took the place of one of the oldest idle connections, no more: the last of the first ones
  // are still held, not timed out. A connection given up is closed on its own I/O thread, which may come to it
  // after the login is answered.
  EXPECT_TRUE(movra::test::wait_for([&] { return closed_by_peer(*first.front()); }, 10000));
  size_t still_open = 0;
  for (const auto& c : first) still_open += !closed_by_peer(*c);
  EXPECT_GE(still_open, 10u);
  first.clear();
  more.clear();
  ::kill(pid, SIGTERM);
  EXPECT_EQ(platform::wait_process(pid), 0);
}

TEST(ServiceFaults, AThousandSlowSendersLeaveRoomForALogin) {
  // Deadlines longer than the test: the slow senders stay for all of it.
  ServiceConfig config;
  config.idle_timeout = std::chrono::minutes(1);
  config.header_deadline = std::chrono::minutes(1);
  RunningService svc(config);
  // 1,100 connections that each send a request a byte every quarter second: more than the table holds.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 1100; ++i) slow.push_back(std::make_unique<RawConnection>(svc.port));
  const std::string text = "GET /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nx-padding: " + std::string(200, 'p');
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (size_t k = 0; k < text.size() && !done; ++k) {
      for (auto& c : slow) ::send(c->fd(), text.data() + k, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // A bound a loaded machine keeps under the race check, below the senders' own minute.
  EXPECT_EQ(logins_answered_within(svc, 5, 30.0), 5);
  done = true;
  trickle.join();
}

TEST(ServiceFaults, AChargeWhoseReplyWasNeverWrittenIsGivenBackAtStart) {
  RunningService svc;
  KeyUpdate u;
  u.tokens = 10;
  u.daily_limit = 0;
  svc.store().upsert_key(KEY, u);
  // One conversion delivered, and a charge for a reply a crash kept from the wire.
  auto res = svc.client()->Post("/api/convert", key_headers(),
                                convert_form(encode(rectangle_with_hole(), ".png"), "a.png", {}));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  // The client may read the reply before the service has seen its write end and settled the charge.
  const auto unsettled = [&] {
    movra::service::sql::Db db(svc.store().db_path());
    movra::service::sql::Stmt st(db, "SELECT COUNT(*) FROM pending_charges");
    return st.step() ? st.i64(0) : -1;
  };
  ASSERT_TRUE(movra::test::wait_for([&] { return unsettled() == 0; }, 5000));
  long long pending = 0;
  ASSERT_TRUE(svc.store().charge_until_delivered(KEY, 3, pending).ok);
  EXPECT_EQ(svc.store().find_key(KEY)->tokens, 6);
  svc.server.reset();  // one service per data folder: the first goes before the restart
  ServiceConfig again;
  again.data_dir = svc.dir.path() / "data";
  ServiceServer restarted(again);
  EXPECT_EQ(restarted.store().find_key(KEY)->tokens, 9);  // the delivered one stays paid
  restarted.stop();
}

TEST(ServiceFaults, StoredJobInputsAreBoundedPerInputAndPerKey) {
  ServiceConfig config;
  config.max_job_input_bytes = 1u << 20;
  config.max_key_job_bytes = (5u << 20) / 2;
  JobService s(config);
  // A drawing padded with a comment, the way one key could fill the disk for nothing.
  auto padded = [](size_t bytes) {
    std::string svg = package_svg(300, 200, {{40, 30}});
    const size_t end = svg.rfind("</svg>");
    return svg.insert(end, "<!--" + std::string(bytes - svg.size() - 7, 'p') + "-->");
  };
  auto job = [&](const std::string& id) {
    auto r = s.post_json("/api/vizadazu/jobs", s.creation_body(id, 300, 200, 1));
    EXPECT_TRUE(r && r->status == 201);
    return JobService::json_of(r)["job"]["job_id"].get<std::string>();
  };
  const std::string a = job("request-bounded-a"), b = job("request-bounded-b"), c = job("request-bounded-c");
  auto too_big = s.upload(a, padded(3u << 19), false);
  ASSERT_TRUE(too_big);
  EXPECT_EQ(too_big->status, 413);
  EXPECT_NE(too_big->body.find("source_svg"), std::string::npos) << too_big->body;
  const std::string svg = padded(900u << 10);
  for (const auto& id : {a, b}) {
    auto r = s.upload(id, svg, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  }
  // A third would pass what the key may hold in unfinished jobs; the same bytes to a job again do not count.
  auto third = s.upload(c, svg, false);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 413);
  EXPECT_NE(third->body.find("unfinished jobs hold"), std::string::npos) << third->body;
  auto again = s.upload(a, svg, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << again->body;
  // An ended job's inputs no longer count.
  auto cancel = s.post_json("/api/vizadazu/jobs/" + a + "/cancel", {{"reason", "room"}});
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->status, 200);
  auto now = s.upload(c, svg, false);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->status, 200) << now->body;
}

// A small tmpfs of its own, to be filled up.
class SmallDisk {
 public:
  explicit SmallDisk(int megabytes) {
    fs::create_directories(root_);
    const std::string size = "size=" + std::to_string(megabytes) + "m,mode=0700";
    mounted_ = ::mount("tmpfs", root_.c_str(), "tmpfs", 0, size.c_str()) == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(root_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  fs::path path() const { return root_; }
  // Writes until the disk refuses.
  void fill() {
    std::ofstream out(root_ / "filler", std::ios::binary);
    const std::string block(64 * 1024, 'f');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) out.flush();
  }
  void make_room() { fs::remove(root_ / "filler"); }

 private:
  movra::test::TempDir dir_;
  fs::path root_ = dir_.path() / "disk";
  bool mounted_ = false;
  std::string why_;
};

TEST(ServiceFaults, AFullDiskAnswersReadsRefusesWritesWith507AndStartsReadOnly) {
  SmallDisk disk(24);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (" << disk.why() << "); not tested";
  ServiceConfig config;
  config.data_dir = disk.path() / "data";
  auto s = std::make_unique<JobService>(config);
  const std::string id =
      s->submit(s->creation_body("request-full-disk", 300, 200, 2), package_svg(300, 200, {{40, 30}, {40, 30}}));
  s->wait_for(id, JobService::status_is("COMPLETED"));
  const auto artifacts = JobService::json_of(s->get("/api/vizadazu/jobs/" + id + "/results"))["artifacts"];
  ASSERT_FALSE(artifacts.empty());
  const std::string download = artifacts[0]["download_path"];
  const long long tokens = s->svc.store().find_key(KEY)->tokens;
  const std::string png = encode(rectangle_with_hole(), ".png");
  disk.fill();

  auto check_reads = [&](int port) {
    httplib::Client cli("127.0.0.1", port);
    for (const std::string& path :
         std::vector<std::string>{"/api/login", "/api/check_update", "/api/vizadazu/jobs/" + id, download}) {
      auto r = cli.Get(path, key_headers());
      ASSERT_TRUE(r) << path;
      EXPECT_EQ(r->status, 200) << path << ": " << r->body.substr(0, 200);
    }
    auto convert = cli.Post("/api/convert", key_headers(), convert_form(png, "a.png", {}));
    ASSERT_TRUE(convert);
    EXPECT_EQ(convert->status, 507) << convert->body;
    const std::string detail = json::parse(convert->body)["detail"];
    EXPECT_NE(detail.find("is full"), std::string::npos) << detail;
    EXPECT_NE(detail.find("MB free"), std::string::npos) << detail;
    auto create = cli.Post("/api/vizadazu/jobs", key_headers(), s->creation_body("request-full-2", 300, 200, 2).dump(),
                           "application/json");
    ASSERT_TRUE(create);
    EXPECT_EQ(create->status, 507) << create->body;
  };
  check_reads(s->svc.port);
  EXPECT_EQ(s->svc.store().find_key(KEY)->tokens, tokens);  // nothing charged

  // A restart on the full disk starts, read-only.
  s->svc.server.reset();  // one service per data folder: the first goes before the restart
  ServiceServer restarted(config);
  const int port = restarted.start("127.0.0.1", 0);
  check_reads(port);
  EXPECT_EQ(restarted.store().find_key(KEY)->tokens, tokens);

  // Once there is room, writes go on.
  disk.make_room();
  httplib::Client cli("127.0.0.1", port);
  auto convert = cli.Post("/api/convert", key_headers(), convert_form(png, "a.png", {}));
  ASSERT_TRUE(convert);
  EXPECT_EQ(convert->status, 200) << convert->body;
  restarted.stop();
  s.reset();
}

// A disk that fills up under a running job puts the job back without spending its attempt; it runs once
// there is room again.
TEST(ServiceFaults, AJobThatMeetsAFullDiskWaitsForRoomWithItsAttemptUnspent) {
  SmallDisk disk(24);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (" << disk.why() << "); not tested";
  ServiceConfig config;
  config.data_dir = disk.path() / "data";
  JobService s(config);
  ordered_json body = s.creation_body("request-fills-up", 300, 200, 2);
  body["max_attempts"] = 1;
  body["test_course"] = {{"hold_ms", 1500}};
  const std::string id = s.submit(body, package_svg(300, 200, {{40, 30}, {40, 30}}));
  ASSERT_EQ(s.wait_for(id, JobService::status_is("RUNNING"))["status"], "RUNNING");
  disk.fill();
  // The attempt fails on the full disk; not even its record can be written until there is room.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_NE(s.record(id)["status"], "FAILED");

  disk.make_room();
  const ordered_json done = s.wait_for(id, JobService::status_is("COMPLETED"));
  EXPECT_EQ(done["status"], "COMPLETED") << done.dump();
  EXPECT_EQ(done["attempt"]["number"], 1);
}

}  // namespace
}  // namespace movra::service::testing
