// movra-service: the local processing service, and its administration commands.
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/atomic_file.hpp"
#include "service/image_input.hpp"
#include "service/key_rule.hpp"
#include "service/service_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace movra::service;

constexpr size_t MAX_PUSH_IMAGE_BYTES = 64u * 1024u * 1024u;

const char* USAGE =
    "usage:\n"
    "  movra-service --listen 127.0.0.1:8765 --data DIR [--max-upload-mb N] [--job-workers N] [--cpu-budget N]\n"
    "                [--max-job-input-mb N] [--max-key-job-mb N] [--trace-threads N]\n"
    "  movra-service --data DIR --add-key KEY [--tier NAME] [--tokens N] [--daily-limit N]\n"
    "  movra-service --data DIR --disable-key KEY | --enable-key KEY\n"
    "  movra-service --data DIR --push-image KEY FILE\n"
    "  movra-service --data DIR --publish-update VERSION ZIP [--min-version VERSION]\n"
    "A KEY of \"-\" is read from standard input, so it never shows in the process list.\n";

// A mistake on the command line. main answers it with the message and the usage text, where a
// ConfigError gets the message alone; both exit with status 2.
struct Usage : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Every count on the command line: plain decimal digits (no sign, no blanks) from `lo` to `hi`, one message
// that names the range.
long long count_arg(const std::string& flag, const std::string& text, long long lo,
                    long long hi = std::numeric_limits<long long>::max()) {
  // The digits are checked first because from_chars would accept "-5" and would read "12abc" as
  // 12. A number too large for long long comes back as an error, so it is refused like any other
  // bad text.
  long long v = -1;
  const bool digits =
      !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  const bool read = digits && std::from_chars(text.data(), text.data() + text.size(), v).ec == std::errc();
  if (!read || v < lo || v > hi)
    throw Usage(flag + " expects a whole number " +
                (hi == std::numeric_limits<long long>::max()
                     ? "of at least " + std::to_string(lo)
                     : "from " + std::to_string(lo) + " to " + std::to_string(hi)) +
                ", got \"" + text + "\"");
  return v;
}

