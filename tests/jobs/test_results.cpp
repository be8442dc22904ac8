/*
 * Runs the result client against a scripted service: listing a job's artifacts, choosing one,
 * downloading it and unpacking it into a folder named after the job. Each test first scripts the
 * listing and, where it downloads, the reply for the artifact, then compares the returned record
 * or the exact error text. The size and hash in a listing are computed from given bytes, so a test
 * can make the listing and the download agree or differ on purpose. The refusal tests also look at
 * the disk afterwards, because a failed download must not damage an earlier result.
 */
#include <gtest/gtest.h>

#include "common/sha256.hpp"
#include "job_fixture.hpp"

using namespace movra::jobs;
using namespace movra::jobs::nest_result_client;
using namespace movra::jobs::testing;
namespace fs = std::filesystem;
using movra::common::sha256_hex;

namespace {

// When nothing is thrown, the fixed text comes back and the comparison fails with a readable
// message. An exception of another type passes through and fails the test itself.
std::string result_error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const NestResultClientError& e) {
    return e.what();
  }
  return "(no NestResultClientError)";
}

// The size and hash are taken from the bytes, so a record is consistent unless a test changes it.
// The field named extra is there to show that unknown artifact fields do not reach the caller.
ordered_json artifact(const std::string& id, const std::string& bytes, const std::string& filename,
                      bool primary = false) {
  ordered_json a = ordered_json::object();
  a["artifact_id"] = id;
  a["kind"] = "bundle";
  a["filename"] = filename;
  a["size_bytes"] = bytes.size();
  a["sha256"] = sha256_hex(bytes);
  a["primary"] = primary;
  a["extra"] = "dropped";
  return a;
}

class Results : public JobFixture {
 protected:
  std::string listing_route() { return "GET /api/vizadazu/jobs/" + JOB + "/results"; }
  std::string download_route(const std::string& id) {
    return "GET /api/vizadazu/jobs/" + JOB + "/results/" + id + "/download";
  }
  // Sets the reply for the listing route, so a test calls it again to change what the next listing
  // says. The note is an unknown field at the top level, which the client keeps, unlike unknown
  // fields inside an artifact.
  void script(const std::vector<ordered_json>& artifacts) {
    ordered_json listing = ordered_json::object();
    listing["status"] = "success";
    listing["job_id"] = JOB;
    listing["note"] = "kept";
    listing["artifacts"] = artifacts;
    svc.reply(listing_route(), {{200, listing.dump()}});
  }
  ListNestResultsArgs listing_args() { return {svc.api(), "secret-key", "machine-1", JOB, 30.0, nullptr}; }
  std::vector<std::string> names(const fs::path& d) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

}  // namespace

