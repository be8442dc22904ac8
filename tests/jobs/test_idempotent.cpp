/*
 * Checks that creating a job and uploading its inputs can be repeated under one request id. The
 * scripted service answers with retryable or final statuses, and the tests compare the bodies,
 * headers and parts of each attempt with the waits recorded in between. Waits go into a vector
 * instead of being slept, so the backoff can be compared exactly. Other tests cover the bounds on
 * attempts and id lengths, and which checks run before any request.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "job_fixture.hpp"
#include "jobs/job_text.hpp"

using namespace movra::jobs;
using namespace movra::jobs::testing;
namespace fs = std::filesystem;

namespace {

class Idempotent : public JobFixture {
 protected:
  const std::string url() { return svc.api() + "/vizadazu/jobs"; }
  ordered_json payload() { return ordered_json::parse(R"({"client_request_id":"request-0001","n":1.0,"t":"\u00e9"})"); }
  struct Package {
    fs::path svg, manifest, job;
  };
  // Writes the three input files into the test's temporary folder and returns their paths. The
  // contents are tiny but distinct, so a swapped upload part would show.
  Package package() {
    return {dir.write("p/input.svg", "<svg/>"), dir.write("p/source_manifest.json", "{}"),
            dir.write("p/job.json", R"({"a":1})")};
  }
};

// A port with nothing listening: every attempt fails to connect.
std::string closed_port_url() {
  // The port stays zero in the address, so bind lets the system pick a free one and getsockname
  // reads it back. The socket is closed without ever listening, which makes connections to that
  // port fail.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // getsockname reads this length as the buffer size and overwrites it, so it must be set before
  // the call.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/api";
}

}  // namespace

TEST_F(Idempotent, RetriedStatusThenCreatedSendsTheSameBodyAndKey) {
  // The first attempt gets 503 and the second 201, so exactly one retry is expected.
  svc.reply("POST /api/vizadazu/jobs", {{503, R"({"detail":"busy"})"}, {201, created_reply()}});
  const net::Response r = client->_post_json_idempotently(url(), payload(), "  request-0001 ", 30, "job creation");
  EXPECT_EQ(r.status, 201);
  const auto sent = svc.requests("POST /api/vizadazu/jobs");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, R"({"client_request_id": "request-0001", "n": 1.0, "t": "\u00e9"})");
  // The repeat must match byte for byte, since the same key with another body would no longer be
  // the same request.
  EXPECT_EQ(sent[1].body, sent[0].body);
  EXPECT_EQ(sent[0].header("Idempotency-Key"), "request-0001");
  EXPECT_EQ(sent[1].header("Idempotency-Key"), "request-0001");
  EXPECT_EQ(sent[0].header("x-api-key"), "secret-key");
  EXPECT_EQ(waits, std::vector<double>{0.35});
}

TEST_F(Idempotent, RetriedStatusOnTheLastAttemptIsReturnedAndRefusalsAreNotRetried) {
  svc.reply("POST /api/vizadazu/jobs", {{503, R"({"detail":"Queue full"})"}});
  // When the attempts run out on a retryable status, the response is returned and not thrown.
  // Turning it into an error is left to _checked_json_response below.
  const net::Response r = client->_post_json_idempotently(url(), payload(), "request-0001", 30, "job creation");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(svc.requests("POST /api/vizadazu/jobs").size(), 3u);
  // Three attempts have two waits between them, the second twice the first, and none after the
  // last attempt.
  EXPECT_EQ(waits, (std::vector<double>{0.35, 0.7}));
  EXPECT_EQ(error_of([&] {
              _checked_json_response(r, "job creation", {200, 201});
            }),
            "Nesting job creation failed (503): Queue full");

  // These statuses are final: one request, no wait, and the response handed back as it came.
  for (int status : {400, 401, 403, 404, 409, 422}) {
    waits.clear();
    svc.reply("POST /api/vizadazu/jobs", {{status, R"({"detail":"no"})"}});
    const size_t before = svc.requests("POST /api/vizadazu/jobs").size();
    EXPECT_EQ(client->_post_json_idempotently(url(), payload(), "request-0001", 30, "job creation").status, status);
    EXPECT_EQ(svc.requests("POST /api/vizadazu/jobs").size(), before + 1) << status;
    EXPECT_TRUE(waits.empty()) << status;
  }
}

TEST_F(Idempotent, UnreachableServiceAndAttemptBounds) {
  NestJobClientOptions o;
  // Records the delay instead of sleeping, so the backoff takes no real time.
  o.sleep = [this](double s) { waits.push_back(s); };
  NestJobClient offline(closed_port_url(), "k", "h", nullptr, o);
  const std::string text = error_of([&] {
    offline._post_json_idempotently(offline.server_url + "/vizadazu/jobs", payload(), "request-0001", 1,
                                    "job creation");
  });
  // Finding the text at position 0 is a prefix test. The rest is the connection error, whose
  // wording is not fixed, so the next check merely requires that something follows.
  EXPECT_EQ(text.rfind("job creation could not reach the server after 3 idempotent attempt(s): ", 0), 0u) << text;
  EXPECT_GT(text.size(), std::string("job creation could not reach the server after 3 idempotent attempt(s): ").size());
  EXPECT_EQ(waits, (std::vector<double>{0.35, 0.7}));

  struct Case {
    long long attempts;
    size_t sent;
    std::vector<double> waits;
  };
  // The attempt count is held to 1 through 5. Asking for 10 sends 5 requests with four doubling
  // waits, 0.35 to 2.8, while 0 and -4 still send one.
  const Case cases[] = {{0, 1, {}}, {-4, 1, {}}, {1, 1, {}}, {10, 5, {0.35, 0.7, 1.4, 2.8}}};
  for (const Case& c : cases) {
    waits.clear();
    svc.reply("POST /api/vizadazu/jobs", {{502, "{}"}});
    const size_t before = svc.requests("POST /api/vizadazu/jobs").size();
    client->_post_json_idempotently(url(), payload(), "request-0001", 30, "job creation", c.attempts);
    EXPECT_EQ(svc.requests("POST /api/vizadazu/jobs").size() - before, c.sent) << c.attempts;
    EXPECT_EQ(waits, c.waits) << c.attempts;
  }
}

TEST_F(Idempotent, RequestIdLengths) {
  svc.reply("POST /api/vizadazu/jobs", {{201, created_reply()}});
  struct Case {
    std::string id;
    bool ok;
  };
  // The length must be 8 to 128 after stripping: "   1234567   " has 13 characters but strips to 7
  // and is refused. Eight accented letters pass, so ids are not limited to ASCII.
  const Case cases[] = {{"1234567", false},
                        {"12345678", true},
                        {std::string(128, 'x'), true},
                        {std::string(129, 'x'), false},
                        {"   1234567   ", false},
                        {"  12345678  ", true},
                        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", true},
                        {"", false}};
  for (const Case& c : cases) {
    const size_t before = svc.log().size();
    if (c.ok) {
      // The idempotency key is the last header in the list and holds the stripped id.
      EXPECT_EQ(client->_idempotency_headers(c.id).back().value, movra::jobs::detail::strip(c.id));
      EXPECT_EQ(client->_post_json_idempotently(url(), payload(), c.id, 30, "job creation").status, 201);
    } else {
      EXPECT_EQ(error_of([&] { client->_post_json_idempotently(url(), payload(), c.id, 30, "job creation"); }),
                "Invalid idempotency request ID.");
      // A refused id must not cost a request.
      EXPECT_EQ(svc.log().size(), before);
    }
  }
}

TEST_F(Idempotent, UploadChecksJobIdFirstAndFilesBeforeSending) {
  const Package p = package();
  // Both the job id and the request id are invalid here, so the message shows that the job id is
  // checked first.
  EXPECT_EQ(error_of([&] { client->_post_inputs_idempotently("bad", "x", p.svg, p.manifest, p.job, "input upload"); }),
            "Invalid Stage 10 job ID.");
  // With one file gone the upload must fail while reading, before the service sees anything.
  fs::remove(p.manifest);
  EXPECT_THROW(client->_post_inputs_idempotently(JOB, "request-0001", p.svg, p.manifest, p.job, "input upload"),
               movra::common::FileError);
  EXPECT_TRUE(svc.log().empty());
}

TEST_F(Idempotent, UploadPartsRetriesAndTheRerunName) {
  const Package p = package();
  const std::string route = "POST /api/vizadazu/jobs/" + JOB + "/inputs";
  // The first upload uses both replies. The second upload then gets the repeated 200, which makes
  // three requests in all.
  svc.reply(route, {{429, "{}"}, {200, R"({"status":"success"})"}});
  EXPECT_EQ(client->_post_inputs_idempotently(" " + JOB + " ", "request-0001", p.svg, p.manifest, p.job, "input upload")
                .status,
            200);
  // The optional last argument changes the file name sent for the client_job part, not the part's
  // field name.
  client->_post_inputs_idempotently(JOB, "request-0001", p.svg, p.manifest, p.job, "job inbox rerun upload",
                                    "job.json");
  const auto sent = svc.requests(route);
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(sent[i].parts.size(), 4u);
    EXPECT_EQ(sent[i].parts[0].name, "auto_enqueue");
    // The flag is a plain form field, so it must carry no file name, unlike the three file parts
    // after it.
    EXPECT_FALSE(sent[i].parts[0].has_filename);
    EXPECT_EQ(sent[i].parts[0].content, "true");
    EXPECT_EQ(sent[i].parts[1].name, "source_svg");
    EXPECT_EQ(sent[i].parts[1].filename, "input.svg");
    EXPECT_EQ(sent[i].parts[1].content, "<svg/>");
    EXPECT_EQ(sent[i].parts[2].name, "source_manifest");
    EXPECT_EQ(sent[i].parts[2].filename, "source_manifest.json");
    EXPECT_EQ(sent[i].parts[3].name, "client_job");
    EXPECT_EQ(sent[i].parts[3].content, R"({"a":1})");
    EXPECT_EQ(sent[i].header("Idempotency-Key"), "request-0001");
  }
  EXPECT_EQ(sent[0].parts[3].filename, "client_job.json");
  EXPECT_EQ(sent[1].parts[3].filename, "client_job.json");
  EXPECT_EQ(sent[2].parts[3].filename, "job.json");
  // The single wait belongs to the 429 retry, as the second upload succeeded at once.
  EXPECT_EQ(waits, std::vector<double>{0.35});
}
