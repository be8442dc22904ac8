#pragma once
// The real movra-service as a child process for a timed bench: a key added with tokens to spare, then the
// service on a free loopback port with `--cpu-budget B`, up once a login answers; SIGTERM when it goes.
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "tests/support/loopback_port.hpp"

namespace movra::bench {

class BenchService {
 public:
  // `exe`: another build of the service, to compare with.
  BenchService(const std::filesystem::path& data, std::string key, long long cpu_budget,
               const std::string& exe = MOVRA_SERVICE_EXE)
      : key_(std::move(key)) {
    platform::SpawnOptions quiet;
    quiet.quiet = true;
    if (platform::run_process({exe, "--data", data.string(), "--add-key", key_, "--tier", "pro", "--tokens", "100000"},
                              nullptr, quiet) != 0)
      throw std::runtime_error("could not add the key");
    port_ = movra::test::free_loopback_port();
    pid_ = platform::spawn_process({exe, "--listen", "127.0.0.1:" + std::to_string(port_), "--data", data.string(),
                                    "--cpu-budget", std::to_string(cpu_budget)},
                                   quiet);
    httplib::Client http = client();
    for (int i = 0; i < 200; ++i) {
      auto r = http.Get("/api/login", headers());
      if (r && r->status == 200) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop();
    throw std::runtime_error("the service did not answer");
  }
  BenchService(const BenchService&) = delete;
  BenchService& operator=(const BenchService&) = delete;
  ~BenchService() { stop(); }

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  httplib::Client client() const {
    httplib::Client http("127.0.0.1", port_);
    http.set_connection_timeout(1, 0);
    http.set_read_timeout(60, 0);
    http.set_write_timeout(60, 0);
    return http;
  }
  httplib::Headers headers() const { return {{"x-api-key", key_}, {"x-hwid", "bench"}}; }
  // A nesting job created from `creation` and its package uploaded on the client's routes: its id.
  std::string submit(httplib::Client& http, const std::string& creation, const std::string& svg) const {
    const std::string id = create(http, creation);
    upload(http, id, svg, true);
    return id;
  }
  // The two steps of `submit`, for a bench that times one of them.
  std::string create(httplib::Client& http, const std::string& creation) const {
    auto created = http.Post("/api/vizadazu/jobs", headers(), creation, "application/json");
    if (!created || created->status != 201) throw std::runtime_error("job creation failed");
    return nlohmann::ordered_json::parse(created->body)["job"]["job_id"];
  }
  void upload(httplib::Client& http, const std::string& id, const std::string& svg, bool enqueue) const {
    httplib::MultipartFormDataItems items;
    items.push_back({"auto_enqueue", enqueue ? "true" : "false", "", ""});
    items.push_back({"source_svg", svg, "input.svg", "image/svg+xml"});
    items.push_back({"source_manifest", R"({"items":[]})", "source_manifest.json", "application/json"});
    items.push_back(
        {"client_job", R"({"contract_version":"movra-vizadazu-handoff-v1"})", "job.json", "application/json"});
    auto uploaded = http.Post("/api/vizadazu/jobs/" + id + "/inputs", headers(), items);
    if (!uploaded || uploaded->status != 200)
      throw std::runtime_error("upload failed: " + (uploaded ? uploaded->body : std::string("-")));
  }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    platform::wait_process(pid_);
    pid_ = -1;
  }
  std::string key_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace movra::bench
