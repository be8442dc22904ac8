// Login, key checks, token refusals, sync inbox, update channel and the request log.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <set>
#include <atomic>
#include <thread>

#include "common/sha256.hpp"
#include "service/sqlite_db.hpp"
#include "service_fixture.hpp"

namespace movra::service::testing {
namespace {

using nlohmann::json;

// The fixture's own key is on the pro tier, and key_headers() sends it with the machine
// HWID-TEST-1, which is why that name is expected from the store.
TEST(ServiceLogin, KnownKeyGetsItsTierAndItsMachineIsRecorded) {
  RunningService svc;
  auto cli = svc.client();
  auto res = cli->Get("/api/login", key_headers());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json::parse(res->body), json({{"tier", "pro"}}));
  EXPECT_EQ(svc.store().hwids_of(KEY), std::vector<std::string>{"HWID-TEST-1"});

  // Nothing is set in this update, so the expected "basic" is the tier a key has when none was
  // chosen for it.
  KeyUpdate plain;
  svc.store().upsert_key("fresh-key", plain);
  res = cli->Get("/api/login", key_headers("fresh-key"));
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["tier"], "basic");
}

// Logins must succeed while the database is locked for writing, so their machine counts are held
// in memory first. The test then ends the service and reads the table directly to see that none
// was lost.
TEST(ServiceLogin, LoginsWaitForNoWriteAndTheirMachinesAreCountedOnceWritten) {
  auto svc = std::make_unique<RunningService>();
  auto cli = svc->client();
  ASSERT_TRUE(cli->Get("/api/login", key_headers()));
  {
    // Another process writing the database: a login reads, it does not wait for the write lock.
    sql::Db other(svc->store().db_path());
    // The transaction lasts to the end of the block and writes nothing. hwids_of() is asked after
    // the block, once the lock is free again.
    sql::Transaction writing(other);
    for (const char* hwid : {"HWID-TEST-1", "HWID-TEST-2", "HWID-TEST-2"}) {
      auto res = cli->Get("/api/login", {{"x-api-key", KEY}, {"x-hwid", hwid}});
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200) << res->body;
    }
  }
  EXPECT_EQ(svc->store().hwids_of(KEY), (std::vector<std::string>{"HWID-TEST-1", "HWID-TEST-2"}));
  ASSERT_TRUE(cli->Get("/api/login", key_headers()));
  // The path is copied while the server still exists, because the next line destroys it.
  const auto db_path = svc->store().db_path();
  svc->server.reset();  // what is still counted in memory is written at the end
  sql::Db db(db_path);
  sql::Stmt st(db, "SELECT hwid, requests FROM key_hwids ORDER BY hwid");
  std::vector<std::pair<std::string, long long>> counted;
  while (st.step()) counted.emplace_back(st.text(0), st.i64(1));
  // HWID-TEST-1 logged in before the lock, once under it and once after it, which makes 3.
  // HWID-TEST-2 came twice under the lock: one row with a count of 2, not two rows.
  EXPECT_EQ(counted, (std::vector<std::pair<std::string, long long>>{{"HWID-TEST-1", 3}, {"HWID-TEST-2", 2}}));
}

