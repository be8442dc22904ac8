/*
 * Downloads over loopback connections and checks two things each time: what the caller gets back,
 * and which files remain in a fresh temporary directory. The tests share one fixed payload and,
 * for the most part, one set of routes, so a received file can be compared byte for byte and by
 * digest. The success cases follow a download through progress, verify and move until the target
 * holds the data. The others stop it at one of those steps, by a cap, a time-out or a refused
 * status, and check that no stray temp or half-written target is left.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <random>

#include "common/atomic_file.hpp"
#include "common/sha256.hpp"
#include "loopback_servers.hpp"
#include "net/http_client.hpp"

using namespace movra::net;
using namespace movra::net::testing;
using namespace std::chrono_literals;
using movra::common::read_file;
using movra::common::sha256_hex;

namespace {

// The seed is fixed, so each run serves the same bytes and a failure can be repeated. Each 32-bit
// draw is cut to one char, which gives NULs and high bytes too, so text handling anywhere on the
// way would show.
std::string random_bytes(size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Built once, on the first call. Initialisation of a function-local static is thread-safe, which
// matters because server handlers and the test body both call this. The size is 3145745 bytes, and
// the odd 17 keeps it from being a multiple of a round buffer size.
const std::string& payload() {
  static const std::string p = random_bytes(3 * 1024 * 1024 + 17);
  return p;
}

// Serves the payload with a length, chunked without one, an error reply, an empty body and a stalled body.
std::unique_ptr<HttplibServer> make_server() {
  return std::make_unique<HttplibServer>([](httplib::Server& s) {
    s.Get("/sized", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-VizaDazu-Artifact-SHA256", sha256_hex(payload()));
      res.set_content(payload(), "application/zip");
    });
    s.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      // The provider is called again with a growing offset until it calls done(). With this
      // payload that makes 31 pieces of 100000 bytes and a last one of 45745, which the min() cuts
      // to fit so the read stays inside the payload.
      res.set_chunked_content_provider("application/zip", [](size_t offset, httplib::DataSink& sink) {
        const size_t n = std::min<size_t>(100000, payload().size() - offset);
        sink.write(payload().data() + offset, n);
        if (offset + n == payload().size()) sink.done();
        return true;
      });
    });
    s.Get("/refused", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content(R"({"detail":"Unknown job"})", "application/json");
    });
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
  });
}

// Runs f and returns the message of the HttpError it threw, after checking its kind. An exception
// of another type is not caught here and fails the test through gtest. If f returns normally, that
// is recorded as a failure and the result is empty.
std::string expect_failure(const std::function<void()>& f, HttpError::Kind kind) {
  try {
    f();
    ADD_FAILURE() << "no failure";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), kind) << e.what();
    return e.what();
  }
  return {};
}

}  // namespace

TEST(Download, StreamsToTheTargetWithMatchingSha256AndProgress) {
  auto server = make_server();
  TempDir dir;
  HttpSession session;
  for (const char* path : {"/sized", "/chunked"}) {
    // path + 1 skips the leading slash, so "/sized" is saved as "resultsized.zip" and each route
    // gets a target of its own.
    const auto target = dir.path() / (std::string("result") + (path + 1) + ".zip");
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> calls;
    DownloadOptions opts;
    opts.progress = [&](std::uint64_t so_far, std::optional<std::uint64_t> total) {
      calls.emplace_back(so_far, total);
      return true;
    };
    std::optional<DownloadResult> seen_by_verify;
    // The result is copied out because the reference is only known to be good during the callback.
    // It shows that the digest was already final when verify ran.
    opts.verify = [&](const DownloadResult& r) { seen_by_verify = r; };
    const DownloadResult r = session.download(server->url(path), target, opts);

    EXPECT_TRUE(r.saved);
    EXPECT_EQ(r.response.status, 200);
    EXPECT_EQ(r.bytes, payload().size());
    EXPECT_EQ(r.sha256, sha256_hex(payload()));
    EXPECT_EQ(r.path, target);
    // A saved body goes to the file alone; the response keeps only its status and headers.
    EXPECT_TRUE(r.response.body.empty());
    EXPECT_EQ(read_file(target), payload());
    ASSERT_TRUE(seen_by_verify);
    EXPECT_EQ(seen_by_verify->sha256, r.sha256);

    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().first, payload().size());
    // The count must grow strictly, so a repeated report of the same number of bytes fails here as
    // well.
    for (size_t i = 1; i < calls.size(); ++i) EXPECT_GT(calls[i].first, calls[i - 1].first);
    if (std::string(path) == "/sized") {
      // The total comes from the announced length. The chunked reply has none, so its callbacks
      // must get nullopt rather than zero or a guess.
      EXPECT_EQ(calls.back().second, payload().size());
      EXPECT_EQ(r.response.header("x-vizadazu-artifact-sha256"), r.sha256);
    } else {
      EXPECT_EQ(calls.back().second, std::nullopt);
    }
  }
  // Sorted first, so the comparison does not depend on the order in which the directory was
  // listed.
  std::vector<std::string> names = dir.names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"resultchunked.zip", "resultsized.zip"}));  // no temp file left
}

TEST(Download, OverTheCapFailsAndLeavesNoFile) {
  auto server = make_server();
  TempDir dir;
  HttpSession session;
  for (const char* path : {"/sized", "/chunked"}) {
    DownloadOptions opts;
    // 1048576 bytes against a payload of 3145745. The sized reply announces its excess up front,
    // while the chunked one shows it only as data arrives, so the two routes cover both ways of
    // noticing.
    opts.request.max_body_bytes = 1024 * 1024;
    const auto target = dir.path() / "update_package.zip";
    expect_failure([&] { session.download(server->url(path), target, opts); }, HttpError::Kind::too_large);
    EXPECT_TRUE(dir.names().empty()) << path;
  }
}

TEST(Download, FailuresKeepAnEarlierFileAndRemoveTheTemp) {
  auto server = make_server();
  TempDir dir;
  const auto target = dir.path() / "input.svg";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before a
  // download touches the same path.
  std::ofstream(target, std::ios::binary) << "earlier";
  HttpSession session;

  DownloadOptions cancel;
  int calls = 0;
  // Calls one and two return true and the third returns false, since 3 < 3 does not hold. The
  // count checked below is exactly 3, so progress must not be called again once it has cancelled.
  cancel.progress = [&](std::uint64_t, std::optional<std::uint64_t>) { return ++calls < 3; };
  expect_failure([&] { session.download(server->url("/sized"), target, cancel); }, HttpError::Kind::cancelled);
  EXPECT_EQ(calls, 3);

  DownloadOptions capped;
  capped.request.max_body_bytes = 1000;
  expect_failure([&] { session.download(server->url("/chunked"), target, capped); }, HttpError::Kind::too_large);

  DownloadOptions verify;
  // At this point the whole body has been received and counted, so the throw tests a rejection
  // after a complete transfer. The exception must come out of download() and the target must still
  // be untouched.
  verify.verify = [](const DownloadResult& r) {
    EXPECT_EQ(r.bytes, payload().size());
    throw std::runtime_error("Downloaded input.svg failed SHA-256 verification.");
  };
  EXPECT_THROW(session.download(server->url("/sized"), target, verify), std::runtime_error);

  EXPECT_EQ(dir.names(), std::vector<std::string>{"input.svg"});
  EXPECT_EQ(read_file(target), "earlier");

  // The same session then succeeds and replaces the file.
  EXPECT_TRUE(session.download(server->url("/sized"), target).saved);
  EXPECT_EQ(read_file(target), payload());
  EXPECT_EQ(dir.names(), std::vector<std::string>{"input.svg"});
}

TEST(Download, CallersMoveTakesTheVerifiedTempIntoPlace) {
  auto server = make_server();
  TempDir dir;
  const auto target = dir.path() / "input.svg";
  HttpSession session;
  DownloadOptions opts;
  std::vector<std::string> moves;
  // With this option set, the callback itself has to put the file in place. The temp is complete
  // by then, and it lies in the target's directory, so the rename stays within one file system.
  opts.move = [&](const std::filesystem::path& temp, const std::filesystem::path& to) {
    moves.push_back(temp.parent_path() == to.parent_path() ? "sibling" : "elsewhere");
    EXPECT_EQ(read_file(temp), payload());
    std::filesystem::rename(temp, to);
  };
  EXPECT_TRUE(session.download(server->url("/sized"), target, opts).saved);
  EXPECT_EQ(moves, std::vector<std::string>{"sibling"});
  EXPECT_EQ(read_file(target), payload());

  // A move that throws leaves the target as it was and no temp behind.
  std::ofstream(target, std::ios::binary) << "earlier";
  opts.move = [](const std::filesystem::path&, const std::filesystem::path&) { throw std::runtime_error("busy"); };
  EXPECT_THROW(session.download(server->url("/sized"), target, opts), std::runtime_error);
  EXPECT_EQ(read_file(target), "earlier");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"input.svg"});
}

TEST(Download, RefusedStatusKeepsItsBodyInMemoryAndWritesNothing) {
  auto server = make_server();
  TempDir dir;
  HttpSession session;
  const auto target = dir.path() / "result.zip";
  // With default options a 404 is not an exception: the result says saved is false and the reply's
  // text stays readable in the response.
  const DownloadResult r = session.download(server->url("/refused"), target);
  EXPECT_FALSE(r.saved);
  EXPECT_EQ(r.response.status, 404);
  EXPECT_EQ(r.response.json()["detail"], "Unknown job");
  EXPECT_TRUE(dir.names().empty());

  // A caller may take any status, and may refuse a 200 by its headers.
  DownloadOptions any;
  // accept alone decides whether the body goes to the file, so even an error reply is saved when
  // it returns true.
  any.accept = [](const Response&) { return true; };
  EXPECT_TRUE(session.download(server->url("/refused"), target, any).saved);
  EXPECT_EQ(read_file(target), R"({"detail":"Unknown job"})");

  DownloadOptions picky;
  // Runs on the status and headers, before the body is stored. The served digest differs from the
  // one asked for here, so a 200 is refused. header() gives an optional, and a missing header
  // would compare unequal too.
  picky.accept = [](const Response& head) {
    return head.status == 200 && head.header("x-vizadazu-artifact-sha256") == "not-the-listed-digest";
  };
  picky.max_refused_body_bytes = 8 << 20;  // the refused payload is 3 MiB
  // A separate name is needed because result.zip exists since the download above.
  const auto other = dir.path() / "other.zip";
  EXPECT_FALSE(session.download(server->url("/sized"), other, picky).saved);
  EXPECT_FALSE(std::filesystem::exists(other));
}

TEST(Download, EmptyBodyGivesAnEmptyFile) {
  auto server = make_server();
  TempDir dir;
  HttpSession session;
  const auto target = dir.path() / "empty.bin";
  const DownloadResult r = session.download(server->url("/empty"), target);
  EXPECT_TRUE(r.saved);
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_EQ(r.sha256, sha256_hex(""));
  EXPECT_EQ(read_file(target), "");
}

TEST(Download, StalledTransferTimesOutAndRemovesTheTemp) {
  // Promises 100000 bytes, sends 5000 and then holds the connection open, so the client sees
  // silence rather than an early end.
  RawServer server([](int fd, const std::string&, Gate& gate) {
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'z'));
    gate.wait_for(10s);
  });
  TempDir dir;
  HttpSession session;
  DownloadOptions opts;
  opts.request.timeouts.read = 500ms;
  const auto start = std::chrono::steady_clock::now();
  expect_failure([&] { session.download(server.url("/download"), dir.path() / "r.zip", opts); },
                 HttpError::Kind::timeout);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Releases the handler at once instead of after its 10 seconds. The elapsed time is taken before
  // this, so the release cannot affect it.
  server.gate.open();
  EXPECT_LT(elapsed, 1500ms);
  EXPECT_TRUE(dir.names().empty());
}

TEST(Download, GivenTempPathIsCreatedExclusivelyAndNeverThroughALink) {
  auto server = make_server();
  TempDir dir;
  const auto temp = dir.path() / "input.svg.812.0123456789abcdef.part";
  DownloadOptions opts;
  opts.temp_path = temp;
  bool temp_seen = false;
  // Reads the size through the given path while the download is still in progress, which proves
  // that this name was really used and already held the full payload.
  opts.verify = [&](const DownloadResult&) { temp_seen = std::filesystem::file_size(temp) == payload().size(); };
  HttpSession session;
  EXPECT_TRUE(session.download(server->url("/sized"), dir.path() / "input.svg", opts).saved);
  EXPECT_TRUE(temp_seen);
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_EQ(read_file(dir.path() / "input.svg"), payload());

  // A name that exists already, a planted link above all, is refused; what it points at is never written.
  std::ofstream(dir.path() / "victim", std::ios::binary) << "keep";
  std::filesystem::create_symlink(dir.path() / "victim", temp);
  expect_failure([&] { session.download(server->url("/sized"), dir.path() / "input.svg", opts); }, HttpError::Kind::io);
  EXPECT_EQ(read_file(dir.path() / "victim"), "keep");
  // The failed download must not remove a name it did not create, so the link itself has to
  // survive along with the file it points at.
  EXPECT_TRUE(std::filesystem::is_symlink(temp));
  EXPECT_EQ(read_file(dir.path() / "input.svg"), payload());
}

TEST(Download, PostFormVariantSendsTheFormAndStreamsTheReply) {
  std::string seen_field;
  std::string seen_file;
  HttplibServer server([&](httplib::Server& s) {
    s.Post("/prepare", [&](const httplib::Request& req, httplib::Response& res) {
      // Copied into the test's own strings on the server side before the reply is set, so they are
      // filled by the time the client has its result.
      seen_field = req.get_file_value("a").content;
      seen_file = req.get_file_value("files").content;
      res.set_content(payload(), "application/zip");
    });
    s.Post("/refuse", [](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_content(R"({"detail":"busy"})", "application/json");
    });
  });
  TempDir dir;
  std::ofstream(dir.path() / "src.png", std::ios::binary) << "PNGDATA";
  MultipartForm form;
  form.add_text("a", "1").add_file("files", dir.path() / "src.png", "item_0000.png", "image/png");
  HttpSession session;
  const DownloadResult r = session.post_form_download(server.url("/prepare"), form, dir.path() / "pkg.zip");
  EXPECT_TRUE(r.saved);
  EXPECT_EQ(r.sha256, sha256_hex(payload()));
  EXPECT_EQ(read_file(dir.path() / "pkg.zip"), payload());
  EXPECT_EQ(seen_field, "1");
  EXPECT_EQ(seen_file, "PNGDATA");
  // The same form is sent a second time, so posting must not use it up.
  const DownloadResult refused = session.post_form_download(server.url("/refuse"), form, dir.path() / "no.zip");
  EXPECT_FALSE(refused.saved);
  EXPECT_EQ(refused.response.status, 503);
  EXPECT_EQ(refused.response.body, R"({"detail":"busy"})");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "no.zip"));
}

TEST(Download, ARefusedReplyHasASmallCapOfItsOwn) {
  HttplibServer server([](httplib::Server& s) {
    s.Get("/big-refusal", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content(std::string(3 << 20, 'e'), "text/plain");
    });
  });
  TempDir dir;
  HttpSession session;
  DownloadOptions opts;
  // The general cap is 4 GiB, far above the 3 MiB reply, so the failure can only come from the
  // separate limit for refused bodies. The ULL suffix is needed because shifting a 32-bit int by
  // 32 is undefined.
  opts.request.max_body_bytes = 1ULL << 32;
  expect_failure([&] { session.download(server.url("/big-refusal"), dir.path() / "r.zip", opts); },
                 HttpError::Kind::too_large);
  opts.max_refused_body_bytes = 4 << 20;
  EXPECT_EQ(session.download(server.url("/big-refusal"), dir.path() / "r.zip", opts).response.body.size(), 3u << 20);
  EXPECT_TRUE(dir.names().empty());
}

TEST(Download, FilePartsHoldNoDescriptorUntilRead) {
  std::atomic<int> files_seen{0};
  HttplibServer server([&](httplib::Server& s) {
    s.Post("/many", [&](const httplib::Request& req, httplib::Response& res) {
      files_seen = static_cast<int>(req.files.size());
      res.set_content("ok", "text/plain");
    });
  });
  TempDir dir;
  MultipartForm form;
  constexpr int kFiles = 600;
  for (int i = 0; i < kFiles; ++i) {
    const auto p = dir.path() / ("f" + std::to_string(i));
    std::ofstream(p, std::ios::binary) << "data" << i;
    form.add_file("files", p, "f" + std::to_string(i) + ".bin");
  }
  // More files than descriptors: only works when each part opens at its read and closes at its end.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be
  // restored without privileges.
  rlimit low = old;
  low.rlim_cur = 400;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  HttpSession session;
  long status = 0;
  // The limit applies to the whole process. Catching here makes sure the restore below is reached,
  // otherwise later tests would run with 400 descriptors.
  try {
    status = session.post_form(server.url("/many"), form).status;
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(files_seen.load(), kFiles);

  // A part removed after the form was built fails as a read error of that file.
  std::filesystem::remove(dir.path() / "f7");
  try {
    session.post_form(server.url("/many"), form);
    ADD_FAILURE() << "no failure";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::io) << e.what();
  }
}

TEST(Download, ExceptionsFromCallbacksReachTheCallerAndLeaveNoFile) {
  auto server = make_server();
  TempDir dir;
  HttpSession session;
  DownloadOptions in_accept;
  // The return type is spelled out because a lambda that only throws would deduce void and not
  // convert to a callback returning bool.
  in_accept.accept = [](const Response&) -> bool { throw std::logic_error("accept"); };
  EXPECT_THROW(session.download(server->url("/sized"), dir.path() / "a.zip", in_accept), std::logic_error);
  DownloadOptions in_progress;
  in_progress.progress = [](std::uint64_t, std::optional<std::uint64_t>) -> bool { throw std::logic_error("p"); };
  EXPECT_THROW(session.download(server->url("/sized"), dir.path() / "b.zip", in_progress), std::logic_error);
  EXPECT_TRUE(dir.names().empty());
  // The same session must still work after two callbacks have thrown through it.
  EXPECT_TRUE(session.download(server->url("/sized"), dir.path() / "c.zip").saved);
}

TEST(Download, ReplyCutShortIsABrokenTransferAndLeavesNoFile) {
  // The handler returns after 10 of 1000 promised bytes instead of waiting. That is why the
  // expected kind is protocol, where a held connection gives timeout.
  RawServer server([](int fd, const std::string&, Gate&) {
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(10, 'z'));
  });
  TempDir dir;
  HttpSession session;
  expect_failure([&] { session.download(server.url("/download"), dir.path() / "r.zip"); }, HttpError::Kind::protocol);
  EXPECT_TRUE(dir.names().empty());
}
