// The disconnected-geometry preflight through its tool, movra-preflight, on packages written by the tests.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "geometry/geometry_preflight.hpp"
#include "preflight_package.hpp"
#include "test_support.hpp"

// POSIX asks the program to declare this itself; run_tool copies it to build the child's
// environment.
extern char** environ;

using namespace movra::geometry;
using movra::geometry::testing::connected_package;
using movra::geometry::testing::one_plate;
using movra::geometry::testing::Package;
using movra::geometry::testing::plate_with_hole;
using movra::geometry::testing::read_text;
using movra::geometry::testing::staged_svg;
using movra::geometry::testing::TempDir;
using movra::geometry::testing::two_plates;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// status is the exit code, 128 plus the signal number if a signal ended the tool, or -1 if it
// could not be started.
struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Runs the tool with its own TMPDIR; `with_display` false takes DISPLAY away.
ToolRun run_tool(const std::vector<std::string>& args, const fs::path& tmpdir, bool with_display = true) {
  const std::string tool = std::string(MOVRA_BINARY_DIR) + "/src/geometry/movra-preflight";
  std::vector<std::string> argv_s = {tool};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // These pointers lead into the strings of argv_s, so that vector must not change until the spawn
  // is done. posix_spawn needs the closing null pointer, here and in envp.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    // rfind with position 0 tests for a prefix. The inherited TMPDIR is dropped so that the one
    // added below is the only one the tool sees.
    if (v.rfind("TMPDIR=", 0) == 0 || (!with_display && v.rfind("DISPLAY=", 0) == 0)) continue;
    env_s.push_back(v);
  }
  env_s.push_back("TMPDIR=" + tmpdir.string());
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The captured output goes beside the temporary folder and not into it, because
  // expect_no_temp_left() would count these files as leftovers.
  const fs::path out = tmpdir.parent_path() / "tool.out", err = tmpdir.parent_path() / "tool.err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Descriptors 1 and 2 of the child are opened on the capture files. O_TRUNC matters because a
  // test may run the tool several times, and each run must show just its own output.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  ToolRun r;
  // posix_spawn returns 0 on success and an error number otherwise; on an error there is no child
  // to wait for.
  if (posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0) {
    int st = 0;
    waitpid(pid, &st, 0);
    // A tool killed by signal 11 gives 139, which cannot be mistaken for the exit codes 0, 1 and 2
    // that the tests expect.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  posix_spawn_file_actions_destroy(&fa);
  // Read after waitpid, when the tool has ended and its output is complete.
  r.out = read_text(out);
  r.err = read_text(err);
  return r;
}

// Each test works in a TempDir of its own, with "tmp" as the tool's TMPDIR and "package" as the
// job folder side by side. run_tool puts its capture files next to them.
class Preflight : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(tmpdir()); }
  fs::path tmpdir() const { return tmp.path() / "tmp"; }
  fs::path package_folder() const { return tmp.path() / "package"; }
  // Writes the package again before every run, so edits made to it since the last run count. For
  // the same reason a test that damages job.json by hand must call run_tool directly.
  ToolRun run(const Package& p, const std::string& decision = "reject", bool with_display = true) {
    p.write();
    return run_tool({"--job", p.job_path().string(), "--result", p.result_path().string(), "--decision", decision},
                    tmpdir(), with_display);
  }
  // Every way out leaves the temporary folder empty.
  void expect_no_temp_left() { EXPECT_TRUE(fs::is_empty(tmpdir())) << fs::directory_iterator(tmpdir())->path(); }
  TempDir tmp;
};

// Turns each Gear copy into two separate plates. One Bracket copy is staged although its quantity
// is 2: the totals multiply the parts of one audited copy by the manifest quantity, so 2 x 1 + 3 x
// 2 gives 8 detected parts against 5 expected.
Package disconnected_package(const fs::path& folder) {
  Package p = connected_package(folder);
  p.manifest["items"][1]["quantity"] = 3;
  p.svg = staged_svg({{"0", "0", plate_with_hole(0)},
                      {"1", "0", two_plates(200)},
                      {"1", "1", two_plates(300)},
                      {"1", "2", two_plates(400)}});
  p.manifest["items"][0]["quantity"] = 2;
  return p;
}

