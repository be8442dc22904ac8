/*
 * Runs whole job submissions through prepare_and_submit against a scripted service and compares
 * requests, disk contents and error texts with literal expectations. A submission checks its
 * arguments, posts the source files for preparation, unpacks the returned ZIP into a folder named
 * after the request ID, may run a geometry preflight, then creates the job and uploads the package
 * files. The tests stop this sequence at successive points to see which files and requests remain.
 * They share the fixture's temporary folder, service and client, so replies must be scripted
 * before a submission that gets as far as the service.
 */
#include <gtest/gtest.h>

#include "common/atomic_file.hpp"
#include "common/sha256.hpp"
#include "job_fixture.hpp"

using namespace movra::jobs;
using namespace movra::jobs::testing;
namespace fs = std::filesystem;

namespace {

// Supplies one complete set of arguments and the replies that let it succeed, so a test states
// just its own deviation. Both helpers may be called repeatedly within a test: args() writes the
// same three source files again and returns a separate value each time.
class Submission : public JobFixture {
 protected:
  // No project path and no asker are set here, so a submission made from the plain value runs no
  // preflight.
  PrepareAndSubmitArgs args() {
    PrepareAndSubmitArgs a;
    // File names are replaced on the way out: photo.PNG is sent as item_0000.png, and scan, which
    // has no extension, as item_0002.png with the type application/octet-stream.
    a.source_paths = {dir.write("art/photo.PNG", "PNGBYTES"), dir.write("art/logo.svg", "<svg/>"),
                      dir.write("art/scan", "RAW")};
    // Sizes and quantities arrive as numbers or as text. Quantity 0.4 is sent as 1, the text "7"
    // as 7 and 2.9 as 2: the fraction is cut off and a result of zero is raised to one. The empty
    // upload_name in the third spec counts as not given and is filled with the generated name.
    a.item_specs = {
        ordered_json::parse(R"({"target_w_mm":100,"target_h_mm":"50.5","target_qty":0.4,"preserve_aspect":true})"),
        ordered_json::parse(R"({"target_w_mm":20,"target_h_mm":20,"target_qty":"7","display_name":"Stra\u00dfe"})"),
        ordered_json::parse(R"({"target_w_mm":1,"target_h_mm":2,"target_qty":2.9,"upload_name":"","reduction":3})")};
    a.sheet_width_mm = 600;
    // Small enough to need an exponent: both the form field and the JSON body must write it as
    // 1e-05.
    a.sheet_height_mm = 0.00001;
    a.item_width_mm = 0.5;
    a.settings = ordered_json::parse(R"({"quick_nest":false,"seed":null,"rotation_count":4})");
    a.target_software = "lightburn";
    a.movra_output_folder = "";
    a.work_root = dir.path() / "work";
    a.client_version = "1.2.3";
    // The blanks around the ID are trimmed before use, so the folder name, the Idempotency-Key
    // headers and the JSON body all carry the bare ID.
    a.client_request_id = "  movra-test-request-0001 ";
    return a;
  }
  // Covers the three routes in the order a submission requests them. The upload route contains the
  // job ID that the creation reply hands out, so both must name the same job.
  void script_happy_path() {
    svc.reply("POST /api/prepare_vizadazu_job", {{200, good_package(), "application/zip"}});
    svc.reply("POST /api/vizadazu/jobs", {{201, created_reply()}});
    svc.reply("POST /api/vizadazu/jobs/" + JOB + "/inputs", {{200, R"({"status":"success"})"}});
  }
};

}  // namespace

