/*
 * Checks both directions of an input package: downloading a job's three files into a folder, and
 * submitting a local package again as a new job. Downloads are scripted with size and digest
 * headers that can be made wrong, and the tests then look at which files remain on disk. Reruns
 * are followed from the source folder through the copied and rewritten files to the create and
 * upload requests. The refusal tests also check how far the client got before it stopped.
 */
#include <gtest/gtest.h>

#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "job_fixture.hpp"

using namespace movra::jobs;
using namespace movra::jobs::testing;
namespace fs = std::filesystem;
using movra::common::sha256_hex;

namespace {

class Inputs : public JobFixture {
 protected:
  std::string route(const char* kind) { return "GET /api/vizadazu/jobs/" + JOB + "/inputs/" + kind; }
  // Builds a download reply whose size and digest headers match the bytes. A non-empty size or sha
  // replaces the computed value to provoke a mismatch, and with_headers false leaves both headers
  // out.
  Reply input(const std::string& bytes, bool with_headers = true, const std::string& size = "",
              const std::string& sha = "") {
    Reply r(200, bytes, "application/octet-stream");
    if (with_headers) {
      r.headers.push_back({"X-VizaDazu-Input-Bytes", size.empty() ? std::to_string(bytes.size()) : size});
      r.headers.push_back({"X-VizaDazu-Input-SHA256", sha.empty() ? sha256_hex(bytes) : sha});
    }
    return r;
  }
  // Scripts the three downloads. The client-job reply has no receipt headers, so the successful
  // tests also show that a download without them is accepted.
  void script(const std::string& manifest = MANIFEST) {
    svc.reply(route("source-svg"), {input("<svg/>")});
    svc.reply(route("source-manifest"), {input(manifest)});
    svc.reply(route("client-job"), {input(CLIENT_JOB, false)});
  }
  std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }
};

}  // namespace

TEST_F(Inputs, DownloadsTheThreeInputsIntoTheJobsFolder) {
  script();
  const SubmittedNestJob job = client->materialize_input_package(" " + JOB + " ", dir.path() / "cache");
  // The client reports resolved paths, so the expected folder is resolved too. Otherwise a symlink
  // in the temporary path would make equal folders differ.
  const fs::path folder = fs::weakly_canonical(dir.path() / "cache" / JOB);
  // The last two values, 3 and 2, are the expected part count and the design count taken from the
  // manifest. The request id is made from the job id, as no request created this package.
  EXPECT_EQ(job, (SubmittedNestJob{JOB, "job-inbox-cache-" + JOB, folder, folder / "input.svg",
                                   folder / "source_manifest.json", folder / "job.json", 3, 2}));
  EXPECT_EQ(slurp(folder / "source_manifest.json"), MANIFEST);
  EXPECT_EQ(folder_names(folder), (std::vector<std::string>{"input.svg", "job.json", "source_manifest.json"}));
  EXPECT_EQ(svc.log()[0].header("x-hwid"), "machine-1");

  // Missing or zero counts give 1; upper-case digests with blanks match.
  svc.reply(route("source-manifest"), {input(R"({"expected_part_count":0})", true, "", "  " + [] {
              std::string s = sha256_hex(R"({"expected_part_count":0})");
              for (char& c : s) c = static_cast<char>(std::toupper(c));
              return s;
            }() + " ")});
  // The same folder is used again, so this also checks that existing files are replaced. The count
  // of 0 and the missing design count both become 1.
  const SubmittedNestJob again = client->materialize_input_package(JOB, dir.path() / "cache");
  EXPECT_EQ(again.expected_part_count, 1);
  EXPECT_EQ(again.design_count, 1);
}