// The end of the result file, the same for an approved and a rejected run. Bracket has one part
// per copy and is therefore not listed. The tests compare the whole text, so key order,
// indentation and the missing final newline all count.
const char* kDisconnectedRecords =
    "  \"expected_parts\": 5,\n"
    "  \"detected_parts\": 8,\n"
    "  \"affected_designs\": [\n"
    "    {\n"
    "      \"design_index\": 1,\n"
    "      \"display_name\": \"Gear\",\n"
    "      \"quantity\": 3,\n"
    "      \"parts_per_copy\": 2,\n"
    "      \"total_parts\": 6\n"
    "    }\n"
    "  ]\n"
    "}";

}  // namespace

TEST_F(Preflight, ConnectedPackageIsClearWithoutAsking) {
  Package p = connected_package(package_folder());
  // The stale result has to exist before the run, and an ofstream does not create its folder.
  fs::create_directories(p.folder);
  std::ofstream(p.result_path()) << "an older result";
  // "ask" without a display: a question would fail, so passing shows none was asked.
  const ToolRun r = run(p, "ask", false);
  EXPECT_EQ(r.status, 0) << r.err;
  // Comparing the full text also proves that the older result was replaced and not appended to.
  // The 5 detected parts are 2 x 1 for Bracket and 3 x 1 for Gear.
  EXPECT_EQ(read_text(p.result_path()),
            "{\n"
            "  \"version\": \"movra-stage10j-disconnected-geometry-preflight-v1\",\n"
            "  \"status\": \"clear\",\n"
            "  \"expected_parts\": 5,\n"
            "  \"detected_parts\": 5,\n"
            "  \"affected_designs\": []\n"
            "}");
  EXPECT_EQ(r.err, "");
  // The job names no output_directory, so this is the default folder, made by the tool inside the
  // package.
  EXPECT_TRUE(fs::is_directory(p.folder / "output"));
  // No partly written result may stay behind next to the finished one.
  EXPECT_FALSE(fs::exists(p.folder / "disconnected_geometry_preflight.json.tmp"));
  expect_no_temp_left();
}

TEST_F(Preflight, DisconnectedDesignsApprovedOrRejectedWithoutAWindow) {
  Package p = disconnected_package(package_folder());
  // Exit code 0 lets the job go on and 2 means it was rejected; 1 is kept for failures, as the
  // "ask" run below shows.
  struct Case {
    const char* decision;
    int status;
    const char* word;
  };
  for (const Case& c : {Case{"approve", 0, "approved"}, Case{"reject", 2, "rejected"}}) {
    const ToolRun r = run(p, c.decision, false);  // no display: any window would have failed the run
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(read_text(p.result_path()), std::string("{\n") +
                                              "  \"version\": \"movra-stage10j-disconnected-geometry-preflight-v1\",\n"
                                              "  \"status\": \"" +
                                              c.word + "\",\n" + kDisconnectedRecords);
    expect_no_temp_left();
  }
  // Asking needs the window system: without one the run fails with the toolkit's kind.
  const ToolRun r = run(p, "ask", false);
  EXPECT_EQ(r.status, 1);
  const json result = json::parse(read_text(p.result_path()));
  EXPECT_EQ(result["status"], "failed");
  EXPECT_EQ(result["error_type"], "TkError");
  // stderr repeats the kind and message of the result file. The message is read back from there
  // because its wording comes from the toolkit.
  EXPECT_EQ(r.err, "TkError: " + result["message"].get<std::string>() + "\n");
  expect_no_temp_left();
}