TEST_F(Submission, PreparationFormCreationBodyAndUploadAreExact) {
  script_happy_path();
  const SubmittedNestJob job = client->prepare_and_submit(args());
  // The client reports resolved paths, so the expectation is resolved too; a temporary folder
  // reached through a symbolic link would otherwise compare unequal.
  const fs::path package = fs::weakly_canonical(dir.path() / "work" / "movra-test-request-0001");
  // The last two values are the part count and the design count. Three source files were sent, so
  // a design count of 2 cannot be the number of items.
  EXPECT_EQ(job, (SubmittedNestJob{JOB, "movra-test-request-0001", package, package / "input.svg",
                                   package / "source_manifest.json", package / "job.json", 3, 2}));
  // The downloaded ZIP lies beside the package folder while it is unpacked and is removed
  // afterwards, while members in subfolders keep their place.
  EXPECT_FALSE(fs::exists(dir.path() / "work" / "movra-test-request-0001.zip"));
  EXPECT_EQ(slurp(package / "extra" / "readme.txt"), "more");

  const auto prep = svc.requests("POST /api/prepare_vizadazu_job");
  ASSERT_EQ(prep.size(), 1u);
  EXPECT_EQ(prep[0].header("x-api-key"), "secret-key");
  EXPECT_EQ(prep[0].header("x-hwid"), "machine-1");
  // The preparation request carries no idempotency key; creation and upload below both repeat the
  // request ID in that header.
  EXPECT_EQ(prep[0].header("Idempotency-Key"), "");
  // A null filename means that the form part must have no filename at all, which is not the same
  // as an empty one.
  struct Expected {
    const char* name;
    std::string content;
    const char* filename;
    const char* type;
  };
  // Order counts, because parts are compared by index. Numbers are written with a decimal point
  // (600 becomes 600.0), JSON has a blank after each comma and colon, and characters outside ASCII
  // are escaped. A key already present in a spec keeps its place when its value is replaced, and
  // missing keys are appended: the third spec has upload_name before reduction and display_name at
  // the end, while the second gains upload_name last.
  const std::vector<Expected> expected = {
      {"target_qty_per_item", "1", nullptr, ""},
      {"sheet_w_mm", "600.0", nullptr, ""},
      {"sheet_h_mm", "1e-05", nullptr, ""},
      {"item_w_mm", "0.5", nullptr, ""},
      {"reduction", "0", nullptr, ""},
      {"width_map_json", R"({"item_0000.png": 100.0, "item_0001.svg": 20.0, "item_0002.png": 1.0})", nullptr, ""},
      {"height_map_json", R"({"item_0000.png": 50.5, "item_0001.svg": 20.0, "item_0002.png": 2.0})", nullptr, ""},
      {"qty_map_json", R"({"item_0000.png": 1, "item_0001.svg": 7, "item_0002.png": 2})", nullptr, ""},
      {"item_specs_json",
       R"([{"target_w_mm": 100.0, "target_h_mm": 50.5, "target_qty": 1, "preserve_aspect": true, "upload_name": "item_0000.png", "display_name": "photo.PNG"}, )"
       R"({"target_w_mm": 20.0, "target_h_mm": 20.0, "target_qty": 7, "display_name": "Stra\u00dfe", "upload_name": "item_0001.svg"}, )"
       R"({"target_w_mm": 1.0, "target_h_mm": 2.0, "target_qty": 2, "upload_name": "item_0002.png", "reduction": 3, "display_name": "scan"}])",
       nullptr, ""},
      {"vizadazu_settings_json", R"({"quick_nest": false, "seed": null, "rotation_count": 4})", nullptr, ""},
      {"target_software", "lightburn", nullptr, ""},
      {"movra_output_folder", "", nullptr, ""},
      {"files", "PNGBYTES", "item_0000.png", "image/png"},
      {"files", "<svg/>", "item_0001.svg", "image/svg+xml"},
      {"files", "RAW", "item_0002.png", "application/octet-stream"},
  };
  // Must stop the test on a mismatch, since the loop indexes the received parts by the expected
  // count.
  ASSERT_EQ(prep[0].parts.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const Part& p = prep[0].parts[i];
    EXPECT_EQ(p.name, expected[i].name) << i;
    EXPECT_EQ(p.content, expected[i].content) << i;
    EXPECT_EQ(p.has_filename, expected[i].filename != nullptr) << i;
    if (expected[i].filename) {
      EXPECT_EQ(p.filename, expected[i].filename) << i;
    }
    EXPECT_EQ(p.content_type, expected[i].type) << i;
  }

  const auto create = svc.requests("POST /api/vizadazu/jobs");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0].header("Idempotency-Key"), "movra-test-request-0001");
  EXPECT_EQ(create[0].header("Content-Type"), "application/json");
  // Compared as text, so key order and number format are fixed as well. The manifest hash covers
  // the bytes of MANIFEST as unpacked; hashing a parsed and rewritten manifest would give another
  // value.
  EXPECT_EQ(
      create[0].body,
      R"({"client_request_id": "movra-test-request-0001", "sheet_width_mm": 600.0, "sheet_height_mm": 1e-05, )"
      R"("expected_part_count": 3, "design_count": 2, "settings": {"quick_nest": false, "seed": null, "rotation_count": 4}, )"
      R"("submission": {"source": "movra-client-stage10j", "client_version": "1.2.3", "target_software": "lightburn", )"
      R"("prepared_contract_version": "movra-vizadazu-handoff-v1", "source_manifest_sha256": ")" +
          movra::common::sha256_hex(MANIFEST) + R"("}, "max_attempts": 2})");

  const auto upload = svc.requests("POST /api/vizadazu/jobs/" + JOB + "/inputs");
  ASSERT_EQ(upload.size(), 1u);
  EXPECT_EQ(upload[0].header("Idempotency-Key"), "movra-test-request-0001");
  // One plain field and three files. The package's job.json goes up under the name
  // client_job.json, and the manifest must arrive byte for byte, matching the hash sent at
  // creation.
  ASSERT_EQ(upload[0].parts.size(), 4u);
  EXPECT_EQ(upload[0].parts[0].name, "auto_enqueue");
  EXPECT_EQ(upload[0].parts[0].content, "true");
  EXPECT_EQ(upload[0].parts[1].filename, "input.svg");
  EXPECT_EQ(upload[0].parts[1].content_type, "image/svg+xml");
  EXPECT_EQ(upload[0].parts[2].filename, "source_manifest.json");
  EXPECT_EQ(upload[0].parts[2].content, MANIFEST);
  EXPECT_EQ(upload[0].parts[3].name, "client_job");
  EXPECT_EQ(upload[0].parts[3].filename, "client_job.json");
  EXPECT_EQ(upload[0].parts[3].content_type, "application/json");
  EXPECT_TRUE(waits.empty());
}