TEST_F(Inputs, RefusalsKeepTheEarlierFileAndLeaveNoPart) {
  script();
  client->materialize_input_package(JOB, dir.path() / "cache");
  const fs::path folder = fs::weakly_canonical(dir.path() / "cache" / JOB);
  struct Case {
    Reply manifest_reply;
    std::string error;
  };
  // The first case claims 99 bytes for a body of 2. The empty body has a receipt of 0 that agrees,
  // yet it is still refused. A 206 fails like an error status although it is in the 2xx range.
  const std::vector<Case> cases = {
      {input("{}", true, "99"), "Downloaded source_manifest.json size does not match the server receipt."},
      {input("{}", true, "", std::string(64, 'a')), "Downloaded source_manifest.json failed SHA-256 verification."},
      {input("", true, "0"), "Downloaded source_manifest.json is empty."},
      {Reply(404, R"({"error":"gone"})"), "Nesting source-manifest download failed (404): gone"},
      {Reply(206, "{}"), "Nesting source-manifest download failed with HTTP 206."},
  };
  for (const Case& c : cases) {
    // A changed drawing shows where the run stopped: the SVG comes before the manifest, so it is
    // already replaced when the manifest fails.
    svc.reply(route("source-svg"), {input("<svg id='new'/>")});
    svc.reply(route("source-manifest"), {c.manifest_reply});
    EXPECT_EQ(error_of([&] { client->materialize_input_package(JOB, dir.path() / "cache"); }), c.error);
    EXPECT_EQ(slurp(folder / "input.svg"), "<svg id='new'/>");    // finished before the failure
    EXPECT_EQ(slurp(folder / "source_manifest.json"), MANIFEST);  // the earlier file stays
    EXPECT_EQ(folder_names(folder), (std::vector<std::string>{"input.svg", "job.json", "source_manifest.json"}));
  }
  // A size header that is no number fails as a conversion, after the body, and leaves no part either.
  svc.reply(route("source-manifest"), {input("{}", true, "12abc")});
  EXPECT_THROW(client->materialize_input_package(JOB, dir.path() / "cache"), std::invalid_argument);
  EXPECT_EQ(folder_names(folder), (std::vector<std::string>{"input.svg", "job.json", "source_manifest.json"}));
}

TEST_F(Inputs, RerunCopiesRewritesAndSubmitsAFreshJob) {
  const fs::path source = dir.path() / "pkg";
  dir.write("pkg/input.svg", "<svg/>");
  const std::string manifest = "\xEF\xBB\xBF" + MANIFEST;  // a rerun accepts a byte-order mark
  dir.write("pkg/source_manifest.json", manifest);
  // The old stage and the non-object settings must be replaced, while contract_version and name
  // must survive. The byte-order mark must not stop the parsing.
  dir.write("pkg/job.json",
            "\xEF\xBB\xBF{\"stage\":\"old\",\"contract_version\":\"v\",\"settings\":1,\"name\":\"\xC3\xA9\"}");
  // An extra file in the source folder, which must not be copied to the new package.
  dir.write("pkg/disconnected_geometry_preflight.json", "{}");
  fs::permissions(source / "input.svg", fs::perms(0640));
  // An old time and an unusual mode are set so that a plain copy, which would get the current
  // time, can be told from one that keeps the attributes.
  fs::last_write_time(source / "input.svg", fs::file_time_type::clock::now() - std::chrono::hours(48));
  svc.reply("POST /api/vizadazu/jobs", {{201, created_reply(JOB2)}});
  svc.reply("POST /api/vizadazu/jobs/" + JOB2 + "/inputs", {{200, R"({"status":"success"})"}});
  RerunFromLocalPackageArgs a;
  a.parent_job_id = " " + JOB + " ";
  a.local_directory = source;
  a.settings = ordered_json::parse(R"({"quick_nest":true})");
  a.work_root = dir.path() / "work";
  a.client_version = "1.2.3";
  // Zero attempts is raised to 1, as the max_attempts at the end of the create body shows.
  a.max_attempts = 0;
  const SubmittedNestJob job = client->rerun_from_local_package(a);
  EXPECT_EQ(job.job_id, JOB2);
  EXPECT_EQ(job.client_request_id.rfind("movra-job-inbox-rerun-", 0), 0u);
  // The prefix has 22 characters, which leaves 32 for the part that makes the id unique.
  EXPECT_EQ(job.client_request_id.size(), 54u);
  EXPECT_EQ(job.local_directory, fs::weakly_canonical(dir.path() / "work" / job.client_request_id));
  EXPECT_EQ(folder_names(job.local_directory),
            (std::vector<std::string>{"input.svg", "job.json", "source_manifest.json"}));
  // The manifest is copied byte for byte with its byte-order mark, and the digest in the create
  // request covers those same bytes.
  EXPECT_EQ(slurp(job.source_manifest), manifest);
  EXPECT_EQ(fs::status(job.source_svg).permissions(), fs::perms(0640));
  EXPECT_EQ(fs::last_write_time(job.source_svg), fs::last_write_time(source / "input.svg"));
  // Replaced keys keep their old position and the new job_id goes last. The file is indented by
  // two and holds the accented letter as raw UTF-8.
  EXPECT_EQ(slurp(job.client_job),
            "{\n  \"stage\": \"11A-job-inbox-rerun\",\n  \"contract_version\": \"v\",\n"
            "  \"settings\": {\n    \"quick_nest\": true\n  },\n  \"name\": \"\xC3\xA9\",\n"
            "  \"job_id\": \"" +
                JOB2 + "\"\n}");
  const auto create = svc.requests("POST /api/vizadazu/jobs");
  ASSERT_EQ(create.size(), 1u);
  // Creation and upload share one request id as their key, and the working folder is named after
  // it too.
  EXPECT_EQ(create[0].header("Idempotency-Key"), job.client_request_id);
  EXPECT_EQ(create[0].body, R"({"client_request_id": ")" + job.client_request_id +
                                R"(", "sheet_width_mm": 600.0, "sheet_height_mm": 400.0, "expected_part_count": 3, )"
                                R"("design_count": 2, "settings": {"quick_nest": true}, "submission": {"source": )"
                                R"("movra-job-inbox-rerun", "client_version": "1.2.3", "parent_job_id": ")" +
                                JOB + R"(", "target_software": "", "source_manifest_sha256": ")" +
                                sha256_hex(manifest) + R"("}, "max_attempts": 1})");
  const auto upload = svc.requests("POST /api/vizadazu/jobs/" + JOB2 + "/inputs");
  ASSERT_EQ(upload.size(), 1u);
  EXPECT_EQ(upload[0].parts[3].filename, "job.json");
  // What is sent must be the rewritten job file, not the one in the source folder.
  EXPECT_EQ(upload[0].parts[3].content, slurp(job.client_job));
  EXPECT_EQ(upload[0].header("Idempotency-Key"), job.client_request_id);
}