TEST_F(Preflight, CopyZeroPreferredElseTheFirstMetAndCountConversions) {
  Package p = connected_package(package_folder());
  // Design 3 has no copy 0: its first group in document order (two plates) is audited, not the later one.
  p.manifest["items"] = {{{"design_index", "3"}, {"quantity", 2.7}, {"upload_name", "gear.svg"}},
                         {{"design_index", 0}, {"quantity", 1}, {"display_name", ""}}};
  // The count may be text, and it must match the converted quantities: 2.7 is cut to 2, and 2 + 1
  // = 3.
  p.job["expected_part_count"] = "3";
  // For design 0 the group without a copy index is audited, although the one marked "bad" comes
  // first and has two plates.
  p.svg = staged_svg({{"3", "2", two_plates(0)},
                      {"0", "bad", two_plates(100)},
                      {"3", "1", one_plate(200)},
                      {"0", "", one_plate(300)}});
  ToolRun r = run(p, "reject");
  EXPECT_EQ(r.status, 2) << r.err;
  json result = json::parse(read_text(p.result_path()));
  EXPECT_EQ(result["expected_parts"], 3);
  // Design 3 gives 2 copies x 2 plates = 4 and design 0 gives 1 x 1 = 1. Had the "bad" group been
  // taken, the sum would be 6.
  EXPECT_EQ(result["detected_parts"], 5);
  // With no display_name the upload_name is shown. The quantity appears as the converted 2, not as
  // 2.7.
  EXPECT_EQ(result["affected_designs"].dump(),
            R"([{"design_index":3,"display_name":"gear.svg","quantity":2,"parts_per_copy":2,"total_parts":4}])");

  // A count of 12.9 is 12; a design with neither name is named after its index.
  p.manifest["items"] = {{{"design_index", 0}, {"quantity", 12}}};
  // Cut to 12, the count agrees with the manifest quantity; otherwise the run would end in a
  // quantity mismatch.
  p.job["expected_part_count"] = 12.9;
  p.svg = staged_svg({{"0", "", two_plates(0)}});
  r = run(p, "approve");
  EXPECT_EQ(r.status, 0) << r.err;
  result = json::parse(read_text(p.result_path()));
  EXPECT_EQ(result["expected_parts"], 12);
  // The fallback name counts from one, so index 0 becomes "Design 1". The total below is 12 copies
  // x 2 plates.
  EXPECT_EQ(result["affected_designs"][0]["display_name"], "Design 1");
  EXPECT_EQ(result["affected_designs"][0]["total_parts"], 24);
}