// Two items with one upload name share a single map entry but are still sent as two files. The
// name is written in two ways: JSON escapes its special characters, the multipart filename
// replaces them.
TEST_F(Submission, DuplicateUploadNamesKeepTheLaterEntryAndNamesLoseLineBreaks) {
  script_happy_path();
  PrepareAndSubmitArgs a = args();
  a.item_specs[0]["upload_name"] = "same\r\n\".png";
  a.item_specs[1]["upload_name"] = "same\r\n\".png";
  // Specs and sources are shortened together, because lists of different length are refused before
  // anything is sent.
  a.item_specs.pop_back();
  a.source_paths.pop_back();
  a.client_request_id.reset();
  const SubmittedNestJob job = client->prepare_and_submit(a);
  EXPECT_EQ(job.client_request_id.rfind("movra-stage10j-", 0), 0u);
  // The prefix has 15 characters, which leaves 32 for the generated part.
  EXPECT_EQ(job.client_request_id.size(), 47u);
  const auto prep = svc.requests("POST /api/prepare_vizadazu_job");
  ASSERT_EQ(prep.size(), 1u);
  // Part 5 is width_map_json. The first item's 100.0 is overwritten by the second item's 20.0
  // under the shared key.
  EXPECT_EQ(prep[0].parts[5].content, R"({"same\r\n\".png": 20.0})");
  // Parts 12 and 13 are the files. Carriage return, line feed and quote each become one
  // underscore, hence three; left as they are, they could end the filename or the header line
  // early.
  EXPECT_EQ(prep[0].parts[12].filename, "same___.png");
  EXPECT_EQ(prep[0].parts[13].filename, "same___.png");
}

// Argument checks come before the work folder is created and before the first request, so a
// refused call leaves no trace to clear up.
TEST_F(Submission, RefusalsBeforeTheServiceLeaveNothingNew) {
  struct Case {
    std::function<void(PrepareAndSubmitArgs&)> change;
    std::string error;
  };
  // Two empty lists have equal length and are refused all the same. For the IDs, " 1234567 " is
  // too short once trimmed, abc/defgh is long enough but contains a slash, and 129 letters are too
  // many. The ID becomes a folder name, so a slash would change where the package lands.
  const std::vector<Case> cases = {
      {[](PrepareAndSubmitArgs& a) { a.item_specs.pop_back(); }, "Source files and item specifications do not match."},
      {[](PrepareAndSubmitArgs& a) {
         a.source_paths.clear();
         a.item_specs.clear();
       },
       "Source files and item specifications do not match."},
      {[&](PrepareAndSubmitArgs& a) { a.source_paths[1] = dir.path() / "art" / "gone.svg"; },
       "Source file is missing: " + fs::weakly_canonical(dir.path() / "art" / "gone.svg").string()},
      {[](PrepareAndSubmitArgs& a) { a.client_request_id = " 1234567 "; }, "Invalid client request ID."},
      {[](PrepareAndSubmitArgs& a) { a.client_request_id = "abc/defgh"; }, "Invalid client request ID."},
      {[](PrepareAndSubmitArgs& a) { a.client_request_id = std::string(129, 'a'); }, "Invalid client request ID."},
  };
  for (const Case& c : cases) {
    PrepareAndSubmitArgs a = args();
    c.change(a);
    EXPECT_EQ(error_of([&] { client->prepare_and_submit(a); }), c.error);
  }
  // Neither the folder nor the request log is reset between cases, so these two checks after the
  // loop cover each of them.
  EXPECT_FALSE(fs::exists(dir.path() / "work"));
  EXPECT_TRUE(svc.log().empty());
}

