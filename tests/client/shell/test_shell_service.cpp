// The shell's requests against the real local service (in-process, loopback), plus a small loopback stub
// for replies the service never gives (a version that is no number, a 404).
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "client/shell/cloud_sync.hpp"
#include "client/shell/self_update.hpp"
#include "common/atomic_file.hpp"
#include "common/sha256.hpp"
#include "net/http_client.hpp"
#include "platform/process.hpp"
#include "service/service_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/whole_lines.hpp"
#include "support/zip_maker.hpp"

namespace fs = std::filesystem;
using namespace movra::client;
using nlohmann::json;

namespace {

using movra::test::make_zip;

// Runs the real service on a thread-served loopback port with its data in a temporary directory of
// its own, so tests share no keys, updates or request logs. The tests set up state directly
// through server->store() and send requests to api.
struct Service {
  movra::test::TempDir tmp;
  fs::path dir;
  std::unique_ptr<movra::service::ServiceServer> server;
  std::string api;
  explicit Service(const std::string& name) : tmp("movra-shell-svc-" + name), dir(tmp.path()) {
    movra::service::ServiceConfig cfg;
    cfg.data_dir = dir / "data";
    server = std::make_unique<movra::service::ServiceServer>(cfg);
    // Port 0 lets the system pick a free port, so the origin can be read only after start.
    server->start("127.0.0.1", 0);
    api = server->origin() + "/api";
  }
  // The server stops before the members go. They are destroyed in reverse order, so tmp, declared
  // first, outlives the server that keeps its data there.
  ~Service() { server->stop(); }
  // The service writes its log line as the request ends, which can be just after the reply arrived.
  std::vector<json> log_for(const std::string& path, size_t expected) const {
    // Polls up to 100 times with 20 ms pauses, about two seconds in all. On running out it returns
    // what it has instead of failing, so callers must still check the count.
    std::vector<json> got;
    for (int i = 0; i < 100; ++i) {
      got = log_for(path);
      if (got.size() >= expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return got;
  }
  // Reads the log once without waiting. This is enough to show that no request was made, but it
  // can miss one that has just been answered.
  std::vector<json> log_for(const std::string& path) const {
    std::vector<json> out;
    for (json& j : movra::test::json_lines<json>(server->request_log_path()))
      if (j["path"] == path) out.push_back(std::move(j));
    return out;
  }
};

// A logged header is an array whose first element is the name. Names are lowered before the
// comparison, so the name passed in must already be in lower case. The cast to unsigned char keeps
// tolower defined for bytes above 127.
bool has_header(const json& entry, const std::string& name) {
  for (const auto& h : entry["headers"]) {
    std::string n = h[0].get<std::string>();
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (n == name) return true;
  }
  return false;
}

// A loopback stub for the replies the real service never gives.
struct Stub {
  httplib::Server srv;
  std::thread th;
  int port = 0;
  std::string api() const { return "http://127.0.0.1:" + std::to_string(port) + "/api"; }
  // Binding here and listening later makes the port known at once and leaves a gap in which a test
  // registers its handlers before calling start().
  Stub() { port = srv.bind_to_any_port("127.0.0.1"); }
  void start() {
    th = std::thread([this] { srv.listen_after_bind(); });
  }
  // stop() makes the listening call return, and the join must come before srv is destroyed because
  // the thread still uses it. A stub that was never started has no thread to join.
  ~Stub() {
    srv.stop();
    if (th.joinable()) th.join();
  }
};

using movra::test::wait_for;

}  // namespace

// Goes through none, same version, optional and critical in turn, publishing a higher version each
// time while the client stays at 50.0.
TEST(ShellService, CheckUpdateOffersAndRefusals) {
  Service svc("check");
  // Nothing published: nothing offered.
  auto none = fetch_update_offer(svc.api, "50.0");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->kind, UpdateOffer::Kind::none);

  fs::path zip = svc.dir / "pkg.zip";
  make_zip(zip, {{"readme.txt", "x"}});
  svc.server->store().publish_update("50.0", zip, std::nullopt);
  EXPECT_EQ(fetch_update_offer(svc.api, "50.0")->kind, UpdateOffer::Kind::none);  // same version