// Each kind of bad key is tried on two GET routes and two POST routes. All must answer 403 with a
// text in "detail", whatever the route would otherwise do.
TEST(ServiceLogin, UnknownMissingAndDisabledKeysAreRefusedWithDetail) {
  RunningService svc;
  KeyUpdate off;
  off.enabled = false;
  svc.store().upsert_key("disabled-key", off);
  auto cli = svc.client();
  const cv::Mat img = rectangle_with_hole();
  const std::string png = encode(img, ".png");
  struct Case {
    const char* what;
    httplib::Headers headers;
  };
  const Case cases[] = {
      {"unknown", key_headers("no-such-key")},
      {"missing", {{"x-hwid", "HWID-TEST-1"}}},
      {"disabled", key_headers("disabled-key")},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/api/login", "/api/sync_bridge"}) {
      auto res = cli->Get(path, c.headers);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 403) << c.what << " " << path;
      EXPECT_TRUE(json::parse(res->body)["detail"].is_string()) << c.what << " " << path;
    }
    for (const char* path : {"/api/convert", "/api/preview"}) {
      // The form is a complete, valid upload, so the refusal can come from the key alone.
      auto res = cli->Post(path, c.headers, convert_form(png, "upload.png", {{"reduction", "0"}}));
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 403) << c.what << " " << path;
      const json body = json::parse(res->body);
      EXPECT_TRUE(body["detail"].is_string()) << c.what << " " << path;
      // A refusal for lack of tokens carries required_tokens, as the token test below checks. A
      // client that tells the two apart by this field would misread a 403 that had it.
      EXPECT_FALSE(body.contains("required_tokens")) << "a key refusal is no token refusal";
    }
  }
  // A refused login must leave no machine behind under a key that does not exist.
  EXPECT_TRUE(svc.store().hwids_of("no-such-key").empty());
}

// The key check answers from a copy of the stored keys: a change to a key that has just logged in is seen.
TEST(ServiceLogin, AKeyChangedAfterALoginIsSeenByTheNextOnes) {
  RunningService svc;
  KeyUpdate basic;
  basic.tier = "basic";
  svc.store().upsert_key("changing-key", basic);
  auto cli = svc.client();
  // A request that got no reply becomes status 0 with an empty body. No caller waits for status 0,
  // so that empty body is never parsed while polling.
  auto login = [&] {
    auto res = cli->Get("/api/login", key_headers("changing-key"));
    return res ? std::make_pair(res->status, res->body) : std::make_pair(0, std::string());
  };
  // Each change is waited for (generously): the copy is read again once the database has changed.
  auto seen = [&](int status, const std::string& tier) {
    // The steady clock keeps the five seconds right even if the system time is changed during the
    // test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      const auto [got, body] = login();
      // An empty tier means that the status alone decides, as for the 403. The order of the tests
      // matters: the body is parsed only once the status fits and a tier is wanted.
      if (got == status && (tier.empty() || json::parse(body).value("tier", "") == tier)) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  // Each round goes basic, disabled, pro and back to basic, so the key check must notice changes
  // repeatedly and not just the first one after a login.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(seen(200, "basic")) << round;
    KeyUpdate off;
    off.enabled = false;
    svc.store().upsert_key("changing-key", off);
    ASSERT_TRUE(seen(403, "")) << round;
    EXPECT_EQ(json::parse(login().second)["detail"], "This service key has been disabled.");
    KeyUpdate pro;
    // The key was disabled a moment ago, so it has to be enabled again explicitly; a new tier
    // alone would not be enough to expect a 200.
    pro.enabled = true;
    pro.tier = "pro";
    svc.store().upsert_key("changing-key", pro);
    ASSERT_TRUE(seen(200, "pro")) << round;
    // This sets up the first check of the next round. It must show "basic" with status 200, so
    // changing the tier has to leave the key enabled.
    svc.store().upsert_key("changing-key", basic);
  }
}

// One metered key and one upload size, with the number of conversions that must pass before the
// next is refused.
struct TokenCase {
  const char* what;
  long long daily_limit;
  long long tokens;
  int width, height;  // upload size: one token per started 4 megapixels
  int conversions_ok;
  // The price of a single conversion at this size, which the refusal has to name.
  long long cost;
  // Emergency tokens left when the refusal comes. It need not be 0: a balance smaller than the
  // price is refused too.
  long long balance_at_refusal;
};