TEST_F(Submission, PackageRefusalsAndTheirDiskStates) {
  struct Case {
    Reply prep;
    std::string error;
    std::vector<std::string> package_tree;  // what the package folder holds afterwards
  };
  // Parses as an object with the contract version and the part count, but gives no design count,
  // so it fails at the count check and not earlier.
  const std::string manifest_without_designs =
      R"({"contract_version":"movra-vizadazu-handoff-v1","expected_part_count":3})";
  // The cases go from a bad reply, through refused member names, to bad file contents. With a
  // refused name even the harmless input.svg before it is not written, because the members are
  // checked before extraction starts. Once extraction has run, the files stay on disk although the
  // submission fails. An empty job.json counts as missing yet remains, and a byte order mark makes
  // the manifest unreadable. Mode 0120777 marks a member as a symbolic link.
  const std::vector<Case> cases = {
      {{200, "", "application/zip"}, "Server returned an empty nesting package.", {}},
      {{503, R"({"detail":"Queue full"})"}, "Nesting preparation failed (503): Queue full", {}},
      {{200, zip_bytes({{"input.svg", "<svg/>"}, {"../job.json", "{}"}, {"source_manifest.json", MANIFEST}})},
       "Unsafe path found in nesting ZIP package.",
       {}},
      {{200, zip_bytes({{"input.svg", "<svg/>"}, {"C:/job.json", "{}"}})},
       "Unsafe path found in nesting ZIP package.",
       {}},
      {{200, zip_bytes({{"input.svg", "<svg/>"}, {"link", "/etc/passwd", 0120777}})},
       "Unsafe path found in nesting ZIP package.",
       {}},
      {{200, zip_bytes({{"input.svg", "<svg/>"}, {"source_manifest.json", MANIFEST}, {"job.json", ""}})},
       "Prepared package is missing job.json.",
       {"input.svg", "job.json", "source_manifest.json"}},
      {{200,
        zip_bytes({{"input.svg", "<svg/>"}, {"source_manifest.json", "\xEF\xBB\xBF" + MANIFEST}, {"job.json", "{}"}})},
       "Could not read source manifest: ",
       {"input.svg", "job.json", "source_manifest.json"}},
      {{200, zip_bytes({{"input.svg", "<svg/>"}, {"source_manifest.json", "[1]"}, {"job.json", "{}"}})},
       "source manifest must contain a JSON object.",
       {"input.svg", "job.json", "source_manifest.json"}},
      {{200, zip_bytes({{"input.svg", "<svg/>"}, {"source_manifest.json", MANIFEST}, {"job.json", "nope"}})},
       "Could not read client job: ",
       {"input.svg", "job.json", "source_manifest.json"}},
      {{200,
        zip_bytes({{"input.svg", "<svg/>"}, {"source_manifest.json", manifest_without_designs}, {"job.json", "{}"}})},
       "Prepared package contains invalid job counts.",
       {"input.svg", "job.json", "source_manifest.json"}},
  };
  // Each round uses the same request ID and work folder, so files left over from the round before
  // would show up in the tree.
  for (const Case& c : cases) {
    svc.reply("POST /api/prepare_vizadazu_job", {c.prep});
    const std::string error = error_of([&] { client->prepare_and_submit(args()); });
    // Compared as a prefix, because the two "Could not read" texts are followed by the details of
    // the parse failure.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    const fs::path work = dir.path() / "work";
    std::vector<std::string> tree;
    // The iterator throws on a missing folder, so this also requires the package folder to exist
    // after an empty or refused reply.
    for (auto it = fs::recursive_directory_iterator(work / "movra-test-request-0001");
         it != fs::recursive_directory_iterator(); ++it)
      tree.push_back(it->path().filename().string());
    std::sort(tree.begin(), tree.end());
    EXPECT_EQ(tree, c.package_tree) << c.error;
    // The package ZIP and its temp are gone in every outcome.
    std::vector<std::string> top;
    for (auto& e : fs::directory_iterator(work)) top.push_back(e.path().filename().string());
    EXPECT_EQ(top, std::vector<std::string>{"movra-test-request-0001"}) << c.error;
  }
  EXPECT_TRUE(svc.requests("POST /api/vizadazu/jobs").empty());
}