TEST_F(Preflight, FailuresCarryTheirKindAndMessage) {
  // Several messages name full paths, so the expected texts are built from the folder of this run.
  const std::string base = package_folder().string();
  // One way to fail: change() spoils a fresh connected package, and kind and message are what the
  // tool must report for it. The name appears in the output of a failing check.
  struct Case {
    const char* name;
    std::function<void(Package&)> change;
    const char* kind;
    std::string message;
  };
  // Each case breaks one rule and leaves the rest of the package valid as far as the audit gets,
  // so the reported message shows which check stopped the run. A new case should do the same, or
  // an earlier check may answer first.
  const std::vector<Case> cases = {
      {"root is a list", [](Package& p) { p.job = json::array({1}); }, "ValueError",
       "Movra job.json root must be an object."},
      {"no contract", [](Package& p) { p.job.erase("contract_version"); }, "ValueError",
       "Handoff contract mismatch: expected 'movra-vizadazu-handoff-v1', got None."},
      {"numeric contract", [](Package& p) { p.job["contract_version"] = 3; }, "ValueError",
       "Handoff contract mismatch: expected 'movra-vizadazu-handoff-v1', got 3."},
      {"empty source_svg", [](Package& p) { p.job["source_svg"] = ""; }, "ValueError",
       "Movra job.json has no source_svg."},
      {"svg is a folder", [](Package& p) { p.job["source_svg"] = "."; }, "FileNotFoundError",
       "Prepared Movra SVG does not exist: " + base},
      {"empty output", [](Package& p) { p.job["output_directory"] = ""; }, "ValueError",
       "Movra job.json has an invalid output_directory."},
      {"null output", [](Package& p) { p.job["output_directory"] = nullptr; }, "ValueError",
       "Movra job.json has an invalid output_directory."},
      {"fractional count text", [](Package& p) { p.job["expected_part_count"] = "12.5"; }, "ValueError",
       "expected_part_count is not a whole number: '12.5'"},
      {"no count", [](Package& p) { p.job.erase("expected_part_count"); }, "RuntimeError",
       "Prepared Movra job has no positive expected_part_count."},
      {"empty manifest ref", [](Package& p) { p.job["source_manifest"] = ""; }, "ValueError",
       "Movra job.json has an invalid source_manifest value."},
      {"missing manifest", [](Package& p) { p.job["source_manifest"] = "other.json"; }, "FileNotFoundError",
       "Prepared Movra source manifest does not exist: " + base + "/other.json"},
      {"manifest root", [](Package& p) { p.manifest = "x"; }, "ValueError",
       "Movra source_manifest.json root must be an object."},
      {"manifest contract", [](Package& p) { p.manifest.erase("contract_version"); }, "ValueError",
       "Source-manifest contract mismatch: expected 'movra-vizadazu-handoff-v1', got None."},
      {"no items", [](Package& p) { p.manifest.erase("items"); }, "ValueError",
       "Movra source_manifest.json items must be a list."},
      {"empty items", [](Package& p) { p.manifest["items"] = json::array(); }, "RuntimeError",
       "The Movra source manifest contains no design items for a safe disconnected-geometry audit."},
      {"item not object", [](Package& p) { p.manifest["items"][1] = 7; }, "ValueError",
       "Movra source manifest item 2 must be an object."},
      {"no quantity", [](Package& p) { p.manifest["items"][1].erase("quantity"); }, "ValueError",
       "Movra source manifest item 2 has invalid design/quantity data."},
      {"negative index", [](Package& p) { p.manifest["items"][0]["design_index"] = -1; }, "ValueError",
       "Movra source manifest item 1 has invalid design/quantity data."},
      {"quantities past the integer range",
       [](Package& p) {
         // The first quantity is the largest signed 64-bit value and is accepted by itself. Adding
         // 2 would pass the range, so the error names item 2.
         p.manifest["items"][0]["quantity"] = 9223372036854775807LL;
         p.manifest["items"][1]["quantity"] = 2;
       },
       "ValueError", "Movra source manifest item 2 has invalid design/quantity data."},
      {"repeated index",
       [](Package& p) {
         // Neither index is wrong alone; the second use of 4 is what fails.
         p.manifest["items"][0]["design_index"] = 4;
         p.manifest["items"][1]["design_index"] = 4;
       },
       "ValueError", "Movra source manifest repeats design index 4."},
      {"quantity mismatch",
       [](Package& p) {
         // 4 + 5 = 9 is a valid manifest sum, so the failure comes from comparing it with the
         // job's 10.
         p.manifest["items"][0]["quantity"] = 4;
         p.manifest["items"][1]["quantity"] = 5;
         p.job["expected_part_count"] = 10;
         p.svg = "not even xml";  // never opened: the manifest is checked first
       },
       "RuntimeError", "Movra source-manifest quantity mismatch: job expected 10, manifest contains 9."},
      {"missing group",
       [](Package& p) {
         // The index "x" matches no design, so design 1 is left without a group although two
         // groups are present.
         p.svg = staged_svg({{"0", "0", one_plate(0)}, {"1", "x", one_plate(50)}});
       },
       "RuntimeError", "Prepared Movra SVG is missing the staged group for design index 1."},
      {"open paths only",
       [](Package& p) {
         // The path has no Z and its end is away from its start, so it encloses no part. The
         // message uses the display name of design 0, which is Bracket.
         p.svg = staged_svg({{"0", "0", "<path d='M 0 0 L 50 0 L 50 50'/>"}, {"1", "0", one_plate(0)}});
       },
       "RuntimeError", "Zudi Doda could not detect any closed part in 'Bracket'."},
      {"dot-dot svg", [](Package& p) { p.job["source_svg"] = "../elsewhere.svg"; }, "ValueError",
       "Movra job.json names a path outside the prepared package: " + fs::path(base).parent_path().string() +
           "/elsewhere.svg"},
      {"absolute svg", [](Package& p) { p.job["source_svg"] = "/etc/hostname"; }, "ValueError",
       "Movra job.json names a path outside the prepared package: /etc/hostname"},
      {"dot-dot manifest", [](Package& p) { p.job["source_manifest"] = "../../m.json"; }, "ValueError",
       "Movra job.json names a path outside the prepared package: " +
           fs::path(base).parent_path().parent_path().string() + "/m.json"},
      {"dot-dot output", [](Package& p) { p.job["output_directory"] = "../made_outside"; }, "ValueError",
       "Movra job.json names a path outside the prepared package: " + fs::path(base).parent_path().string() +
           "/made_outside"},
  };
  for (const Case& c : cases) {
    // Starts each case from an empty place, so that a result or output folder of the case before
    // cannot make this one pass.
    fs::remove_all(package_folder());
    Package p = connected_package(package_folder());
    c.change(p);
    const ToolRun r = run(p, "reject");
    // Failures exit with 1 even with "reject" chosen, so they can be told from a rejected package,
    // which exits with 2.
    EXPECT_EQ(r.status, 1) << c.name;
    const std::string text = read_text(p.result_path());
    // The message goes through the JSON writer to get the same quoting as in the file. A failed
    // result has no part counts, and the full comparison would show any extra key.
    EXPECT_EQ(text, std::string("{\n") + "  \"version\": \"movra-stage10j-disconnected-geometry-preflight-v1\",\n" +
                        "  \"status\": \"failed\",\n  \"error_type\": \"" + c.kind +
                        "\",\n  \"message\": " + json(c.message).dump() + "\n}")
        << c.name;
    EXPECT_EQ(r.err, std::string(c.kind) + ": " + c.message + "\n") << c.name;
    expect_no_temp_left();
  }
  // An output folder outside the package must be refused before it is created. From the package
  // folder, "../made_outside" leads here.
  EXPECT_FALSE(fs::exists(tmp.path() / "made_outside"));

  // Malformed XML is the audit's own failure, with the parser's description.
  fs::remove_all(package_folder());
  Package p = connected_package(package_folder());
  // The group and the root element are left open, so the parser reaches the end of the text too
  // early.
  p.svg = "<svg><g data-movra-design-index='0'>";
  ToolRun r = run(p);
  json result = json::parse(read_text(p.result_path()));
  EXPECT_EQ(result["error_type"], "RuntimeError");
  // Just the beginning is compared, because the rest is the parser's own wording.
  EXPECT_EQ(result["message"].get<std::string>().rfind("Prepared Movra SVG could not be audited by design: ", 0), 0u);

  // A link inside the package that leads out of it is refused too.
  fs::remove_all(package_folder());
  p = connected_package(package_folder());
  // The package folder must exist before the link can be made in it. run() writes the package
  // again later, which updates job.json and leaves the link in place.
  p.write();
  // The file outside holds a good SVG, so the place it lies in is the one reason left to refuse
  // it.
  std::ofstream(tmp.path() / "outside.svg") << p.svg;
  fs::create_symlink(tmp.path() / "outside.svg", package_folder() / "linked.svg");
  p.job["source_svg"] = "linked.svg";
  r = run(p);
  result = json::parse(read_text(p.result_path()));
  // The message gives the target of the link and not linked.svg, which shows that links are
  // resolved before the path is checked.
  EXPECT_EQ(result["message"],
            "Movra job.json names a path outside the prepared package: " + (tmp.path() / "outside.svg").string());

  // A job.json that is not JSON at all keeps the reader's own kind.
  std::ofstream(p.job_path()) << "{";
  // run() would write a good job.json over the broken one, so the tool is started directly.
  r = run_tool({"--job", p.job_path().string(), "--result", p.result_path().string()}, tmpdir());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(json::parse(read_text(p.result_path()))["error_type"], "JsonError");
}