TEST(ServiceTokens, ExhaustedKeyGetsTheFieldsTheClientReads) {
  // Worked through: 2 allowance tokens pay two conversions. One allowance token plus 2 emergency
  // tokens pay three. An image of 2100 x 2000 is 4.2 megapixels, so it costs 2; from 3 tokens one
  // conversion leaves 1, which cannot pay the next.
  const TokenCase cases[] = {
      {"daily allowance only", 2, 0, 500, 300, 2, 1, 0},
      {"allowance then emergency tokens", 1, 2, 500, 300, 3, 1, 0},
      {"a large image costs more than is left", 0, 3, 2100, 2000, 1, 2, 1},
  };
  for (const auto& c : cases) {
    // A fresh service for each case keeps the spending of "metered" in one case out of the next.
    RunningService svc;
    KeyUpdate u;
    u.daily_limit = c.daily_limit;
    u.tokens = c.tokens;
    svc.store().upsert_key("metered", u);
    cv::Mat img(c.height, c.width, CV_8UC1, cv::Scalar(255));
    img(cv::Rect(10, 10, c.width / 2, c.height / 2)).setTo(0);
    const std::string png = encode(img, ".png");
    auto cli = svc.client();
    for (int i = 0; i < c.conversions_ok; ++i) {
      auto res = cli->Post("/api/convert", key_headers("metered"), convert_form(png, "a.png", {{"reduction", "0"}}));
      ASSERT_TRUE(res);
      // A conversion that fails here ends the test, since the refusal checked below would then
      // come at the wrong count.
      ASSERT_EQ(res->status, 200) << c.what << " conversion " << i << ": " << res->body;
    }
    auto res = cli->Post("/api/convert", key_headers("metered"), convert_form(png, "a.png", {{"reduction", "0"}}));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 429) << c.what;
    const json body = json::parse(res->body);
    EXPECT_TRUE(body["detail"].is_string()) << c.what;
    // The price is sent under two names, and so is the balance below; each pair must agree.
    EXPECT_EQ(body["required_tokens"], c.cost) << c.what;
    EXPECT_EQ(body["cost"], c.cost) << c.what;
    EXPECT_EQ(body["emergency_balance"], c.balance_at_refusal) << c.what;
    EXPECT_EQ(body["balance"], c.balance_at_refusal) << c.what;
    // Nothing was spent by the refusal, and previews stay free.
    EXPECT_EQ(svc.store().find_key("metered")->tokens, c.balance_at_refusal) << c.what;
    auto pv = cli->Post("/api/preview", key_headers("metered"), convert_form(png, "preview.jpg", {{"reduction", "0"}}));
    ASSERT_TRUE(pv);
    EXPECT_EQ(pv->status, 200) << c.what;
  }
}

// Six conversions compete for three tokens. If checking the balance and spending from it could be
// interleaved, more than three would pass or the balance would fall below 0.
TEST(ServiceTokens, ConcurrentConversionsNeverSpendMoreThanTheBalance) {
  RunningService svc;
  KeyUpdate u;
  u.daily_limit = 0;
  u.tokens = 3;
  svc.store().upsert_key("metered", u);
  const std::string png = encode(rectangle_with_hole(), ".png");
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      // Each thread has its own client, so the requests can overlap instead of queueing on one
      // connection.
      auto cli = svc.client();
      auto res = cli->Post("/api/convert", key_headers("metered"), convert_form(png, "a.png", {{"reduction", "0"}}));
      if (res && res->status == 200) ++ok;
      if (res && res->status == 429) ++refused;
    });
  for (auto& t : threads) t.join();
  // Exactly three must pass, not just at most three: a request that failed in some other way would
  // leave one of the two counts short.
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(refused.load(), 3);
  EXPECT_EQ(svc.store().find_key("metered")->tokens, 0);
}

// Both amounts are the largest a long long can hold. Adding them, or adding 1 to either, would
// overflow, so the store has to decide whether the key can pay without such a sum.
TEST(ServiceTokens, TheLargestAllowanceAndBalanceStillPay) {
  TempDir dir;
  ServiceStore store(dir.path() / "data");
  KeyUpdate u;
  u.daily_limit = std::numeric_limits<long long>::max();
  u.tokens = std::numeric_limits<long long>::max();
  store.upsert_key("unlimited", u);
  EXPECT_TRUE(store.can_pay("unlimited", 1).ok);
  const ChargeResult paid = store.charge_tokens("unlimited", 1);
  EXPECT_TRUE(paid.ok);
  // The allowance is used before the emergency tokens, so the balance stays at its maximum and the
  // payment shows up in used_today.
  EXPECT_EQ(paid.balance, std::numeric_limits<long long>::max()) << "paid from the daily allowance";
  EXPECT_EQ(store.find_key("unlimited")->used_today, 1);
}