  svc.server->store().publish_update("51", zip, std::nullopt);
  auto opt = fetch_update_offer(svc.api, "50.0");
  ASSERT_TRUE(opt);
  EXPECT_EQ(opt->kind, UpdateOffer::Kind::optional);
  EXPECT_EQ(opt->box_title, "Update Available");
  // The version was published as "51" but is shown as "51.0", so the text comes from the parsed
  // number and not from the published string.
  EXPECT_NE(opt->box_text.find("Version 51.0 is available!"), std::string::npos);
  ASSERT_TRUE(opt->download_url && opt->sha256);
  EXPECT_EQ(*opt->sha256, movra::common::sha256_file_hex(zip));

  // The third argument is what turns the offer critical: the client's 50.0 is below the 51 given
  // here. The earlier calls passed nullopt and gave an optional offer for a newer version.
  svc.server->store().publish_update("52", zip, std::string("51"));
  auto crit = fetch_update_offer(svc.api, "50.0");
  ASSERT_TRUE(crit);
  EXPECT_EQ(crit->kind, UpdateOffer::Kind::critical);
  EXPECT_EQ(crit->box_title, "Critical Update Required");

  // The check never carries the key or the machine identifier.
  auto entries = svc.log_for("/api/check_update", 4);
  // Four fetches were made above, one before anything was published and one after each of the
  // three publications.
  ASSERT_EQ(entries.size(), 4u);
  for (const auto& e : entries) {
    EXPECT_FALSE(has_header(e, "x-api-key")) << e.dump();
    EXPECT_FALSE(has_header(e, "x-hwid")) << e.dump();
  }
}

// The handler holds reply and status by reference, so assigning to them between calls changes what
// the next request gets. A bad version in a good reply throws, while an HTTP error status gives an
// empty result.
TEST(ShellService, CheckUpdateUnparsableAnd404) {
  Stub stub;
  std::string reply = R"({"latest_version": "1.2.3"})";
  int status = 200;
  stub.srv.Get("/api/check_update", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(reply, "application/json");
  });
  stub.start();
  EXPECT_THROW(fetch_update_offer(stub.api(), "50.0"), UpdateError);
  reply = R"({"latest_version": null})";
  EXPECT_THROW(fetch_update_offer(stub.api(), "50.0"), UpdateError);
  reply = "not json";
  // Any standard exception will do here, whereas a version that cannot be used must raise
  // UpdateError.
  EXPECT_THROW(fetch_update_offer(stub.api(), "50.0"), std::exception);
  status = 404;
  // The body is still "not json", so an empty result also shows that the status is judged before
  // the body is parsed.
  EXPECT_FALSE(fetch_update_offer(stub.api(), "50.0").has_value());
  status = 500;
  EXPECT_FALSE(fetch_update_offer(stub.api(), "50.0").has_value());
  // Nothing listening: a failure within the time-out.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(fetch_update_offer("http://127.0.0.1:1/api", "50.0"), std::exception);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
}

TEST(ShellService, WrongDigestLeavesNoPackageAndUnpacksNothing) {
  Service svc("digest");
  fs::path zip = svc.dir / "pkg.zip";
  make_zip(zip, {{"movra", "new"}});
  svc.server->store().publish_update("51", zip, std::nullopt);
  auto offer = fetch_update_offer(svc.api, "50.0");
  ASSERT_TRUE(offer && offer->download_url);
  fs::path install = svc.dir / "install";
  fs::create_directories(install);
  auto paths = update_paths_for(install / "movra");
  // The digest has the 64 characters of a SHA-256 in hex, so it fails by not matching and not by
  // its length. Afterwards the install directory must be as empty as before.
  EXPECT_THROW(download_and_unpack_update(*offer->download_url, std::string(64, 'a'), paths), UpdateError);
  EXPECT_FALSE(fs::exists(paths.zip_name));
  EXPECT_FALSE(fs::exists(paths.extract_folder));
  EXPECT_TRUE(fs::is_empty(install));
  // Plain http to a host that is not loopback is refused before any connection.
  EXPECT_THROW(download_and_unpack_update("http://example.com/p.zip", *offer->sha256, paths), movra::net::HttpError);
}

