// A 200 MB verified result download from a loopback server: throughput, and the growth of the process's peak
// resident memory, which must stay flat (the body is streamed to disk and hashed on the way).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/sha256.hpp"
#include "jobs/nest_result_client.hpp"

namespace fs = std::filesystem;
using namespace movra::jobs;

namespace {

constexpr size_t kChunk = 1 << 20;
// 200 chunks of 1 MiB, 209,715,200 bytes in all.
constexpr size_t kTotal = 200 * kChunk;
const std::string JOB = "DN-20261227-0123456789abcdef";

const std::string& chunk() {
  static const std::string c = [] {
    std::string s(kChunk, '\0');
    // The product alone would repeat every 256 bytes; the shifted index changes the pattern every
    // 512, so byte 0 is 0 and byte 512 is 1.
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 9));
    return s;
  }();
  return c;
}

// Hashes the one chunk 200 times, the same bytes the download route serves, without ever holding
// the whole body in memory.
std::string body_sha() {
  movra::common::Sha256 sha;
  for (size_t i = 0; i < kTotal / kChunk; ++i) sha.update(chunk().data(), chunk().size());
  return sha.hex_digest();
}

// Returns the number after a label such as "VmRSS:", in kB; stol skips the blanks before it and
// stops at the unit. A label that is not found gives 0.
long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return 0;
}

void BM_VerifiedDownload200MB(benchmark::State& state) {
  const std::string sha = body_sha();
  httplib::Server server;
  server.Get("/api/vizadazu/jobs/" + JOB + "/results", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"success","job_id":")" + JOB +
                        R"(","artifacts":[{"artifact_id":"result-bundle","filename":"big.bin","size_bytes":)" +
                        std::to_string(kTotal) + R"(,"sha256":")" + sha + R"("}]})",
                    "application/json");
  });
  server.Get("/api/vizadazu/jobs/" + JOB + "/results/result-bundle/download",
             [&](const httplib::Request&, httplib::Response& res) {
               res.set_content_provider(kTotal, "application/octet-stream",
                                        [](size_t offset, size_t length, httplib::DataSink& sink) {
                                          // The body is the chunk repeated, and one write stops at
                                          // the chunk's end: at offset 1,572,864 it starts 524,288
                                          // bytes in and sends at most the 524,288 left. The
                                          // library calls again for the rest.
                                          const size_t at = offset % kChunk;
                                          sink.write(chunk().data() + at, std::min(length, kChunk - at));
                                          return true;
                                        });
             });
  // Binding comes before the thread starts, so the port is known here.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const fs::path dir = fs::temp_directory_path() / ("movra_bench_download_" + std::to_string(getpid()));
  fs::create_directories(dir);
  // Read after the chunk, the hash and the server exist, so their memory is not counted as growth.
  const long rss_before = status_kb("VmRSS:");
  movra::net::HttpSession session;
  for (auto _ : state) {
    DownloadNestResultArgs args;
    args.server_url = "http://127.0.0.1:" + std::to_string(port) + "/api";
    args.api_key = "k";
    args.hwid = "h";
    args.job_id = JOB;
    args.destination_directory = dir;
    args.session = &session;
    const DownloadedArtifact a = download_nest_result(args);
    if (a.size_bytes != kTotal) state.SkipWithError("short download");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  // Peak minus starting size: 61,440 kB against 51,200 kB shows as 10 MB.
  state.counters["peak_rss_growth_MB"] = static_cast<double>(status_kb("VmHWM:") - rss_before) / 1024.0;
  server.stop();
  // The handlers refer to locals of this function, so the thread must end before it returns.
  thread.join();
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_VerifiedDownload200MB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