TEST_F(Results, ListingChecksEveryArtifact) {
  // The first id has blanks and capitals and must come back trimmed and in lower case. In its
  // filename the # and the two-byte \xC3\xA9 each become a single underscore, giving "out_1
  // _.zip".
  script({artifact(" RESULT-Bundle ", "zip", "out#1 \xC3\xA9.zip"), artifact("log", "x", "log.txt", true)});
  const ordered_json listing = list_nest_results(listing_args());
  EXPECT_EQ(listing["note"], "kept");
  ASSERT_EQ(listing["artifacts"].size(), 2u);
  // Comparing the dumped text also fixes the order of the fields. The media type and download path
  // were not sent, so they appear with their defaults.
  EXPECT_EQ(
      listing["artifacts"][0].dump(),
      R"({"artifact_id":"result-bundle","kind":"bundle","filename":"out_1 _.zip","media_type":"application/octet-stream","size_bytes":3,"sha256":")" +
          sha256_hex("zip") + R"(","primary":false,"download_path":""})");

  struct Case {
    std::function<void(ordered_json&)> change;
    std::string error;
  };
  // Each change spoils one thing in the second record, while the first record stays valid with the
  // id log. LOG is therefore refused as a duplicate: it equals log once it is in lower case.
  const std::vector<Case> cases = {
      {[](ordered_json& a) { a["artifact_id"] = ".hidden"; }, "Server returned an invalid result artifact ID."},
      {[](ordered_json& a) { a["artifact_id"] = std::string(129, 'a'); },
       "Server returned an invalid result artifact ID."},
      {[](ordered_json& a) { a["artifact_id"] = "LOG"; }, "Server returned an invalid result artifact ID."},
      {[](ordered_json& a) { a["sha256"] = std::string(63, 'a'); }, "Server returned an invalid result SHA-256."},
      {[](ordered_json& a) { a.erase("size_bytes"); }, "Server returned an invalid result file size."},
      {[](ordered_json& a) { a["size_bytes"] = -1; }, "Server returned an invalid result file size."},
      {[](ordered_json& a) { a["filename"] = "../x.zip"; }, "Unsafe result filename returned by server."},
      {[](ordered_json& a) { a["filename"] = "C:x.zip"; }, "Unsafe result filename returned by server."},
      {[](ordered_json& a) { a["filename"] = ".."; }, "Unsafe result filename returned by server."},
      {[](ordered_json& a) { a.erase("filename"); }, "Unsafe result filename returned by server."},
      {[](ordered_json& a) { a = 3; }, "Server returned an invalid result artifact record."},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so one change cannot carry over into the next.
    ordered_json second = artifact("a2", "y", "b.zip");
    c.change(second);
    script({artifact("log", "x", "log.txt"), second});
    EXPECT_EQ(result_error_of([&] { list_nest_results(listing_args()); }), c.error);
  }
  struct ReplyCase {
    Reply reply;
    std::string error;
  };
  // The reply with the upper-case job id has no artifacts either, yet it gets the listing error,
  // so the id is checked before the artifacts are counted. Error replies show the server's detail
  // when there is one; the error field alone gives just the status. A 201 counts as a failure too.
  const std::vector<ReplyCase> replies = {
      {{200, R"({"status":"success","job_id":")" + JOB + R"(","artifacts":[]})"},
       "Completed Stage 10 job has no downloadable artifacts."},
      {{200, R"({"status":"success","job_id":"DN-20261227-0123456789ABCDEF","artifacts":[]})"},
       "Server returned an invalid Stage 10 result listing."},
      {{200, "[]"}, "Server returned an invalid response object."},
      {{200, "nope"}, "Server returned invalid JSON."},
      {{404, R"({"detail":"Unknown job","error":"x"})"}, "Stage 10 result request failed (404): Unknown job"},
      {{500, R"({"error":"x"})"}, "Stage 10 result request failed with HTTP 500."},
      {{201, "{}"}, "Stage 10 result request failed with HTTP 201."},
  };
  for (const ReplyCase& c : replies) {
    svc.reply(listing_route(), {c.reply});
    EXPECT_EQ(result_error_of([&] { list_nest_results(listing_args()); }), c.error);
  }
  ListNestResultsArgs blank = listing_args();
  blank.api_key = " ";
  const size_t before = svc.log().size();
  EXPECT_EQ(result_error_of([&] { list_nest_results(blank); }), "API key and HWID are required for result download.");
  // The blank key is refused before any request goes out, so the service's log has not grown.
  EXPECT_EQ(svc.log().size(), before);
}

