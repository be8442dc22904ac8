/*
 * Provides sample replies and package contents, and a fixture that points a real client at the
 * scripted service. Each test starts with a default client from SetUp; make_client builds others
 * with different options, and all of them append their waits to the same list.
 */
#pragma once
// One scripted service, one temp folder and one client whose waits are recorded instead of slept.
#include <gtest/gtest.h>

#include <memory>

#include "common/atomic_file.hpp"
#include "fake_job_service.hpp"
#include "jobs/nest_job_client.hpp"

namespace movra::jobs::testing {

namespace net = movra::net;

inline const std::string JOB = "DN-20261227-0123456789abcdef";
inline const std::string JOB2 = "DN-20261227-fedcba9876543210";

inline std::string created_reply(const std::string& job_id = JOB) {
  return R"({"status":"success","job":{"job_id":")" + job_id + R"(","status":"CREATED"}})";
}

// The figures agree with each other: quantities 2 + 1 give the 3 expected parts, and two items
// match design_count.
inline const std::string MANIFEST =
    R"({"contract_version":"movra-vizadazu-handoff-v1","expected_part_count":3,"design_count":2,)"
    R"("sheet":{"width_mm":600,"height_mm":"400"},"items":[{"design_index":0,"quantity":2},{"design_index":1,"quantity":1}]})";
inline const std::string CLIENT_JOB =
    R"({"contract_version":"movra-vizadazu-handoff-v1","source_svg":"input.svg","expected_part_count":3})";

inline std::string good_package() {
  return zip_bytes({{"input.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
                    {"source_manifest.json", MANIFEST},
                    {"job.json", CLIENT_JOB},
                    {"extra/readme.txt", "more"}});
}

class JobFixture : public ::testing::Test {
 protected:
  FakeJobService svc;
  TempDir dir;
  std::vector<double> waits;
  // Declared last, so it is destroyed first, while the service and the wait list it uses still
  // exist.
  std::unique_ptr<NestJobClient> client;

  void SetUp() override { client = make_client({}); }

  std::unique_ptr<NestJobClient> make_client(NestJobClientOptions options) {
    // Overrides any sleep the caller set. It captures the fixture, so a client must not outlive
    // it.
    options.sleep = [this](double s) { waits.push_back(s); };
    return std::make_unique<NestJobClient>(svc.api(), "secret-key", "machine-1", nullptr, options);
  }

  // Other exception types pass through to the test; the marker text is returned when nothing was
  // thrown.
  std::string error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const NestJobClientError& e) {
      return e.what();
    }
    return "(no NestJobClientError)";
  }
};

}  // namespace movra::jobs::testing