TEST(ServiceSync, QueuedImagesAreDeliveredOnceInOrderToTheirKeyOnly) {
  RunningService svc;
  KeyUpdate u;
  svc.store().upsert_key("other-key", u);
  // The two images are encoded differently, so swapping them would be noticed.
  const std::string a = encode(rectangle_with_hole(), ".jpg");
  const std::string b = encode(rectangle_with_hole(), ".png");
  svc.store().push_image(KEY, a);
  // The other key's image is queued between the two for KEY. A poll that ignored the owner would
  // return three images.
  svc.store().push_image("other-key", b);
  svc.store().push_image(KEY, b);
  auto cli = svc.client();
  auto res = cli->Get("/api/sync_bridge", {{"x-api-key", KEY}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  json body = json::parse(res->body);
  ASSERT_EQ(body["images"].size(), 2u);
  EXPECT_EQ(common::base64_decode(body["images"][0].get<std::string>()), a);
  EXPECT_EQ(common::base64_decode(body["images"][1].get<std::string>()), b);
  // The first poll took the images out of the inbox. An empty inbox is still a 200-style answer
  // with an empty array, not a missing field.
  res = cli->Get("/api/sync_bridge", {{"x-api-key", KEY}});
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body), json({{"images", json::array()}}));
  res = cli->Get("/api/sync_bridge", {{"x-api-key", "other-key"}});
  ASSERT_TRUE(res);
  body = json::parse(res->body);
  ASSERT_EQ(body["images"].size(), 1u);
  EXPECT_EQ(common::base64_decode(body["images"][0].get<std::string>()), b);
}

// Four threads make 20 polls in all for 30 images, so a poll has to hand over several at once for
// everything to arrive.
TEST(ServiceSync, ConcurrentPollsNeverDeliverAnImageTwice) {
  RunningService svc;
  for (int i = 0; i < 30; ++i) svc.store().push_image(KEY, "image-" + std::to_string(i));
  // Each thread fills its own vector, which needs no lock; they are merged after the join.
  std::vector<std::string> seen[4];
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      auto cli = svc.client();
      for (int i = 0; i < 5; ++i) {
        auto res = cli->Get("/api/sync_bridge", {{"x-api-key", KEY}});
        if (!res || res->status != 200) {
          // A failed poll is recorded and the loop goes on, so the thread still makes its
          // remaining polls.
          ADD_FAILURE() << (res ? res->body : httplib::to_string(res.error()));
          continue;
        }
        const json body = json::parse(res->body);
        for (auto& img : body["images"]) seen[t].push_back(common::base64_decode(img.get<std::string>()));
      }
    });
  for (auto& th : threads) th.join();
  // The multiset keeps duplicates and the set drops them. One image lost and another delivered
  // twice would still give 30 in the multiset, but 29 in the set.
  std::multiset<std::string> all;
  for (auto& s : seen) all.insert(s.begin(), s.end());
  EXPECT_EQ(all.size(), 30u);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 30u);
}

