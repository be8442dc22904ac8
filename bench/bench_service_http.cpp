// movra-service under load, as a child process over loopback (a timed command; prints its figures).
//   load:  64 concurrent clients, each converting a 3000 x 3000 scan and a ~20 MB JPEG: throughput,
//          p50/p99 latency, errors, and the idle RSS after the burst against a fresh start's.
//   jpeg:  64 concurrent clients, each converting the ~20 MB JPEG once: errors and peak RSS, first with a
//          single attempt each, then (on a fresh service) waiting out a 503's Retry-After as often and as
//          long as the client's conversion does.
//   trace: one 4000 x 4000 scan through "/api/convert" against the potrace command line on the same
//          bitmap: the time ratio (whole request / potrace) and peak RSS growth of each.
// Usage: bench_service_http [load|jpeg|trace|all]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <thread>
#include <vector>

#include "client/convert/conversion_requests.hpp"
#include "scan_image.hpp"
#include "service/tracer.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Service adds this key to the store and post_convert sends it, so both have to use the same one.
const char* KEY = "bench-key-service-http";

// MOVRA_SERVICE_EXE in the environment measures another build of the service.
std::string service_exe() {
  // A variable that is set but empty counts as unset and falls back to the built-in path.
  const char* env = std::getenv("MOVRA_SERVICE_EXE");
  return env && *env ? env : MOVRA_SERVICE_EXE;
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Binding to port 0 makes the system choose a port, getsockname reads it back, and closing the
// socket frees it for the service to listen on.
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

pid_t spawn(const std::vector<std::string>& args, bool quiet = true) {
  // The child gets a copy of any text still in stdout's buffer, and reopening the stream there
  // would write it out a second time.
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    if (quiet) {
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // execv does not search PATH, so the first argument has to be a path to the program.
    execv(argv[0], argv.data());
    // Reached only when execv failed. _exit skips the exit handlers and buffers copied from the
    // parent, and 127 is the shell's code for a command not found.
    _exit(127);
  }
  return pid;
}

// Waits for the child to end and returns its exit code, or -1 when a signal ended it.
int run(const std::vector<std::string>& args) {
  const pid_t pid = spawn(args);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The field is given with its colon, as in "VmRSS:". stol skips the blanks after it and stops at
// the unit, so the result is in kB; -1 means that the process or the line was not found.
long status_kb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

// One request on a fresh connection; returns the status (0 when the exchange failed) and a 503's Retry-After.
int post_convert(int port, const std::string& file, const std::string& name, int* retry_after = nullptr) {
  const std::string boundary = "BenchBoundary7f3a";
  std::string head_part = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"reduction\"\r\n\r\n0\r\n--" +
                          boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                          "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  // Content-Length counts the multipart body alone: the part headers, the file and the closing
  // boundary. The HTTP headers are not in it, although head_part is sent in one piece with them.
  const size_t length = head_part.size() + file.size() + tail.size();
  const std::string head =
      "POST /api/convert HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nx-api-key: " + std::string(KEY) +
      "\r\nx-hwid: BENCH\r\nContent-Type: multipart/form-data; boundary=" + boundary +
      "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + head_part;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return 0;
  }
  // send may take only part of a large buffer, so the rest is offered again until nothing is left.
  // MSG_NOSIGNAL makes a connection closed by the service an error here; without it SIGPIPE would
  // end the bench.
  auto send_all = [fd](std::string_view b) {
    while (!b.empty()) {
      const ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      b.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  int status = 0;
  if (send_all(head) && send_all(file) && send_all(tail)) {
    std::string reply;
    char buf[65536];
    // The request asks for Connection: close, so the end of the reply is the service closing its
    // side, and no length has to be parsed.
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
    // The prefix is 9 characters long, so the number is read from the status code: "HTTP/1.1 503"
    // gives 503. Any other start leaves 0, which callers count as a failure.
    if (reply.rfind("HTTP/1.1 ", 0) == 0) status = std::atoi(reply.c_str() + 9);
    // The leading line break ties the match to the start of a header line, and 15 is the length of
    // the whole search text. Without the header the caller's value is left as it was.
    const size_t at = reply.find("\r\nRetry-After: ");
    if (retry_after && at != std::string::npos) *retry_after = std::atoi(reply.c_str() + at + 15);
  }
  ::close(fd);
  return status;
}

struct Service {
  explicit Service(const fs::path& data) {
    // Runs to its end before the service starts on the same data folder, so the key is there for
    // the first request.
    run({service_exe(), "--data", data.string(), "--add-key", KEY, "--tokens", "100000000"});
    port = free_port();
    pid = spawn({service_exe(), "--listen", "127.0.0.1:" + std::to_string(port), "--data", data.string()});
    // A plain connect is enough to see that the service is listening. It is tried up to 200 times,
    // 25 ms apart, or about 5 seconds.
    for (int i = 0; i < 200; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (up) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ~Service() {
    ::kill(pid, SIGTERM);
    int status = 0;
    // Waits until the process is gone, so one service has ended before the next bench step starts
    // another.
    waitpid(pid, &status, 0);
  }
  pid_t pid = 0;
  int port = 0;
};

// A ~20 MB JPEG: artwork blobs under a fine grain that JPEG cannot squeeze.
std::string big_jpeg() {
  cv::Mat blobs(5200, 5200, CV_8UC1);
  cv::randu(blobs, 0, 255);
  // The blur turns the noise into soft blobs but pulls the values towards the middle, so the next
  // line stretches them back to the full range.
  cv::GaussianBlur(blobs, blobs, {0, 0}, 24);
  cv::normalize(blobs, blobs, 0, 255, cv::NORM_MINMAX);
  cv::Mat grain(blobs.size(), CV_8UC3);
  cv::randu(grain, 0, 40);
  cv::Mat colour;
  cv::cvtColor(blobs, colour, cv::COLOR_GRAY2BGR);
  // Scaling to 0.8 leaves room for the grain: 255 becomes 204, and a grain below 40 keeps the sum
  // under 255, so no highlights are clipped.
  colour = colour * 0.8 + grain;
  std::vector<uchar> buf;
  cv::imencode(".jpg", colour, buf, {cv::IMWRITE_JPEG_QUALITY, 97});
  return std::string(buf.begin(), buf.end());
}

std::string encode_png(const cv::Mat& m) {
  std::vector<uchar> buf;
  cv::imencode(".png", m, buf);
  return std::string(buf.begin(), buf.end());
}

void load(const fs::path& dir) {
  // Both inputs are made before the service starts, so their cost is in neither the latencies nor
  // the throughput.
  const std::string scan = encode_png(make_scan(3000));
  const std::string jpeg = big_jpeg();
  std::printf("load: scan PNG %.1f MB, JPEG %.1f MB\n", scan.size() / 1e6, jpeg.size() / 1e6);
  long fresh_rss = 0, idle_rss = 0;
  {
    Service svc(dir / "load");
    fresh_rss = status_kb(svc.pid, "VmRSS:");
    constexpr int CLIENTS = 64;
    // Client c writes only slots 2c and 2c + 1, so the threads share the vector without a lock;
    // client 5 has 10 and 11.
    std::vector<double> latencies(2 * CLIENTS);
    std::atomic<int> errors{0}, busy{0};
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c)
      clients.emplace_back([&, c] {
        for (int k = 0; k < 2; ++k) {
          // Even clients send the scan first and odd ones the JPEG, so both kinds are in flight
          // from the start.
          const bool use_jpeg = (c + k) % 2 == 1;
          const auto t = Clock::now();
          int status = 0;
          // 503 is the service's back-pressure (bodies in flight over its budget): wait as Retry-After says.
          for (int attempt = 0; attempt < 20; ++attempt) {
            status = post_convert(svc.port, use_jpeg ? jpeg : scan, use_jpeg ? "photo.jpg" : "scan.png");
            if (status != 503) break;
            ++busy;
            std::this_thread::sleep_for(std::chrono::seconds(2));
          }
          // The clock started before the first attempt, so the waits after a 503 are part of the
          // latency.
          latencies[static_cast<size_t>(2 * c + k)] = since(t);
          if (status != 200) {
            ++errors;
            std::fprintf(stderr, "status %d\n", status);
          }
        }
      });
    for (auto& t : clients) t.join();
    const double total = since(start);
    // The high-water mark covers the service's whole life. It is read while the service still
    // runs, as its /proc entry goes with it.
    const long peak = status_kb(svc.pid, "VmHWM:");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    idle_rss = status_kb(svc.pid, "VmRSS:");
    std::sort(latencies.begin(), latencies.end());
    // The index is cut down to a whole number: with 128 sorted latencies p50 is entry 63 and p99
    // is entry 125.
    auto pct = [&](double p) { return latencies[static_cast<size_t>(p * (latencies.size() - 1))]; };
    std::printf("load: %d requests in %.2f s = %.2f req/s; p50 %.2f s, p99 %.2f s; errors %d; 503 retried %d\n",
                2 * CLIENTS, total, 2 * CLIENTS / total, pct(0.5), pct(0.99), errors.load(), busy.load());
    std::printf("load: RSS fresh %.1f MB, peak %.1f MB, idle after the burst %.1f MB (%.2fx fresh)\n",
                fresh_rss / 1024.0, peak / 1024.0, idle_rss / 1024.0, static_cast<double>(idle_rss) / fresh_rss);
  }
}

void jpeg(const fs::path& dir) {
  const std::string photo = big_jpeg();
  std::printf("jpeg: 64 clients x a %.1f MB JPEG\n", photo.size() / 1e6);
  // Zero retries still makes one attempt, as the loop below runs to attempt <= retries. Each round
  // has its own service, so the first round's peak does not show in the second.
  for (const int retries : {0, movra::client::CONVERT_BUSY_RETRIES}) {
    Service svc(dir / ("jpeg" + std::to_string(retries)));
    constexpr int CLIENTS = 64;
    std::atomic<int> errors{0}, busy{0};
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c)
      clients.emplace_back([&] {
        int status = 0;
        for (int attempt = 0; attempt <= retries; ++attempt) {
          // Used when a 503 comes without a Retry-After, since post_convert then leaves it alone.
          int wait = 2;
          status = post_convert(svc.port, photo, "photo.jpg", &wait);
          if (status != 503) break;
          ++busy;
          // No wait after the last attempt, as nothing follows it. The wait grows with each
          // attempt up to the cap: a Retry-After of 3 asks for 3, 6, then 9 seconds as far as
          // BUSY_WAIT_MAX_S allows.
          if (attempt < retries)
            std::this_thread::sleep_for(std::chrono::seconds(std::min(
                std::clamp(wait, 1, movra::client::BUSY_WAIT_MAX_S) * (attempt + 1), movra::client::BUSY_WAIT_MAX_S)));
        }
        if (status != 200) ++errors;
      });
    for (auto& t : clients) t.join();
    std::printf("jpeg: %s: %d of %d failed (%d answers 503) in %.1f s; service peak RSS %.1f MB\n",
                retries ? "waiting out 503 as the client does" : "one attempt each", errors.load(), CLIENTS,
                busy.load(), since(start), status_kb(svc.pid, "VmHWM:") / 1024.0);
  }
}

void trace(const fs::path& dir) {
  const cv::Mat scan = make_scan(4000);
  const std::string png = encode_png(scan);
  // The same bitmap potrace gets: the service's own mask of the scan, as a PBM.
  const cv::Mat mask = movra::service::trace_mask(scan, 0).mask;
  const fs::path pbm = dir / "scan.pbm";
  {
    std::ofstream out(pbm, std::ios::binary);
    out << "P4\n" << mask.cols << " " << mask.rows << "\n";
    // A binary PBM packs eight pixels to a byte and pads each row to a whole byte: 4000 pixels
    // take 500 bytes, 4001 would take 501.
    std::vector<unsigned char> row(static_cast<size_t>((mask.cols + 7) / 8));
    for (int y = 0; y < mask.rows; ++y) {
      // Bits are only ever switched on below, so the row has to be cleared or it would keep the
      // marks of the one above. The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1.
      std::fill(row.begin(), row.end(), 0);
      for (int x = 0; x < mask.cols; ++x)
        if (mask.at<uchar>(y, x)) row[static_cast<size_t>(x / 8)] |= static_cast<unsigned char>(0x80 >> (x % 8));
      out.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size()));
    }
  }
  // The scan itself as a greymap, which potrace thresholds on its own.
  const fs::path pgm = dir / "scan.pgm";
  cv::imwrite(pgm.string(), scan);
  // potrace's command line (the same turdsize, alphamax, opttolerance and turn policy as reduction 0); the
  // best of three runs.
  auto time_potrace = [&](const fs::path& input, double& seconds, long& kb) {
    // Larger than a real run, so the first time measured replaces it.
    seconds = 1e9;
    for (int i = 0; i < 3; ++i) {
      const auto t = Clock::now();
      // Through time(1): a child forked from this large process would count its pages as potrace's.
      const fs::path rss = dir / "potrace.rss";
      const pid_t pid =
          spawn({"/usr/bin/time", "-f", "%M", "-o", rss.string(), "/usr/bin/potrace", "-b", "dxf", "-t", "2", "-a", "1",
                 "-O", "0.2", "-z", "minority", "-o", (dir / "potrace.dxf").string(), input.string()});
      int status = 0;
      waitpid(pid, &status, 0);
      seconds = std::min(seconds, since(t));
      // Read after waitpid, because time writes its report once potrace has ended.
      std::ifstream(rss) >> kb;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    }
    return true;
  };
  double potrace_s = 0, pgm_s = 0;
  long potrace_kb = 0, pgm_kb = 0;
  if (!time_potrace(pbm, potrace_s, potrace_kb) || !time_potrace(pgm, pgm_s, pgm_kb)) {
    std::printf("trace: potrace failed (is it installed?)\n");
    return;
  }
  Service svc(dir / "trace");
  double request_s = 1e9;
  long growth_kb = 1L << 40;
  // The best of three: the first run also maps the decoder's and potrace's code in.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last request's memory has gone back
    const long before = status_kb(svc.pid, "VmRSS:");
    // Writing 5 here makes Linux set the peak RSS back to the current one, so VmHWM then covers
    // this request alone. It has to come after the reading of VmRSS and before the request; the
    // temporary stream closes, and so writes, at the end of the statement.
    std::ofstream("/proc/" + std::to_string(svc.pid) + "/clear_refs") << "5";
    const auto t = Clock::now();
    const int status = post_convert(svc.port, png, "scan.png");
    request_s = std::min(request_s, since(t));
    // Growth is the new peak less the RSS before the request: 50000 kB before and a peak of 210000
    // kB give 160000 kB.
    growth_kb = std::min(growth_kb, status_kb(svc.pid, "VmHWM:") - before);
    if (status != 200) std::printf("trace: the service answered %d\n", status);
  }
  std::printf(
      "trace: 4000 x 4000 scan (PNG %.1f MB): whole request %.3f s, potrace on its mask (PBM) %.3f s, "
      "ratio %.2f\n",
      png.size() / 1e6, request_s, potrace_s, request_s / potrace_s);
  std::printf("trace: peak RSS growth: service %.1f MB, potrace %.1f MB (whole process), ratio %.2f\n",
              growth_kb / 1024.0, potrace_kb / 1024.0, static_cast<double>(growth_kb) / potrace_kb);
  std::printf("trace: potrace on the greymap (PGM): %.3f s, %.1f MB; ratios %.2f (time), %.2f (memory)\n", pgm_s,
              pgm_kb / 1024.0, request_s / pgm_s, static_cast<double>(growth_kb) / pgm_kb);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "all";
  const char* usage = "usage: bench_service_http [load|jpeg|trace|all]\n";
  if (what == "--help" || what == "-h") {
    std::fputs(usage, stdout);
    return 0;
  }
  // A wrong word or an extra argument ends here with code 2, before a temporary folder is made.
  if (argc > 2 || (what != "load" && what != "jpeg" && what != "trace" && what != "all")) {
    std::fputs(usage, stderr);
    return 2;
  }
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/movra-bench-http-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  if (what == "trace" || what == "all") trace(dir);
  if (what == "load" || what == "all") load(dir);
  if (what == "jpeg" || what == "all") jpeg(dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