// The folder is named after the request ID, so a second submission with the same ID meets the
// earlier package. Merging the two would leave files that the new reply never contained.
TEST_F(Submission, AnExistingPackageFolderIsRebuiltFromTheNewReply) {
  script_happy_path();
  dir.write("work/movra-test-request-0001/stale.txt", "old");
  client->prepare_and_submit(args());
  EXPECT_FALSE(fs::exists(dir.path() / "work/movra-test-request-0001/stale.txt"));
  EXPECT_TRUE(fs::exists(dir.path() / "work/movra-test-request-0001/input.svg"));
}

TEST_F(Submission, PreflightOutcomes) {
  // The preflight reports through an exit code and a result file, and a case sets both.
  struct Case {
    int code;
    std::optional<std::string> result_file;
    const char* error;  // nullptr: the submission goes on
  };
  // The status is compared after trimming and without regard to case. "rejected" gives the same
  // text with exit code 1 as with 2. A failure message is trimmed and passed on; a null message, a
  // missing file or unreadable JSON gives the general text, even with exit code 0.
  const Case cases[] = {
      {0, R"({"status":"clear"})", nullptr},
      {0, R"({"status":" Approved "})", nullptr},
      {2, R"({"status":"rejected"})", "Nesting submission cancelled because disconnected geometry was not approved."},
      {1, R"({"status":"rejected"})", "Nesting submission cancelled because disconnected geometry was not approved."},
      {1, R"({"status":"failed","message":"  Prepared Movra SVG does not exist: /x  "})",
       "Prepared Movra SVG does not exist: /x"},
      {1, R"({"status":"failed","message":null})", "Nesting disconnected-geometry preflight failed."},
      {0, std::nullopt, "Nesting disconnected-geometry preflight failed."},
      {0, "not json", "Nesting disconnected-geometry preflight failed."},
  };
  for (const Case& c : cases) {
    script_happy_path();
    std::vector<std::string> calls;
    NestJobClientOptions o;
    // Stands in for the real preflight: it records what it was given, asks the question and leaves
    // the scripted result file. It holds references to locals of this round, so the client using
    // it is made anew each time.
    o.run_preflight = [&](const fs::path& job, const fs::path& result, const std::string& decision,
                          const DisconnectedPartsAsker& ask) {
      calls.push_back(job.filename().string() + " " + result.filename().string() + " " + decision);
      // The asker handed on is the caller's.
      calls.push_back(ask(3, 5, ordered_json::array()) ? "yes" : "no");
      EXPECT_FALSE(fs::exists(result));  // an earlier result file is removed first
      if (c.result_file) movra::common::write_file_atomic(result, *c.result_file);
      return c.code;
    };
    auto preflight_client = make_client(o);
    PrepareAndSubmitArgs a = args();
    // Setting a project path is what switches the preflight on.
    a.vizadazu_project_path = dir.path();
    // Answers yes for exactly 3 and 5, so the recorded "yes" shows that the caller's function was
    // reached with its numbers in the right order.
    a.ask_disconnected_parts = [](long long requested, long long detected, const ordered_json&) {
      return requested == 3 && detected == 5;
    };
    // A stale result file in the package must be gone before the preflight runs.
    svc.reply("POST /api/prepare_vizadazu_job",
              {{200,
                zip_bytes({{"input.svg", "<svg/>"},
                           {"source_manifest.json", MANIFEST},
                           {"job.json", CLIENT_JOB},
                           {"disconnected_geometry_preflight.json", R"({"status":"clear"})"}}),
                "application/zip"}});
    // The request log grows over the rounds, so a refused round is checked by an unchanged count
    // and not by an empty log.
    const size_t creations_before = svc.requests("POST /api/vizadazu/jobs").size();
    if (c.error) {
      EXPECT_EQ(error_of([&] { preflight_client->prepare_and_submit(a); }), c.error);
      EXPECT_EQ(svc.requests("POST /api/vizadazu/jobs").size(), creations_before);
    } else {
      EXPECT_EQ(preflight_client->prepare_and_submit(a).job_id, JOB);
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"job.json disconnected_geometry_preflight.json ask", "yes"}));
  }

  // A preflight that throws, and none at all.
  NestJobClientOptions throwing;
  throwing.run_preflight = [](const fs::path&, const fs::path&, const std::string&,
                              const DisconnectedPartsAsker&) -> int { throw std::runtime_error("no display"); };
  PrepareAndSubmitArgs a = args();
  a.vizadazu_project_path = dir.path();
  EXPECT_EQ(error_of([&] { make_client(throwing)->prepare_and_submit(a); }),
            "Could not run nesting disconnected-geometry preflight: no display");
  // Without a project path no preflight runs and no result file is made.
  bool ran = false;
  NestJobClientOptions watched;
  watched.run_preflight = [&](const fs::path&, const fs::path&, const std::string&, const DisconnectedPartsAsker&) {
    ran = true;
    return 0;
  };
  // The loop's package contains a result file of its own, so the plain package is scripted again
  // before the check that none exists.
  script_happy_path();
  make_client(watched)->prepare_and_submit(args());
  EXPECT_FALSE(ran);
  EXPECT_FALSE(fs::exists(dir.path() / "work/movra-test-request-0001/disconnected_geometry_preflight.json"));
}