TEST_F(Preflight, CommandLineUsage) {
  Package p = connected_package(package_folder());
  // The package on disk is valid, so the arguments are the one thing that can stop these runs.
  // "Approve" fails because the choices are case-sensitive, and "extra" because no positional
  // argument is taken.
  p.write();
  // A missing --result or a decision outside the choices: exit 2 before anything is read, no result file.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--job", p.job_path().string()},
        std::vector<std::string>{"--job", p.job_path().string(), "--result", p.result_path().string(), "--decision",
                                 "Approve"},
        std::vector<std::string>{"--job", p.job_path().string(), "--result", p.result_path().string(), "extra"}}) {
    const ToolRun r = run_tool(args, tmpdir());
    // A rejected package also exits with 2. The usage text and the missing result file are what
    // tell the two apart.
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_EQ(r.err.rfind("usage: movra-preflight", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(p.result_path()));
  }
  // The output folder would be made by a run that got as far as the job, so its absence shows that
  // none did.
  EXPECT_FALSE(fs::exists(p.folder / "output"));
  const ToolRun help = run_tool({"--help"}, tmpdir());
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Audit a prepared Movra package and ask before disconnected outer components are "
                          "submitted to the Stage 10 server worker."),
            std::string::npos);
  EXPECT_NE(help.out.find("Production uses ask; approve/reject are for deterministic verification."),
            std::string::npos);
  // "--job=PATH", an abbreviated option and a result folder that does not exist yet.
  const fs::path result = tmp.path() / "results" / "deep" / "r.json";
  // "--res" is enough to mean --result. No decision is given, which does not matter here because a
  // connected package raises no question.
  const ToolRun r = run_tool({"--job=" + p.job_path().string(), "--res", result.string()}, tmpdir());
  EXPECT_EQ(r.status, 0) << r.err;
  // The file can be read only if the tool made both missing folders, "results" and "deep".
  EXPECT_EQ(json::parse(read_text(result))["status"], "clear");
}