TEST(ShellService, HostileArchiveWritesNothingOutside) {
  Service svc("hostile");
  fs::path zip = svc.dir / "pkg.zip";
  // The third field is the Unix mode: 0120777 marks "link" as a symbolic link whose content is its
  // target. The harmless ok.txt comes first, so its absence below shows that one bad entry leaves
  // nothing of the archive unpacked.
  make_zip(zip, {{"ok.txt", "ok"}, {"../x", "escaped"}, {"/abs", "escaped"}, {"link", "/etc/passwd", 0120777}});
  svc.server->store().publish_update("51", zip, std::nullopt);
  auto offer = fetch_update_offer(svc.api, "50.0");
  ASSERT_TRUE(offer);
  fs::path install = svc.dir / "install";
  fs::create_directories(install);
  auto paths = update_paths_for(install / "movra");
  EXPECT_THROW(download_and_unpack_update(*offer->download_url, *offer->sha256, paths), UpdateError);
  // Both directories above the place of unpacking are checked, since where "../x" would land
  // depends on how deep that place is.
  EXPECT_FALSE(fs::exists(install / "x"));
  EXPECT_FALSE(fs::exists(svc.dir / "x"));
  EXPECT_FALSE(fs::exists("/abs"));
  EXPECT_FALSE(fs::exists(paths.extract_folder / "link"));
  EXPECT_FALSE(fs::exists(paths.extract_folder / "ok.txt"));
}

// Old and new program are shell scripts that write different words to one marker file, so its
// content tells which of them was restarted. The space in "install dir" also puts the updater's
// quoting to the test.
TEST(ShellService, EndToEndUpdateReplacesAFileAndRestarts) {
  Service svc("e2e");
  fs::path install = svc.dir / "install dir";
  fs::create_directories(install);
  const std::string marker = (svc.dir / "restarted").string();
  movra::common::write_file_atomic(install / "movra", "#!/bin/sh\necho old > '" + marker + "'\n", false);
  fs::permissions(install / "movra", fs::perms::owner_all);
  movra::common::write_file_atomic(install / "designer.png", "old icon", false);

  fs::path zip = svc.dir / "pkg.zip";
  make_zip(zip, {{"movra", "#!/bin/sh\necho new > '" + marker + "'\n", 0100755}, {"designer.png", "new icon"}});
  svc.server->store().publish_update("51", zip, std::nullopt);
  auto offer = fetch_update_offer(svc.api, "50.0");
  ASSERT_TRUE(offer && offer->kind == UpdateOffer::Kind::optional);

  auto paths = update_paths_for(install / "movra");
  download_and_unpack_update(*offer->download_url, *offer->sha256, paths);
  EXPECT_TRUE(fs::exists(paths.extract_folder / "designer.png"));

  const std::string notes = (svc.dir / "notes").string();
  fs::path notifier = svc.dir / "notify.sh";
  // Keeps the last argument of a call and appends it as a line. The exact comparison at the end
  // therefore proves that there was one notification, with the message as its last argument.
  movra::common::write_file_atomic(notifier, "#!/bin/sh\nfor a; do last=$a; done\necho \"$last\" >> '" + notes + "'\n",
                                   false);
  fs::permissions(notifier, fs::perms::owner_all);
  // This sleeping process plays the running client: the updater is given its process id and must
  // not touch the installation while it lives.
  pid_t client = movra::platform::spawn_process({"sleep", "30"});
  start_updater({client, paths, write_updater_script(), notifier.string()});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(movra::common::read_file(install / "designer.png"), "old icon");  // still waiting for the client
  ::kill(client, SIGTERM);
  // A killed child keeps its process id until its parent has waited for it, so without this call
  // the client could still look alive to the updater.
  movra::platform::wait_process(client);
  // The shell creates the marker before echo writes to it, so existence alone could let the test
  // read an empty file.
  ASSERT_TRUE(wait_for([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }, 10000));
  EXPECT_EQ(movra::common::read_file(marker), "new\n");
  // Nothing waits again after the marker, so these checks need the files replaced, the note
  // written and the package removed before the new program runs.
  EXPECT_EQ(movra::common::read_file(install / "designer.png"), "new icon");
  EXPECT_EQ(movra::common::read_file(notes), "Update Complete! Restarting...\n");
  EXPECT_FALSE(fs::exists(paths.zip_name));
  EXPECT_FALSE(fs::exists(paths.extract_folder));
}

