/*
 * Checks the parts of the job client that need no running service: how the constructor cleans its
 * arguments, which job IDs are accepted, and how a reply becomes JSON or an error text. Replies
 * are built by hand and given straight to the checking function. The expected texts are literals,
 * so a change of wording or of the order of checks shows up here.
 */
#include <gtest/gtest.h>

#include "fake_job_service.hpp"
#include "jobs/nest_job_client.hpp"

using namespace movra::jobs;
using namespace movra::jobs::testing;
namespace net = movra::net;

namespace {

// Returns the message of the client's own error type. Another exception type passes through and
// fails the test, and a call that succeeds gives the bracketed text, which matches no expected
// message.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const NestJobClientError& e) {
    return e.what();
  }
  return "(no NestJobClientError)";
}

net::Response reply(long status, std::string body) {
  net::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

}  // namespace

TEST(Transport, ConstructionCleansAddressKeyAndMachineId) {
  // Blanks around all three values go, and so do the trailing slashes of the address, so a path
  // starting with a slash can be appended without doubling it. The /api path stays.
  NestJobClient c("  http://127.0.0.1:8765/api///  ", " key ", "\thw\n");
  EXPECT_EQ(c.server_url, "http://127.0.0.1:8765/api");
  EXPECT_EQ(c.api_key, "key");
  EXPECT_EQ(c.hwid, "hw");
  const net::Headers h = c.headers();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].name, "x-api-key");
  EXPECT_EQ(h[0].value, "key");
  EXPECT_EQ(h[1].name, "x-hwid");
  EXPECT_EQ(h[1].value, "hw");

  struct Case {
    const char* url;
    const char* key;
    const char* hwid;
    const char* error;
  };
  // The address is checked before the key: "bad" with an empty key reports the URL. The scheme
  // must be in lower case and a host must follow it. The bytes C2 A0 are a no-break space in
  // UTF-8, which is trimmed like a blank and leaves the machine ID empty.
  const Case cases[] = {
      {"https://", "k", "h", "Invalid Movra server URL."},
      {"HTTPS://example.com", "k", "h", "Invalid Movra server URL."},
      {"ftp://x", "k", "h", "Invalid Movra server URL."},
      {"", "k", "h", "Invalid Movra server URL."},
      {"bad", "", "", "Invalid Movra server URL."},
      {"http://127.0.0.1", "   ", "h", "API key and HWID are required."},
      {"http://127.0.0.1", "k", "\xC2\xA0", "API key and HWID are required."},
  };
  for (const Case& k : cases) EXPECT_EQ(error_of([&] { NestJobClient(k.url, k.key, k.hwid); }), k.error) << k.url;

  // Two clients without a session share nothing.
  NestJobClient a("http://127.0.0.1", "k", "h");
  NestJobClient b("http://127.0.0.1", "k", "h");
  EXPECT_NE(&a.session, &b.session);
}

TEST(Transport, JobIdPattern) {
  struct Case {
    std::string value;
    const char* cleaned;  // nullptr: refused
  };
  // Outer white space is trimmed, then the whole text must match: eight digits and sixteen
  // lower-case hexadecimal digits after the prefix. The case with a line break and an x shows that
  // a valid first line is not enough.
  const Case cases[] = {
      {"DN-20261227-0123456789abcdef", "DN-20261227-0123456789abcdef"},
      {"  DN-20261227-0123456789abcdef \n", "DN-20261227-0123456789abcdef"},
      {"DN-20261227-0123456789ABCDEF", nullptr},
      {"dn-20261227-0123456789abcdef", nullptr},
      {"DN-2026122-0123456789abcdef", nullptr},
      {"DN-202612270-0123456789abcdef", nullptr},
      {"DN-20261227-0123456789abcde", nullptr},
      {"DN-20261227-0123456789abcdef\nx", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    if (c.cleaned) {
      EXPECT_EQ(_clean_job_id(ordered_json(c.value)), c.cleaned) << c.value;
    } else {
      EXPECT_EQ(error_of([&] { _clean_job_id(ordered_json(c.value)); }), "Invalid Stage 10 job ID.") << c.value;
    }
  }
  // Null and numbers are refused with the same message and are not turned into text first.
  EXPECT_EQ(error_of([&] { _clean_job_id(ordered_json()); }), "Invalid Stage 10 job ID.");
  EXPECT_EQ(error_of([&] { _clean_job_id(ordered_json(12)); }), "Invalid Stage 10 job ID.");
}

TEST(Transport, ReplyTest) {
  struct Case {
    long status;
    std::string body;
    std::string label;
    std::vector<long> accepted;
    const char* error;  // nullptr: accepted
  };
  const std::vector<long> ok = {200};
  const std::vector<long> created = {200, 201};
  // An unaccepted status takes its text from detail, then from error; an empty string, null, 0 and
  // an empty list count as absent, and an object is written out as JSON. Without either, the
  // status alone is named. An accepted status still needs a JSON object whose status is exactly
  // "success", so other case, a leading blank or true is refused. Status 201 passes or fails by
  // the list the caller gives.
  const Case cases[] = {
      {503, R"({"detail":"Queue full"})", "job creation", created, "Nesting job creation failed (503): Queue full"},
      {400, R"({"detail":"","error":"bad spec"})", "input upload", ok, "Nesting input upload failed (400): bad spec"},
      {404, "<html>not json</html>", "job details", ok, "Nesting job details failed with HTTP 404."},
      {404, R"({"detail":null,"error":null})", "job details", ok, "Nesting job details failed with HTTP 404."},
      {404, R"({"detail":0,"error":[]})", "job details", ok, "Nesting job details failed with HTTP 404."},
      {409, R"({"detail":{"why":"dup"}})", "job creation", created,
       R"(Nesting job creation failed (409): {"why": "dup"})"},
      {201, R"({"status":"success"})", "job creation", created, nullptr},
      {201, R"({"status":"success"})", "input upload", ok, "Nesting input upload failed with HTTP 201."},
      {200, R"([1,2])", "job details", ok, "Server returned an invalid job details response."},
      {200, R"({"status":"SUCCESS"})", "job details", ok, "Server returned an invalid job details response."},
      {200, R"({"status":" success"})", "job details", ok, "Server returned an invalid job details response."},
      {200, R"({"status":true})", "job details", ok, "Server returned an invalid job details response."},
      {200, R"({"job":{}})", "job details", ok, "Server returned an invalid job details response."},
      {200, "", "job details", ok, "Server returned invalid JSON for job details."},
      {200, "{", "job inbox", ok, "Server returned invalid JSON for job inbox."},
      {200, R"({"status":"success","job":{"a":1}})", "job details", ok, nullptr},
  };
  for (const Case& c : cases) {
    if (c.error) {
      EXPECT_EQ(error_of([&] { _checked_json_response(reply(c.status, c.body), c.label, c.accepted); }), c.error)
          << c.body;
    } else {
      // An accepted reply comes back whole, with its status field, and is not reduced to the job
      // inside it.
      const ordered_json got = _checked_json_response(reply(c.status, c.body), c.label, c.accepted);
      EXPECT_EQ(got, ordered_json::parse(c.body));
    }
  }
}
