// movra-preflight: the disconnected-geometry preflight of one prepared package, by hand. The product never
// starts it; the client runs the same audit in process. The question, when one is needed, is asked on a
// hidden root window of this process's own main thread.
#include <getopt.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "geometry/geometry_preflight.hpp"
#include "tk/app.hpp"
#include "tk/widget.hpp"
#include "tk/worker_question.hpp"

namespace {

using movra::geometry::AffectedDesign;

const char* const USAGE = "usage: movra-preflight [-h] --job JOB --result RESULT [--decision {ask,approve,reject}]\n";
const char* const HELP =
    "\n"
    "Audit a prepared Movra package and ask before disconnected outer components are submitted to the Stage 10 "
    "server worker.\n"
    "\n"
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  --job JOB             Prepared local job.json path\n"
    "  --result RESULT       JSON result path\n"
    "  --decision {ask,approve,reject}\n"
    "                        Production uses ask; approve/reject are for deterministic verification.\n";

// Prints the usage line before the message on stderr and hands back 2, so main can return the call
// directly. Exit status 2 thus marks a command-line mistake, while 1 is left for an exception out
// of the audit.
int usage_error(const std::string& message) {
  std::cerr << USAGE << "movra-preflight: error: " << message << std::endl;
  return 2;
}

// A fresh withdrawn, top-most root for the one question; gone again on every way out.
bool ask_on_hidden_root(long long requested, long long detected, const std::vector<AffectedDesign>& affected) {
  // Held in an optional so that construction can sit inside its own try while the root still lives
  // on for the calls below.
  std::optional<movra::tk::App> hidden;
  try {
    movra::tk::App::Options options;
    options.withdraw_main = true;
    options.app_name = "movra-preflight";
    hidden.emplace(options);
  } catch (const movra::tk::TkError& e) {
    throw movra::geometry::PreflightError("TkError", e.what());
  }
  try {
    // The three calls share one try, so the first that fails skips the rest and the question
    // follows directly.
    hidden->call({"wm", "attributes", ".", "-topmost", 1});
    hidden->call({"raise", "."});
    hidden->call({"focus", "-force", "."});
  } catch (const movra::tk::TkError&) {
    // Best effort only: the question is asked all the same.
  }
  movra::tk::MessageBoxOptions box;
  box.title = movra::geometry::DISCONNECTED_GEOMETRY_TITLE;
  box.message = movra::geometry::disconnected_parts_message(requested, detected, affected);
  box.icon = "warning";
  box.type = "yesno";
  box.parent = ".";
  try {
    // Consent needs the exact answer "yes"; whatever else the box returns counts as a refusal.
    return movra::tk::message_box_on_top(*hidden, box) == "yes";
  } catch (const movra::tk::TkError& e) {
    throw movra::geometry::PreflightError("TkError", e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  static const option options[] = {
      {"job", required_argument, nullptr, 'j'},
      {"result", required_argument, nullptr, 'r'},
      {"decision", required_argument, nullptr, 'd'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  std::optional<std::string> job, result;
  std::string decision = "ask";
  // Silences getopt_long's own messages, so each mistake is reported once, through usage_error.
  opterr = 0;
  int c = 0;
  // The leading colon makes a missing argument come back as ':' rather than '?', which gives it
  // its own message. Only -h has a short form; the other options return their letters through the
  // long table. When an option is repeated, the last value wins.
  while ((c = getopt_long(argc, argv, ":h", options, nullptr)) != -1) {
    switch (c) {
      case 'j':
        job = optarg;
        break;
      case 'r':
        result = optarg;
        break;
      case 'd':
        decision = optarg;
        // Checked while parsing, so order matters: "--decision maybe --help" ends with status 2,
        // while "--help --decision maybe" prints the help and ends with 0.
        if (decision != "ask" && decision != "approve" && decision != "reject")
          return usage_error("argument --decision: invalid choice: '" + decision +
                             "' (choose from 'ask', 'approve', 'reject')");
        break;
      case 'h':
        std::cout << USAGE << HELP;
        return 0;
      case ':':
        return usage_error(std::string("argument ") + argv[optind - 1] + ": expected one argument");
      default:
        return usage_error(std::string("unrecognized arguments: ") + argv[optind - 1]);
    }
  }
  // Parsing has stopped with words left over; only the first of them is named.
  if (optind < argc) return usage_error(std::string("unrecognized arguments: ") + argv[optind]);
  if (!job || !result) {
    std::string missing;
    if (!job) missing = "--job";
    // With both options absent the list reads "--job, --result"; with only the second absent it
    // has no leading comma.
    if (!result) missing += std::string(missing.empty() ? "" : ", ") + "--result";
    return usage_error("the following arguments are required: " + missing);
  }
  try {
    // The question is passed as a callback, so no Tk root is made unless run_preflight calls it.
    // Its return value becomes the exit status.
    return movra::geometry::run_preflight(*job, *result, decision, ask_on_hidden_root);
  } catch (const std::exception& e) {
    std::cerr << "movra-preflight: " << e.what() << std::endl;
    return 1;
  }
}