// Only the first line of standard input is used, and only its trailing blanks and line ends are
// cut; leading ones stay part of the key. A key given directly as an argument is not trimmed at
// all. Empty input gives an empty key, which the caller has to deal with.
std::string resolve_key(const std::string& arg) {
  if (arg != "-") return arg;
  std::string line;
  std::getline(std::cin, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.pop_back();
  return line;
}

// The stored keys against the key rule, by count only.
void say_key_census(const ServiceStore& store) {
  KeyCensus c;
  try {
    c = store.key_census();
  } catch (const StoreError&) {
    // The census is only information, so a store that cannot be counted does not keep the server
    // from starting.
    return;
  }
  std::cout << "movra-service: " << c.keys << (c.keys == 1 ? " service key" : " service keys") << " stored, "
            << c.below_rule
            << " below the key rule (96 bits: length times log2 of the alphabet its characters draw from)";
  if (c.unmeasured > 0)
    std::cout << ", " << c.unmeasured << " stored before keys were measured (each is measured at its next use)";
  std::cout << std::endl;
  if (c.below_rule > 0)
    std::cout << "movra-service: keys below the rule keep working; replace them with stronger ones (--add-key)"
              << std::endl;
}

// Works in three stages: collect every option as text, check and convert them, then carry out the
// one command. Because conversion waits until all are collected, the order of flags does not
// matter, and a flag given twice keeps its last value. Returns 0 on success; failures leave as
// exceptions, which main turns into exit statuses.
int run(const std::vector<std::string>& args) {
  std::optional<std::string> listen, data, add_key, tier, tokens, daily, disable, enable, push_key, push_file,
      pub_version, pub_zip, min_version, max_upload, job_workers, cpu_budget, max_job_input, max_key_job, trace_threads;
  bool test_hooks = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument and moves the loop's index past it, whatever it looks like: "--data
    // --listen" makes "--listen" the folder. Since `a` refers to the flag's own element, the
    // message still names the flag when a second value is the one missing, as in "--push-image
    // KEY".
    auto value = [&](std::optional<std::string>& slot) {
      if (i + 1 >= args.size()) throw Usage(a + " needs a value");
      slot = args[++i];
    };
    if (a == "--help" || a == "-h") {
      std::cout << USAGE;
      return 0;
    } else if (a == "--listen")
      value(listen);
    else if (a == "--data")
      value(data);
    else if (a == "--add-key")
      value(add_key);
    else if (a == "--tier")
      value(tier);
    else if (a == "--tokens")
      value(tokens);
    else if (a == "--daily-limit")
      value(daily);
    else if (a == "--disable-key")
      value(disable);
    else if (a == "--enable-key")
      value(enable);
    else if (a == "--push-image") {
      value(push_key);
      value(push_file);
    } else if (a == "--publish-update") {
      value(pub_version);
      value(pub_zip);
    } else if (a == "--min-version")
      value(min_version);
    else if (a == "--max-upload-mb")
      value(max_upload);
    else if (a == "--max-job-input-mb")
      value(max_job_input);
    else if (a == "--max-key-job-mb")
      value(max_key_job);
    else if (a == "--job-workers")
      value(job_workers);
    else if (a == "--cpu-budget")
      value(cpu_budget);
    else if (a == "--trace-threads")
      value(trace_threads);
    else if (a == "--test-hooks")
      test_hooks = true;
    else
      throw Usage("unknown argument \"" + a + "\"");
  }
  if (!data) throw Usage("--data DIR is required");

  ServiceConfig config;
  config.data_dir = fs::absolute(*data);
  // The decoder's own cap backs up the header check.
  setenv("OPENCV_IO_MAX_IMAGE_PIXELS", std::to_string(config.max_image_pixels).c_str(), 1);
  // Larger counts would wrap around when turned into bytes.
  auto megabytes = [](const char* flag, const std::string& text) {
    const auto mb = static_cast<unsigned long long>(count_arg(flag, text, 0));
    // Compared before shifting: with a 64-bit size_t the largest count is 2^44 - 1, and a shift by
    // 20 turns 5 into 5242880 bytes. Zero is accepted.
    if (mb > (std::numeric_limits<size_t>::max() >> 20)) throw Usage(std::string(flag) + " is too large");
    return static_cast<size_t>(mb) << 20;
  };
  if (max_upload) config.max_upload_bytes = megabytes("--max-upload-mb", *max_upload);
  if (max_job_input) config.max_job_input_bytes = megabytes("--max-job-input-mb", *max_job_input);
  if (max_key_job) config.max_key_job_bytes = megabytes("--max-key-job-mb", *max_key_job);

  if (job_workers) {
    // The upper bound passed to count_arg is also what makes the cast to int lossless, here and in
    // the two counts below.
    config.job_workers = static_cast<int>(count_arg("--job-workers", *job_workers, 1, 64));
  }
  if (cpu_budget) {
    config.cpu_budget = static_cast<int>(count_arg("--cpu-budget", *cpu_budget, 1, 1024));
  }
  if (trace_threads) {
    config.trace_slots = static_cast<int>(count_arg("--trace-threads", *trace_threads, 1, 64));
  }
  config.test_hooks = test_hooks;

  // Serving counts as a command too, so one call cannot both serve and change a key. The two-value
  // commands are counted by their first value, as the parser sets both or throws. The code below
  // relies on the count being 1: its last command has no test of its own.
  const int commands = (add_key ? 1 : 0) + (disable ? 1 : 0) + (enable ? 1 : 0) + (push_key ? 1 : 0) +
                       (pub_version ? 1 : 0) + (listen ? 1 : 0);
  if (commands != 1)
    throw Usage(
        "give exactly one of --listen, --add-key, --disable-key, --enable-key, "
        "--push-image, --publish-update");
  // An option without its command is refused, not silently ignored. The server's own options are
  // not tied like this: beside another command they are still range-checked, but only the data
  // folder is passed on to the store.
  if ((tier || tokens || daily) && !add_key) throw Usage("--tier, --tokens and --daily-limit go with --add-key");
  if (min_version && !pub_version) throw Usage("--min-version goes with --publish-update");

  // Versions are checked before the store is opened, so a malformed one touches nothing in the
  // data folder.
  if (pub_version && !is_update_version(*pub_version))
    throw Usage("the version must be digits with at most one dot (such as 51 or 51.0), got \"" + *pub_version + "\"");
  if (min_version && !is_update_version(*min_version))
    throw Usage("the minimum version must be digits with at most one dot (such as 50.0), got \"" + *min_version + "\"");

  if (listen) {
    const ListenAddress addr = parse_listen_address(*listen);
    // A few arenas only: each thread that allocates would otherwise keep an arena of its own, and freed
    // memory of large requests stays spread over all of them.
    mallopt(M_ARENA_MAX, 4);
    // Every connection, every SQLite connection and every streamed file takes a descriptor; the soft
    // limit is often far below what the system allows this process.
    if (rlimit fds{}; getrlimit(RLIMIT_NOFILE, &fds) == 0 && fds.rlim_cur < fds.rlim_max) {
      // Raising the soft limit up to the hard one needs no privilege. The result is not checked:
      // if the call fails, the server runs on with the old limit.
      fds.rlim_cur = fds.rlim_max;
      setrlimit(RLIMIT_NOFILE, &fds);
    }
    // SIGINT and SIGTERM stop the server from a thread of their own (stop() is not signal-safe).
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // This must come before the server is built and any thread is started, since new threads
    // inherit the mask. A thread left with these signals unblocked could receive one and end the
    // process by default action, before sigwait sees it.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Writing to a connection the client has closed then fails with an error instead of killing
    // the whole process.
    std::signal(SIGPIPE, SIG_IGN);
    ServiceServer server(config);
    std::thread([&server, stop_signals] {
      int sig = 0;
      // Takes one signal only. The timer started next, not a second Ctrl-C, is what bounds the
      // time the stop may take.
      sigwait(&stop_signals, &sig);
      // Work that does not reach a cancellation point soon is not waited for.
      std::thread([] {
        // The timer runs before stop() is called, because stop() itself may block. If the process
        // is still there after three seconds, it ends with status 0 all the same.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        _exit(0);
      }).detach();
      server.stop();
    }).detach();
    std::cout << "movra-service listening on " << addr.host << ":" << addr.port << ", data in "
              << config.data_dir.string() << std::endl;
    say_key_census(server.store());
    server.run(addr.host, addr.port);
    // _exit does not flush C++ streams, so buffered output would be lost without this. It also
    // skips the destructors, so the server is not torn down under the signal thread.
    std::cout.flush();
    _exit(0);  // the signal thread may still be inside the server
  }

  // The remaining commands open the store directly in this process, with no server involved.
  ServiceStore store(config.data_dir);
  if (add_key) {
    const std::string key = resolve_key(*add_key);
    if (key.empty()) throw Usage("the key must not be empty");
    // A key stored before the rule keeps working, and its options may still change.
    const bool stored = store.find_key(key).has_value();
    // The same weak key is treated in two ways: a new one is refused before anything is written,
    // while one already in the store only brings a warning and goes on to the update.
    if (auto refused = key_rule_refusal(key)) {
      if (!stored) throw ConfigError(*refused);
      std::cerr << "movra-service: this key is below the key rule (96 bits); it keeps working, but replace it with "
                   "a stronger one"
                << std::endl;
    }
    // Only the options actually given are set in the update. They are all checked before
    // upsert_key, so a bad --daily-limit cannot leave a new tier stored without it.
    KeyUpdate u;
    if (tier) {
      if (tier->empty() || tier->size() > 64) throw Usage("--tier expects a short name");
      u.tier = *tier;
    }
    if (tokens) u.tokens = count_arg("--tokens", *tokens, 0);
    if (daily) u.daily_limit = count_arg("--daily-limit", *daily, 0);
    store.upsert_key(key, u);
    // Read back from the store, so the line shows what is stored, including the values not given
    // in this call.
    auto info = store.find_key(key);
    std::cout << "key stored: tier " << info->tier << ", tokens " << info->tokens << ", daily limit "
              << info->daily_limit << std::endl;
    return 0;
  }
  if (disable || enable) {
    const std::string key = resolve_key(disable ? *disable : *enable);
    // upsert_key is also what stores new keys, so without this check a mistyped key could be added
    // instead of reported. The key rule is not applied here: a weak key that is already stored can
    // still be disabled.
    if (!store.find_key(key)) throw Usage("no such key");
    KeyUpdate u;
    // Exactly one of the two flags is set here, so the presence of --enable-key alone decides the
    // new state.
    u.enabled = enable.has_value();
    store.upsert_key(key, u);
    std::cout << (enable ? "key enabled" : "key disabled") << std::endl;
    return 0;
  }
  if (push_key) {
    const std::string key = resolve_key(*push_key);
    if (!store.find_key(key)) throw Usage("no such key");
    // The bound is one byte above the cap, so the check after it can tell an image of exactly 64
    // MB, which is accepted, from one a byte larger.
    const std::string bytes = movra::common::read_file(*push_file, MAX_PUSH_IMAGE_BYTES + 1);
    if (bytes.size() > MAX_PUSH_IMAGE_BYTES) throw Usage("the image is larger than 64 MB");
    // The kind is judged from the file's bytes, not from its name, and other kinds are turned away
    // before anything is queued.
    const UploadKind kind = sniff_upload(bytes);
    if (kind != UploadKind::png && kind != UploadKind::jpeg && kind != UploadKind::bmp)
      throw Usage(*push_file + " is not a PNG, JPEG or BMP image");
    store.push_image(key, bytes);
    std::cout << "image queued (" << bytes.size() << " bytes)" << std::endl;
    return 0;
  }
  // Only --publish-update can reach this point. The minimum version is passed on even when absent,
  // and the one printed comes from the returned package, not from the command line.
  const UpdatePackage pkg = store.publish_update(*pub_version, *pub_zip, min_version);
  std::cout << "update " << pkg.version << " published: sha256 " << pkg.sha256 << ", minimum version "
            << pkg.min_required_version << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Usage derives from std::runtime_error, so its handler has to stand before the one for
  // std::exception, or the usage text would not be shown. Status 2 means the request or its
  // settings were refused; status 1 is for other failures.
  try {
    return run(args);
  } catch (const Usage& e) {
    std::cerr << "movra-service: " << e.what() << "\n" << USAGE;
    return 2;
  } catch (const ConfigError& e) {
    std::cerr << "movra-service: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "movra-service: " << e.what() << "\n";
    return 1;
  }
}