TEST_F(Results, SelectionAndSafeNames) {
  const ordered_json entries = ordered_json::parse(
      R"([{"artifact_id":"a","primary":false},{"artifact_id":"b","primary":true},{"artifact_id":"result-bundle","primary":false},{"artifact_id":"c","primary":true}])");
  // Without a requested id, result-bundle wins even over entries marked primary. With it gone, the
  // first primary entry is taken, b before c, and a lone entry that is not primary still serves.
  EXPECT_EQ(_select_artifact(entries, std::nullopt)["artifact_id"], "result-bundle");
  EXPECT_EQ(_select_artifact(ordered_json::array({entries[0], entries[1], entries[3]}), std::nullopt)["artifact_id"],
            "b");
  EXPECT_EQ(_select_artifact(ordered_json::array({entries[0]}), std::nullopt)["artifact_id"], "a");
  EXPECT_EQ(_select_artifact(entries, std::string("  C "))["artifact_id"], "c");
  // An empty string is a request for an invalid id; only nullopt asks for the default choice.
  EXPECT_EQ(result_error_of([&] { _select_artifact(entries, std::string("")); }), "Invalid result artifact ID.");
  EXPECT_EQ(result_error_of([&] { _select_artifact(entries, std::string("zz")); }),
            "Requested result artifact was not found.");
  // A name of 200 characters is cut to 180. Blanks at the ends are dropped, while inner blanks,
  // brackets and hyphens stay.
  EXPECT_EQ(_safe_filename(ordered_json(std::string(200, 'n'))).size(), 180u);
  EXPECT_EQ(_safe_filename(ordered_json(" a(1) b-c.zip ")), "a(1) b-c.zip");
}