TEST_F(Inputs, RerunRefusals) {
  const fs::path source = dir.path() / "pkg";
  // Rewrites the whole source package for each case, so no case depends on files left by the one
  // before.
  auto package = [&](const std::string& manifest, const std::string& job) {
    dir.write("pkg/input.svg", "<svg/>");
    dir.write("pkg/source_manifest.json", manifest);
    dir.write("pkg/job.json", job);
  };
  RerunFromLocalPackageArgs a;
  a.parent_job_id = JOB;
  a.local_directory = source;
  a.work_root = dir.path() / "work";
  struct Case {
    std::string manifest;
    std::string job;
    std::string error;
  };
  // An empty job.json counts as missing. The texts ending in a colon are prefixes, since the
  // parser's own message follows them.
  const std::vector<Case> cases = {
      {MANIFEST, "", "Prepared local package is missing job.json."},
      {"{", "{}", "Prepared source manifest is invalid: "},
      {"\xFF{}", "{}", "Prepared source manifest is invalid: "},
      {"[]", "{}", "Prepared source manifest is not a JSON object."},
      {R"({"sheet":[]})", "{}", "Prepared source manifest has no sheet object."},
  };
  for (const Case& c : cases) {
    package(c.manifest, c.job);
    const std::string e = error_of([&] { client->rerun_from_local_package(a); });
    // Cutting the message to the expected length makes this a prefix check for each case.
    EXPECT_EQ(e.substr(0, c.error.size()), c.error);
  }
  a.parent_job_id = "nope";
  EXPECT_EQ(error_of([&] { client->rerun_from_local_package(a); }), "Invalid Stage 10 job ID.");
  // None of the refusals so far may have created the work folder.
  EXPECT_FALSE(fs::exists(dir.path() / "work"));
  // A job file that is not UTF-8 is refused before a job is created.
  a.parent_job_id = JOB;
  package(MANIFEST, "{\"a\":\"\xFF\"}");
  EXPECT_THROW(client->rerun_from_local_package(a), movra::common::Utf8Error);
  EXPECT_TRUE(svc.log().empty());
  // A job file that is JSON but no object becomes one with only the three keys; 201 to the upload is refused.
  package(MANIFEST, "[1,2]");
  // Creation accepts 200 as well as 201, while the upload below does not accept 201.
  svc.reply("POST /api/vizadazu/jobs", {{200, created_reply(JOB2)}});
  svc.reply("POST /api/vizadazu/jobs/" + JOB2 + "/inputs", {{201, R"({"status":"success"})"}});
  EXPECT_EQ(error_of([&] { client->rerun_from_local_package(a); }),
            "Nesting job inbox rerun upload failed with HTTP 201.");
  const auto upload = svc.requests("POST /api/vizadazu/jobs/" + JOB2 + "/inputs");
  // The 201 is not retried, so exactly one upload was sent.
  ASSERT_EQ(upload.size(), 1u);
  EXPECT_EQ(upload[0].parts[3].content,
            "{\n  \"job_id\": \"" + JOB2 + "\",\n  \"settings\": {},\n  \"stage\": \"11A-job-inbox-rerun\"\n}");
  // A success reply without a job record is refused, since there would be no id to upload to.
  svc.reply("POST /api/vizadazu/jobs", {{200, R"({"status":"success"})"}});
  EXPECT_EQ(error_of([&] { client->rerun_from_local_package(a); }), "Server returned no fresh nesting job.");
}