TEST(ServiceUpdate, ChannelAnswersWithoutHeadersAndServesTheVerifiedPackage) {
  RunningService svc;
  auto cli = svc.client();
  auto res = cli->Get("/api/check_update");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  // Before anything is published the channel answers with version 0.0 and no download fields.
  EXPECT_EQ(json::parse(res->body), json({{"latest_version", "0.0"}, {"min_required_version", "0.0"}}));

  const fs::path zip = svc.dir.path() / "pkg.zip";
  // The explicit length 4 takes just the signature bytes. The rest is filler, so this passes as a
  // package by how it begins, not as a readable archive.
  std::string bytes = std::string("PK\x03\x04", 4) + std::string(200000, 'z');
  { std::ofstream(zip, std::ios::binary) << bytes; }
  svc.store().publish_update("51.0", zip, std::string("50.5"));
  // The same path is overwritten with other bytes. The hash and the download checked below must
  // still be those of 51.0, so publishing has to keep its own copy.
  std::string older = std::string("PK\x03\x04", 4) + "older";
  { std::ofstream(zip, std::ios::binary) << older; }
  svc.store().publish_update("50.10", zip, std::nullopt);  // 50.1 < 51.0: not the latest

  res = cli->Get("/api/check_update");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const json body = json::parse(res->body);
  EXPECT_EQ(body["latest_version"], "51.0");
  EXPECT_EQ(body["min_required_version"], "50.5");
  EXPECT_EQ(body["sha256"], common::sha256_hex(bytes));
  const std::string url = body["download_url"];
  const std::string origin = "http://127.0.0.1:" + std::to_string(svc.port);
  // Searching backwards from position 0 is a test for "starts with". The origin is then cut off,
  // since the client wants a path alone.
  ASSERT_EQ(url.rfind(origin, 0), 0u) << url;

  auto dl = cli->Get(url.substr(origin.size()));
  ASSERT_TRUE(dl);
  EXPECT_EQ(dl->status, 200);
  EXPECT_EQ(dl->body.size(), bytes.size());
  EXPECT_EQ(common::sha256_hex(dl->body), body["sha256"]);

  auto missing = cli->Get("/api/update_package/77.0/update_package.zip");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_TRUE(json::parse(missing->body)["detail"].is_string());

  // A version of three parts is refused although the file is acceptable; further down the version
  // is fine and the content is refused.
  EXPECT_THROW(svc.store().publish_update("1.2.3", zip, std::nullopt), StoreError);
  { std::ofstream(zip, std::ios::binary) << "not a zip"; }
  EXPECT_THROW(svc.store().publish_update("52.0", zip, std::nullopt), StoreError);
}

TEST(ServiceLog, RequestsAreLoggedWithFormOrderAndWithoutTheKey) {
  RunningService svc;
  auto cli = svc.client();
  const std::string png = encode(rectangle_with_hole(), ".png");
  auto res = cli->Post(
      "/api/convert", key_headers(),
      convert_form(
          png, "upload.png",
          {{"reduction", "12"}, {"target_software", "lightburn"}, {"target_w_mm", "210.5"}, {"target_h_mm", "100"}},
          "image/png"));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  ASSERT_TRUE(cli->Get("/api/no/such/path"));

  // The line is written just after the reply has gone out.
  auto log = read_log(svc.server->request_log_path());
  // Waits at most 200 times 10 ms, about two seconds, for both lines; the assertion after it
  // guards the indexing of log[0] and log[1].
  for (int i = 0; i < 200 && log.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = read_log(svc.server->request_log_path());
  }
  ASSERT_EQ(log.size(), 2u);
  const json& convert = log[0];
  EXPECT_EQ(convert["method"], "POST");
  EXPECT_EQ(convert["path"], "/api/convert");
  EXPECT_EQ(convert["status"], 200);
  std::map<std::string, std::string> headers;
  // Each logged header is a pair of name and value. Were a name logged twice, the map would keep
  // the later value.
  for (auto& h : convert["headers"]) headers[h[0]] = h[1];
  EXPECT_EQ(headers["x-api-key"], "<redacted>");
  EXPECT_EQ(headers["x-hwid"], "HWID-TEST-1");
  std::vector<std::string> names;
  for (auto& p : convert["form"]) names.push_back(p["name"]);
  // The order must be that of the upload, with the file part last; the checks by index below rely
  // on it.
  EXPECT_EQ(names, (std::vector<std::string>{"reduction", "target_software", "target_w_mm", "target_h_mm", "file"}));
  EXPECT_EQ(convert["form"][4]["filename"], "upload.png");
  EXPECT_EQ(convert["form"][4]["content_type"], "image/png");
  EXPECT_FALSE(convert["form"][0].contains("filename"));
  EXPECT_EQ(log[1]["status"], 404);

  // The raw text is searched as well, so the key would be found in any field of either line, not
  // just in its own header.
  std::ifstream in(svc.server->request_log_path());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.find(KEY), std::string::npos);
}

}  // namespace
}  // namespace movra::service::testing