TEST_F(Results, DownloadResultExtractsAZipIntoAFreshFolder) {
  // The entries are out of order and include a bare folder with a directory mode. The list of
  // extracted files must come back sorted and leave that folder out.
  const std::string bundle = zip_bytes({{"b/part.dxf", "DXF"}, {"a.txt", "A"}, {"empty/", "", 040755}});
  // The log is marked primary, but the bundle is the one downloaded, by the same rule the
  // selection test checks.
  script({artifact("result-bundle", bundle, "result.zip"), artifact("log", "x", "log.txt", true)});
  svc.reply(download_route("result-bundle"),
            {{200,
              bundle,
              "application/zip",
              {{"X-VizaDazu-Artifact-Id", " Result-Bundle "}, {"X-VizaDazu-Artifact-SHA256", sha256_hex(bundle)}}}});
  const fs::path out = dir.path() / "out";
  const DownloadedNestResult r = client->download_result(JOB, out);
  // The client reports paths with links resolved, so the expected folder is resolved the same way;
  // otherwise a temporary folder reached through a link would not compare equal.
  const fs::path folder = fs::weakly_canonical(out);
  EXPECT_EQ(r.bundle, (DownloadedArtifact{JOB, "result-bundle", folder / "result.zip", "result.zip", bundle.size(),
                                          sha256_hex(bundle), "bundle"}));
  EXPECT_EQ(slurp(r.bundle.path), bundle);
  EXPECT_EQ(r.extraction_directory, folder / ("ZudiDoda_" + JOB));
  EXPECT_EQ(r.extracted_files,
            (std::vector<fs::path>{r.extraction_directory / "a.txt", r.extraction_directory / "b" / "part.dxf"}));
  // Just the archive and the unpacked folder are left; a staging file or folder would be a third
  // name.
  EXPECT_EQ(names(folder), (std::vector<std::string>{"ZudiDoda_" + JOB, "result.zip"}));
  const auto sent = svc.requests(download_route("result-bundle"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("x-api-key"), "secret-key");
}

TEST_F(Results, DownloadRefusalsKeepTheEarlierFileAndResultFolder) {
  const std::string first = zip_bytes({{"first.txt", "1"}});
  script({artifact("result-bundle", first, "result.zip")});
  svc.reply(download_route("result-bundle"), {{200, first, "application/zip"}});
  const fs::path out = dir.path() / "out";
  client->download_result(JOB, out);
  const fs::path folder = fs::weakly_canonical(out);
  // Taken after one good download, so it holds the state that each refusal below must leave
  // unchanged.
  const std::vector<std::string> before = names(folder);

  const std::string second = zip_bytes({{"second.txt", "2"}});
  struct Case {
    Reply reply;
    std::string error;
  };
  // Each reply gets past the checks before the one it is meant to fail. The tail adds four bytes
  // and trips the size check, while the run of x has the right size and so reaches the hash check.
  const std::vector<Case> cases = {
      {{200, second + "tail", "application/zip"},
       "Downloaded result size mismatch: expected " + std::to_string(second.size()) + ", received " +
           std::to_string(second.size() + 4) + "."},
      {{200, std::string(second.size(), 'x'), "application/zip"}, "Downloaded result failed SHA-256 verification."},
      {{200, second, "application/zip", {{"X-VizaDazu-Artifact-Id", "other"}}},
       "Downloaded artifact ID does not match the request."},
      {{200, second, "application/zip", {{"X-VizaDazu-Artifact-SHA256", std::string(64, '0')}}},
       "Downloaded artifact hash header does not match the listing."},
      {{503, R"({"detail":"busy"})"}, "Stage 10 result request failed (503): busy"},
      {{200, zip_bytes({{"../evil.txt", "x"}}), "application/zip"}, "Unsafe path found in nesting ZIP package."},
      {{200, zip_bytes({{"only/", "", 040755}}), "application/zip"}, "Downloaded result package contained no files."},
  };
  for (const Case& c : cases) {
    // The last two cases must fail while unpacking, so the listing has to describe the very body
    // that is sent. The others list the good archive and send something that differs from it.
    // rfind with position 0 tests only the start of the text.
    const std::string listed =
        c.error.rfind("Unsafe path", 0) == 0 || c.error.rfind("Downloaded result package", 0) == 0 ? c.reply.body
                                                                                                   : second;
    script({artifact("result-bundle", listed, "result.zip")});
    svc.reply(download_route("result-bundle"), {c.reply});
    EXPECT_EQ(error_of([&] { client->download_result(JOB, out); }), c.error);
    // The earlier result folder is intact and no temp of any kind is left.
    EXPECT_EQ(slurp(folder / ("ZudiDoda_" + JOB) / "first.txt"), "1") << c.error;
    EXPECT_EQ(names(folder), before) << c.error;
    // In the two unpacking cases the download itself matched its listing, so nothing is promised
    // here about result.zip. In the others the first archive must still be there byte for byte.
    if (c.error.rfind("Unsafe path", 0) != 0 && c.error.rfind("Downloaded result package", 0) != 0) {
      EXPECT_EQ(slurp(folder / "result.zip"), first) << c.error;
    }
  }
}

TEST_F(Results, PlainFilesAreCopiedAndUnsafeDestinationsRefused) {
  const std::string text = "not a zip";
  script({artifact("report", text, "report.txt")});
  svc.reply(download_route("report"), {{200, text, "text/plain"}});
  const fs::path out = dir.path() / "out";
  // The third argument replaces the server's filename and goes through the same cleaning, so #
  // becomes an underscore.
  const DownloadedNestResult r = client->download_result(JOB, out, std::string("my report #2.txt"));
  EXPECT_EQ(r.bundle.filename, "my report _2.txt");
  // Content that is not a ZIP is placed in the result folder under the same name, so callers find
  // their files there in both cases.
  EXPECT_EQ(r.extracted_files, std::vector<fs::path>{r.extraction_directory / "my report _2.txt"});
  EXPECT_EQ(slurp(r.extracted_files[0]), text);

  EXPECT_EQ(error_of([&] { client->download_result(JOB, out, std::string("a/b.txt")); }),
            "Unsafe result filename returned by server.");
  // An empty name is refused and does not fall back to the server's filename.
  EXPECT_EQ(error_of([&] { client->download_result(JOB, out, std::string("")); }),
            "Unsafe result filename returned by server.");
  // A link of that name leading out of the folder is refused before anything is written.
  const fs::path outside = dir.write("elsewhere/victim.txt", "keep");
  // The link sits inside the download folder and has an acceptable name, so only resolving it
  // shows that the write would land elsewhere.
  fs::create_symlink(outside, fs::weakly_canonical(out) / "link.txt");
  EXPECT_EQ(error_of([&] { client->download_result(JOB, out, std::string("link.txt")); }),
            "Unsafe result download destination.");
  EXPECT_EQ(slurp(outside), "keep");
  EXPECT_EQ(error_of([&] { client->download_result("bad", out); }), "Invalid Stage 10 job ID.");
}