// The preflight still receives a function it can call when the caller gave none. That function
// answers no, so missing consent ends in a cancelled submission and not in a crash or a silent
// approval.
TEST_F(Submission, WithoutAnAskerTheQuestionCountsAsNo) {
  script_happy_path();
  NestJobClientOptions o;
  o.run_preflight = [](const fs::path&, const fs::path& result, const std::string&, const DisconnectedPartsAsker& ask) {
    const bool yes = ask(1, 2, ordered_json::array());
    movra::common::write_file_atomic(result, yes ? R"({"status":"approved"})" : R"({"status":"rejected"})");
    return yes ? 0 : 2;
  };
  PrepareAndSubmitArgs a = args();
  a.vizadazu_project_path = dir.path();
  EXPECT_EQ(error_of([&] { make_client(o)->prepare_and_submit(a); }),
            "Nesting submission cancelled because disconnected geometry was not approved.");
}

TEST_F(Submission, CreationAndUploadReplies) {
  // Scripted once for three submissions: each starts again with the preparation and fails at a
  // later step than the one before.
  svc.reply("POST /api/prepare_vizadazu_job", {{200, good_package(), "application/zip"}});
  svc.reply("POST /api/vizadazu/jobs", {{200, R"({"status":"success","job":[]})"}});
  EXPECT_EQ(error_of([&] { client->prepare_and_submit(args()); }), "Server returned no persistent nesting job.");
  // Creation accepts status 200 as well as 201, so this reply gets as far as the check of the job
  // ID, which refuses the short form.
  svc.reply("POST /api/vizadazu/jobs", {{200, created_reply("DN-1")}});
  EXPECT_EQ(error_of([&] { client->prepare_and_submit(args()); }), "Invalid Stage 10 job ID.");
  svc.reply("POST /api/vizadazu/jobs", {{201, created_reply()}});
  // Upload accepts 200 and not 201, even though the body says success.
  svc.reply("POST /api/vizadazu/jobs/" + JOB + "/inputs", {{201, R"({"status":"success"})"}});
  EXPECT_EQ(error_of([&] { client->prepare_and_submit(args()); }), "Nesting input upload failed with HTTP 201.");
  // The job created before a failed upload stays on the service: nothing cancels it.
  for (const Recorded& r : svc.log()) EXPECT_EQ(r.path.find("/cancel"), std::string::npos);
}

TEST_F(Submission, AFailedZipRemovalDoesNotHideTheEarlierFailure) {
  svc.reply("POST /api/prepare_vizadazu_job", {{200, good_package(), "application/zip"}});
  // A non-empty folder where the package ZIP belongs: the download cannot be moved there, nor the "ZIP" removed.
  dir.write("work/movra-test-request-0001.zip/blocker", "x");
  // The type of the exception tells the two failures apart: the download reports an HttpError of
  // kind io, whereas an error from the clean-up would land in the second handler. The specific
  // handler has to come first.
  try {
    client->prepare_and_submit(args());
    ADD_FAILURE() << "no failure";
  } catch (const movra::net::HttpError& e) {
    EXPECT_EQ(e.kind(), movra::net::HttpError::Kind::io) << e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the removal's error took the place of the download's: " << e.what();
  }
  // The clean-up must not delete a folder with its contents just because it has the ZIP's name.
  EXPECT_TRUE(fs::exists(dir.path() / "work/movra-test-request-0001.zip/blocker"));
  EXPECT_TRUE(svc.requests("POST /api/vizadazu/jobs").empty());
}