// Counts what each pass returns against what deliver received, then looks at the service's log for
// what was sent.
TEST(ShellService, SyncBridgeCarriesTheKeyOnlyAndDeliversOnce) {
  Service svc("sync");
  const std::string key = "test-key-sync";
  svc.server->store().upsert_key(key, {});
  fs::path folder = svc.dir / "temp_cloud_sync";
  fs::create_directories(folder);
  movra::net::HttpSession session;
  std::mt19937 rng(7);
  std::vector<std::string> got;
  auto deliver = [&](const std::string& p) {
    got.push_back(p);
    return true;
  };
  // Without a key nothing is sent at all.
  EXPECT_EQ(cloud_sync_pass(session, svc.api, "", folder, rng, deliver), 0);
  EXPECT_TRUE(svc.log_for("/api/sync_bridge").empty());

  // The first byte is not valid text on its own, so reading it back unchanged shows that images
  // travel as raw bytes.
  svc.server->store().push_image(key, "\x89PNG first");
  svc.server->store().push_image(key, "second");
  EXPECT_EQ(cloud_sync_pass(session, svc.api, key, folder, rng, deliver), 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(movra::common::read_file(got[0]), "\x89PNG first");
  EXPECT_EQ(movra::common::read_file(got[1]), "second");
  EXPECT_NE(got[0], got[1]);
  EXPECT_EQ(fs::path(got[0]).extension(), ".jpg");
  // rfind with position 0 looks at the start alone, so 0 means that the name begins with "Sync_".
  EXPECT_EQ(fs::path(got[0]).filename().string().rfind("Sync_", 0), 0u);
  // Each waiting image comes once.
  EXPECT_EQ(cloud_sync_pass(session, svc.api, key, folder, rng, deliver), 0);
  EXPECT_EQ(got.size(), 2u);
  // A refused key is "nothing waiting".
  EXPECT_EQ(cloud_sync_pass(session, svc.api, "unknown-key", folder, rng, deliver), 0);

  // Of the four passes, the one with the empty key sent nothing. The other three, including the
  // one with the unknown key, made one request each.
  auto entries = svc.log_for("/api/sync_bridge", 3);
  ASSERT_EQ(entries.size(), 3u);
  for (const auto& e : entries) {
    EXPECT_TRUE(has_header(e, "x-api-key"));
    EXPECT_FALSE(has_header(e, "x-hwid"));
  }
}

TEST(ShellService, SyncNameCollisionNeverReplaces) {
  movra::test::TempDir folder_tmp("movra-shell-svc-collide");
  fs::path folder = folder_tmp.path();
  // Equal seeds make both calls draw the same tag, so the second name must be changed to stay
  // free. Should the clock move on between the calls, the names differ by their time and the
  // checks still hold.
  std::mt19937 a(42), b(42);  // same tag twice within the same second
  fs::path first = store_sync_image(folder, "one", a);
  fs::path second = store_sync_image(folder, "two", b);
  EXPECT_NE(first, second);
  EXPECT_EQ(movra::common::read_file(first), "one");
  EXPECT_EQ(movra::common::read_file(second), "two");
  // The name holds the time in decimal and the tag in hex, here 0x3fa9 as "3fa9". A further number
  // is added as a suffix, so 2 gives "_2" before the extension.
  EXPECT_EQ(sync_file_name(1734600000, 0x3fa9), "Sync_1734600000_3fa9.jpg");
  EXPECT_EQ(sync_file_name(1734600000, 0x3fa9, 2), "Sync_1734600000_3fa9_2.jpg");
}

TEST(ShellService, SyncPassStopsAtABadElement) {
  // Unpadded or truncated elements are as bad as stray bytes: only the first image is added.
  for (const char* bad : {"%%%not base64%%", "abc", "YQ", "Zm9vYmE"}) {
    Stub stub;
    stub.srv.Get("/api/sync_bridge", [&](const httplib::Request&, httplib::Response& res) {
      json body;
      body["images"] = {movra::common::base64_encode("one"), bad, movra::common::base64_encode("three")};
      res.set_content(body.dump(), "application/json");
    });
    stub.start();
    movra::test::TempDir folder_tmp("movra-shell-svc-badelem");
    fs::path folder = folder_tmp.path();
    movra::net::HttpSession session;
    std::mt19937 rng(1);
    std::vector<std::string> got;
    // The key must not be empty, or the pass would send no request; the stub does not look at its
    // value. The exception does not take back the first image, and "three" after the bad element
    // is never delivered.
    EXPECT_THROW(cloud_sync_pass(session, stub.api(), "k", folder, rng,
                                 [&](const std::string& p) {
                                   got.push_back(p);
                                   return true;
                                 }),
                 std::exception)
        << bad;
    ASSERT_EQ(got.size(), 1u) << bad;
    EXPECT_EQ(movra::common::read_file(got[0]), "one");
  }
}