TEST(PreflightMessage, SingularPluralAndTheLineBeyondEight) {
  std::vector<AffectedDesign> designs;
  // D0 has one copy and 3 parts in total, to get the singular "copy"; the others have 2 copies x 3
  // parts = 6.
  for (int i = 0; i < 20; ++i) designs.push_back({i, "D" + std::to_string(i), i == 0 ? 1 : 2, 3, i == 0 ? 3 : 6});
  // 10 and 25 are passed through as given and are not summed from the designs, whose first two
  // come to 9.
  const std::string head =
      "Disconnected geometry detected.\n\nRequested queue copies: 10\nTotal nesting parts after separation: 25\n\n";
  const std::string tail =
      "\nZudi Doda will treat each disconnected outer shape as an independent part. The pieces may move or rotate "
      "separately, so their current arrangement will not be preserved.\n\nDo you want to continue?";
  EXPECT_EQ(disconnected_parts_message(10, 25, {designs.begin(), designs.begin() + 2}),
            head +
                "\u2022 D0: 1 copy \u00d7 3 separate parts = 3 nesting parts\n"
                "\u2022 D1: 2 copies \u00d7 3 separate parts = 6 nesting parts\n" +
                tail);
  // Counts the bullets in a message, including the closing "...and N more" line. Searching again
  // from at + 1 is enough to get past the bullet just found.
  auto lines = [](const std::string& m) {
    size_t n = 0;
    for (size_t at = m.find("\u2022 "); at != std::string::npos; at = m.find("\u2022 ", at + 1)) ++n;
    return n;
  };
  struct Case {
    size_t count, bullets;
    const char* further;
  };
  // At most eight designs are listed. Nine give 8 lines and one for the remaining 1, and twenty
  // give 8 lines and one for the remaining 12, so both show 9 bullets.
  for (const Case& c : {Case{8, 8, nullptr}, Case{9, 9, "\u2022 ...and 1 more affected design(s)\n"},
                        Case{20, 9, "\u2022 ...and 12 more affected design(s)\n"}}) {
    const std::string m = disconnected_parts_message(10, 25, {designs.begin(), designs.begin() + c.count});
    EXPECT_EQ(lines(m), c.bullets) << c.count;
    // Counting from D0, D8 is the ninth design and must not get a line of its own, however many
    // designs there are.
    EXPECT_EQ(m.find("D8:"), std::string::npos) << c.count;
    if (c.further) {
      EXPECT_NE(m.find(c.further), std::string::npos) << c.count;
    } else {
      EXPECT_EQ(m.find("more affected"), std::string::npos);
    }
  }
  // The asker shows the title and the composed text.
  std::string title, message;
  // The adapter turns a plain yes/no question into the asker that the preflight calls with counts
  // and designs. The lambda keeps what it was shown, and its true must come back as the answer.
  auto ask = asker_from_yes_no([&](const std::string& t, const std::string& m) {
    title = t;
    message = m;
    return true;
  });
  EXPECT_TRUE(ask(10, 25, designs));
  EXPECT_EQ(title, "Movra \u2014 Disconnected Geometry");
  EXPECT_EQ(message, disconnected_parts_message(10, 25, designs));
}

TEST(PreflightNames, SingleDesignFilesAndLocalNames) {
  // The index is padded to four digits, and a longer one is kept whole.
  EXPECT_EQ(_single_design_file_name(7), "design_0007.svg");
  EXPECT_EQ(_single_design_file_name(12345), "design_12345.svg");
  // Both ways of writing a namespace are removed, the one in braces and the prefix with a colon; a
  // plain name stays as it is.
  EXPECT_EQ(_local_xml_name("{http://www.w3.org/2000/svg}g"), "g");
  EXPECT_EQ(_local_xml_name("svg:g"), "g");
  EXPECT_EQ(_local_xml_name("g"), "g");
}
