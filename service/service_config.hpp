#pragma once
// Settings of one service instance and the loopback-only listen address.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace movra::service {

struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ServiceConfig {
  std::filesystem::path data_dir;
  size_t max_upload_bytes = 256u * 1024u * 1024u;  // whole request body
  uint64_t max_image_pixels = 64'000'000;          // checked from the image header before decoding
  int max_image_side = 32'000;
  uint64_t max_decode_in_flight_bytes = 1ull << 30;   // decodes and traces held at once; past it they wait or 503
  size_t max_bodies_in_flight = 1u << 30;             // request bodies held at once; past it 503 with Retry-After
  int io_threads = 4;                                 // accept, read and write; no handler blocks them for long
  size_t max_connections = 1024;                      // past it the oldest idle connection is closed
  std::chrono::milliseconds idle_timeout{5'000};      // keep-alive connection with no request started
  std::chrono::milliseconds header_deadline{10'000};  // first byte to the end of the header block
  std::chrono::milliseconds body_deadline{120'000};   // end of the headers to the end of the body
  int trace_slots = 0;           // CPU pool threads: conversions traced at once (0: the CPU budget); the rest wait
  size_t max_queued_work = 256;  // work waiting for the pool; past it 503 with Retry-After
  int max_sync_images_per_reply = 20;
  long long max_array_copies = 10'000;   // copies one production sheet may ask for
  size_t max_array_points = 20'000'000;  // outline points over all those copies
  int job_workers = 1;                   // nesting jobs run at once (one per key)
  int cpu_budget = 0;                    // engine threads of all running jobs together; 0: logical processors less one
  size_t max_waiting_polls = 512;        // status polls waiting at once; past it a poll answers at once
  long long minimum_recharge_rupees = 100;      // named in "recharge_required" advisories
  std::chrono::milliseconds job_lease{10'000};  // a worker's hold on its job, renewed every quarter of it
  // One stored job input; the prepare route refuses to make a larger package, so every prepared one fits.
  size_t max_job_input_bytes = 64u << 20;
  size_t max_key_job_bytes = 256u << 20;  // inputs one key holds in jobs that have not ended
  bool test_hooks = false;                // scripted job courses and faults; never from scripts/run
};

struct ListenAddress {
  std::string host;  // numeric loopback address
  int port = 0;
};

// Engine threads of all running jobs together: `cpu_budget`, or the logical processors less one.
int cpu_budget_of(const ServiceConfig& config);
// Threads of the conversions' pool: `trace_slots`, or the CPU budget; at most 64.
int trace_threads_of(const ServiceConfig& config);

// "127.0.0.1:8765", "[::1]:8765", "localhost:8765". Anything that is not loopback throws ConfigError.
ListenAddress parse_listen_address(const std::string& text);

bool is_loopback_host(const std::string& host);

}  // namespace movra::service