namespace movra::service::testing {
namespace {

// Lines are written by the log's own thread: none is lost, each connection's come in the order it was
// answered, and all are in the file once the service has stopped.
TEST(ServiceLog, EveryReplyHasItsLineInOrderOnceTheServiceHasStopped) {
  RunningService svc;
  constexpr int CLIENTS = 8, EACH = 60;
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int c = 0; c < CLIENTS; ++c)
    clients.emplace_back([&, c] {
      auto cli = svc.client();
      for (int i = 0; i < EACH; ++i) {
        auto headers = key_headers();
        // Numbers each request by client and position: "3-17" is the eighteenth request of client
        // 3.
        headers.emplace("x-test-seq", std::to_string(c) + "-" + std::to_string(i));
        auto res = cli->Get("/api/login", headers);
        answered += res && res->status == 200;
      }
    });
  for (auto& t : clients) t.join();
  ASSERT_EQ(answered.load(), CLIENTS * EACH);
  const fs::path path = svc.server->request_log_path();
  // The log is read once after this, without waiting, so stop() must not return before the last
  // lines are in the file.
  svc.server->stop();
  // Holds the next number expected from each client. Clients may interleave freely, but "3-17"
  // must find next[3] at 17; a lost or swapped line breaks the run.
  std::vector<int> next(CLIENTS, 0);
  int lines = 0;
  for (const json& line : read_log(path)) {
    for (const auto& h : line["headers"]) {
      if (h[0] != "x-test-seq") continue;
      const std::string seq = h[1];
      const int c = std::stoi(seq.substr(0, seq.find('-')));
      EXPECT_EQ(std::stoi(seq.substr(seq.find('-') + 1)), next[static_cast<size_t>(c)]) << seq;
      ++next[static_cast<size_t>(c)];
      ++lines;
    }
  }
  // A line missing at the very end of a client's run leaves no gap in the order, so the total of
  // 480 is checked too.
  EXPECT_EQ(lines, CLIENTS * EACH);
}

TEST(ServiceLog, AReaderWhileTheLogIsWrittenSeesWholeLinesOnly) {
  TempDir dir;
  const fs::path path = dir.path() / "requests.jsonl";
  RequestLog log(path);
  httplib::Request req;
  req.method = "GET";
  req.path = "/api/login";
  httplib::Response res;
  log.write(req, res, {});
  // A write half done, as a reader can see it while the service writes its next line.
  std::ofstream(path, std::ios::app) << R"({"time":1,"method":"GET","path":"/api)";
  const auto lines = read_log(path);
  // The half line has no closing newline and is not valid JSON. It must be left out without an
  // error and without losing the whole line before it.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["path"], "/api/login");
}

TEST(ServiceLog, FullLogMovesAsideInsteadOfGrowingForever) {
  TempDir dir;
  // The second argument is the size limit in bytes, small enough for forty entries to pass it.
  RequestLog log(dir.path() / "requests.jsonl", 2000);
  httplib::Request req;
  req.method = "GET";
  req.path = "/api/login";
  httplib::Response res;
  res.status = 200;
  for (int i = 0; i < 40; ++i) log.write(req, res, {});
  EXPECT_LE(fs::file_size(dir.path() / "requests.jsonl"), 2000u);
  // file_size() throws if the file is missing, so this also proves that a full log was moved
  // aside.
  EXPECT_LE(fs::file_size(dir.path() / "requests.jsonl.1"), 2000u);
  // The moved file must be more than half full: the log is moved when it nears its limit, not
  // after a few lines.
  EXPECT_GT(fs::file_size(dir.path() / "requests.jsonl.1"), 1000u);
}

}  // namespace
}  // namespace movra::service::testing
