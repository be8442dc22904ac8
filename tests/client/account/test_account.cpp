/*
 * Checks the machine identifier, the key store and the login step against a loopback HTTP server,
 * recording what the user would see. The fixture swaps the GUID source, the service origin, the
 * transport and the UI hooks for controlled ones. A check_subscription() call then goes from the
 * key in memory through the transport to the server's handler, and its outcome comes back through
 * the hooks as button texts, boxes and their order. The handler picks its reply from fixture
 * fields at request time, so a test sets those before it triggers a login. The replaced GUID
 * source and transport outlive a test object, so TearDown puts them back.
 */
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <sstream>

#include <mutex>
#include <regex>

#include "client/account/machine_id.hpp"
#include "client/window/service_http.hpp"
#include "client_test_env.hpp"
#include "httplib_transport.hpp"
#include "platform/process.hpp"

using namespace movra::client;
using movra_test::ClientEnvTest;
using movra_test::slurp;
using movra_test::spit;
namespace fs = std::filesystem;

// ---- machine identifier ------------------------------------------------------------------------------------

TEST(MachineId, SaltIsFiftySevenHex) { EXPECT_TRUE(std::regex_match(API_KEY_SALT(), std::regex("^[0-9a-f]{57}$"))); }

// The source reads two captured variables, so each change to them must show in the next
// get_machine_id() call. A digest cached after the first call would fail the comparisons further
// down.
TEST(MachineId, DigestOfGuidAndSaltRereadEveryCall) {
  std::string guid = "0123abcdEF";
  bool present = true;
  set_machine_guid_source_for_testing([&]() -> std::optional<std::string> {
    if (!present) return std::nullopt;
    return guid;
  });
  std::string a = get_machine_id();
  EXPECT_TRUE(std::regex_match(a, std::regex("^[0-9a-f]{64}$")));
  EXPECT_EQ(a, get_machine_id());
  // Same hex digits, but abcd becomes ABCD. Folding the case before hashing would make both
  // digests equal and fail the check.
  guid = "0123ABCDEF";
  EXPECT_NE(a, get_machine_id());  // used exactly as stored
  present = false;
  try {
    get_machine_id();
    FAIL() << "expected an error";
  } catch (const MachineIdError& e) {
    EXPECT_STREQ(e.what(), "Cannot read MachineGuid");
  }
  // After the failed read the first text must give the first digest again, so an error leaves
  // nothing behind.
  present = true;
  guid = "0123abcdEF";
  EXPECT_EQ(a, get_machine_id());
  // The lambda refers to locals of this test, so it has to be removed before they go out of scope.
  set_machine_guid_source_for_testing(nullptr);
  EXPECT_TRUE(std::regex_match(get_machine_id(), std::regex("^[0-9a-f]{64}$")));  // the real machine-id
}

// ---- key store and login against a loopback service ----------------------------------------------------------

struct UiRecord {
  // The hover part is "-" when the hook receives no hover colour, as in the offline state.
  std::vector<std::string> button;  // "text|fill|hover"
  std::vector<bool> convert_all;
  std::vector<std::string> boxes;  // "error:title|message" or "info:title|message"
  // The showinfo hook adds nothing here, so "box" stands for an error box.
  std::vector<std::string> order;  // "button", "convert", "box"
};

class AccountTest : public ClientEnvTest {
 protected:
  movra_test::TestServer service;
  // Guards `seen` while httplib's worker threads append to it. The test bodies read `seen` without
  // the lock, which relies on check_subscription() returning after the reply has arrived.
  std::mutex seen_mutex;
  std::vector<std::pair<std::string, std::string>> seen;  // (x-api-key, x-hwid)
  // Read by the handler on every request, together with reply_body, so one running server can play
  // every outcome.
  int reply_status = 200;
  std::string reply_body = R"({"tier": "pro"})";
  std::shared_ptr<movra_test::HttplibTransport> transport = std::make_shared<movra_test::HttplibTransport>();
  UiRecord ui;
  // What the entry dialog returns: no value stands for a cancelled dialog, while an empty string
  // is an answer.
  std::optional<std::string> secret_answer;

  void SetUp() override {
    ClientEnvTest::SetUp();
    // The route is registered before start(), so no request can reach the server without a
    // handler. A missing header is recorded as an empty string.
    service.server.Get("/api/login", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(seen_mutex);
      seen.emplace_back(req.get_header_value("x-api-key"), req.get_header_value("x-hwid"));
      res.status = reply_status;
      res.set_content(reply_body, "application/json");
    });
    service.start();
    set_service_origin(service.origin());
    set_service_transport(transport);
    // A fixed GUID gives every login the same x-hwid, whatever host runs the test.
    set_machine_guid_source_for_testing([] { return std::optional<std::string>("test-machine-guid"); });
    ClientUiHooks& h = client_ui_hooks();
    h.configure_key_button = [this](const std::string& t, const std::string& f, const std::optional<std::string>& hv) {
      // For example, a "pro" login is recorded as "✅ PRO|#2cc985|#25a870" and an offline one as
      // "⚠️ OFFLINE|#f39c12|-".
      ui.button.push_back(t + "|" + f + "|" + hv.value_or("-"));
      ui.order.push_back("button");
    };
    h.set_convert_all_enabled = [this](bool on) {
      ui.convert_all.push_back(on);
      ui.order.push_back("convert");
    };
    h.showerror = [this](const std::string& t, const std::string& m) {
      ui.boxes.push_back("error:" + t + "|" + m);
      ui.order.push_back("box");
    };
    h.showinfo = [this](const std::string& t, const std::string& m) { ui.boxes.push_back("info:" + t + "|" + m); };
    h.ask_secret = [this](const std::string&, const std::string&) { return secret_answer; };
  }
  void TearDown() override {
    set_machine_guid_source_for_testing(nullptr);
    set_service_transport(nullptr);
    ClientEnvTest::TearDown();
  }
};

// Runs one login per row. A 200 with readable JSON shows the tier in capitals, or BASIC when it is
// missing. Any other status in the table is a refusal: its box shows `detail`, "Error" when the
// JSON has none, or "Access Denied" when the body is not JSON, and CONVERT ALL still gets enabled.
// A 200 whose body cannot be used, such as a numeric tier, counts as offline.
TEST_F(AccountTest, EveryLoginOutcome) {
  struct Case {
    int status;
    std::string body;
    std::string button;
    // Every row sets this, and the loop dereferences it without a check, so a new row needs a
    // value too.
    std::optional<bool> convert;
    // Only the start of the expected box, because the text after "Details: " comes from the
    // underlying error. Empty means that no box may appear.
    std::string box;
  } cases[] = {
      {200, R"({"tier": "pro"})", "✅ PRO|#2cc985|#25a870", true, ""},
      {200, R"({})", "✅ BASIC|#2cc985|#25a870", true, ""},
      {200, R"({"tier": "prö straße"})", "✅ PRÖ STRASSE|#2cc985|#25a870", true, ""},  // full case mapping
      {403, R"({"detail": "Key revoked"})", "⛔ DENIED|#c0392b|#a93226", true, "error:Access Denied|Key revoked"},
      {429, R"({"other": 1})", "⛔ DENIED|#c0392b|#a93226", true, "error:Access Denied|Error"},
      {401, "", "⛔ DENIED|#c0392b|#a93226", true, "error:Access Denied|Access Denied"},
      {500, "<html>", "⛔ DENIED|#c0392b|#a93226", true, "error:Access Denied|Access Denied"},
      {200, "not json", "⚠️ OFFLINE|#f39c12|-", false, "error:Connection Error|Details: "},
      {200, R"({"tier": 5})", "⚠️ OFFLINE|#f39c12|-", false, "error:Connection Error|Details: "},
  };
  set_user_api_key("KEY-1");
  for (const Case& c : cases) {
    // Starts each row with an empty record, so the size checks count this login's calls alone.
    ui = UiRecord{};
    reply_status = c.status;
    reply_body = c.body;
    check_subscription();
    // ASSERT rather than EXPECT, because the next line indexes element 0.
    ASSERT_EQ(ui.button.size(), 1u) << c.body;
    EXPECT_EQ(ui.button[0], c.button) << c.status << " " << c.body;
    ASSERT_EQ(ui.convert_all.size(), 1u);
    EXPECT_EQ(ui.convert_all[0], *c.convert);
    if (c.box.empty()) {
      EXPECT_TRUE(ui.boxes.empty());
    } else {
      ASSERT_EQ(ui.boxes.size(), 1u);
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(ui.boxes[0].rfind(c.box, 0), 0u) << ui.boxes[0];
    }
  }
  // A refusal enables CONVERT ALL after its box; offline disables it before.
  reply_status = 403;
  reply_body = "{}";
  ui = UiRecord{};
  check_subscription();
  EXPECT_EQ(ui.order, (std::vector<std::string>{"button", "box", "convert"}));
}

TEST_F(AccountTest, OfflineWhenUnreachableOrGuidMissing) {
  set_user_api_key("KEY-1");
  service.server.stop();
  // Waits until the listening thread has ended, so the next login finds nothing listening.
  service.thread.join();
  check_subscription();
  EXPECT_EQ(ui.button.back(), "⚠️ OFFLINE|#f39c12|-");
  EXPECT_EQ(ui.convert_all.back(), false);
  EXPECT_EQ(ui.boxes.back().rfind("error:Connection Error|Details: ", 0), 0u);
  EXPECT_EQ(ui.order, (std::vector<std::string>{"button", "convert", "box"}));

  // The server is still down here, so the GUID message instead of a connection error shows that
  // the identifier is read before any request goes out.
  set_machine_guid_source_for_testing([] { return std::optional<std::string>(); });
  check_subscription();
  EXPECT_EQ(ui.boxes.back(), "error:Connection Error|Details: Cannot read MachineGuid");
}

TEST_F(AccountTest, BlankKeyMakesNoRequest) {
  // Covers both forms of a blank key, never set and set to an empty string, which must look the
  // same to the user.
  for (std::optional<std::string> key : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ui = UiRecord{};
    set_user_api_key(key);
    check_subscription();
    EXPECT_EQ(ui.button, (std::vector<std::string>{"🔑 ENTER KEY|#3a3a3a|-"}));
    EXPECT_TRUE(ui.convert_all.empty());  // CONVERT ALL keeps its state
    EXPECT_TRUE(ui.boxes.empty());
  }
  // Checked on both ends: the transport was not called and the server received nothing.
  EXPECT_EQ(transport->calls.load(), 0);
  EXPECT_TRUE(seen.empty());
}

TEST_F(AccountTest, KeyIsRefusedForPlainHttpToAnotherHost) {
  set_user_api_key("KEY-1");
  set_service_origin("http://example.invalid");
  check_subscription();
  // Zero calls means the refusal comes before the transport is reached, not from a failed name
  // lookup.
  EXPECT_EQ(transport->calls.load(), 0);
  EXPECT_EQ(ui.button.back(), "⚠️ OFFLINE|#f39c12|-");
  // The error text is shown to the user, so it must not quote the key.
  EXPECT_EQ(ui.boxes.back().find("KEY-1"), std::string::npos);
  EXPECT_NO_THROW(ensure_key_may_be_sent("https://example.com/api/login"));
  EXPECT_NO_THROW(ensure_key_may_be_sent("http://localhost:1/api"));
  EXPECT_NO_THROW(ensure_key_may_be_sent("http://[::1]:8765/api"));
  // These are ordinary host names that merely begin like a loopback address. Comparing just the
  // prefix "127." would let the key out over plain HTTP.
  EXPECT_THROW(ensure_key_may_be_sent("http://127.evil.example/api"), ServiceRequestError);
  EXPECT_THROW(ensure_key_may_be_sent("http://127.0.0.1.example/api"), ServiceRequestError);
}

TEST_F(AccountTest, EnteredKeyIsStrippedStoredPrivatelyAndSentWithStableHwid) {
  const std::string secret = "SECRET-KEY-7f3a";
  secret_answer = "  " + secret + "\t ";
  movra_test::CoutCapture cap;
  testing::internal::CaptureStderr();
  // Saving the key also runs a login, so with the explicit check below the server sees two
  // requests.
  set_license_key();
  check_subscription();
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(user_api_key(), secret);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, secret);
  EXPECT_TRUE(std::regex_match(seen[0].second, std::regex("^[0-9a-f]{64}$")));
  EXPECT_EQ(seen[0].second, seen[1].second);
  EXPECT_EQ(seen[0].second, get_machine_id());
  EXPECT_EQ(ui.boxes.front(), "info:Service Key|Key Saved! Restarting Login...");
  EXPECT_EQ(ui.button.back(), "✅ PRO|#2cc985|#25a870");

  // No Secret Service in the test session: the owner-only fallback file.
  fs::path key_file = paths->LICENSE_FILE;
  EXPECT_EQ(slurp(key_file), secret);
  struct stat st {};
  ASSERT_EQ(stat(key_file.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The key appears nowhere else: not in output, boxes, button texts or any other file.
  EXPECT_EQ(cap.text().find(secret), std::string::npos);
  EXPECT_EQ(err.find(secret), std::string::npos);
  for (const auto& b : ui.boxes) EXPECT_EQ(b.find(secret), std::string::npos);
  for (const auto& b : ui.button) EXPECT_EQ(b.find(secret), std::string::npos);
  // Writes the settings file now, so the scan below covers it as well.
  save_settings();
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path() == key_file) continue;
    EXPECT_EQ(slurp(entry.path()).find(secret), std::string::npos) << entry.path();
  }

  // The next start reads it back.
  set_user_api_key(std::nullopt);
  load_or_ask_api_key();
  EXPECT_EQ(user_api_key(), secret);
}

TEST_F(AccountTest, ReplacingTheKeyLeavesNoCopyOfAnEarlierOne) {
  // What crashed writes leave: a temp copy of a dead process, one of an older release's naming.
  const fs::path key_file = paths->LICENSE_FILE;
  fs::create_directories(key_file.parent_path());
  store_key("FIRST-KEY");
  const fs::path dir = key_file.parent_path();
  spit(dir / (key_file.filename().string() + ".2147483000.0.00112233aabbccdd.tmp"), "FIRST-KEY");
  spit(dir / (key_file.filename().string() + ".tmp.31999"), "FIRST-KEY");
  // This store has to replace the key file and also remove both leftovers beside it.
  store_key("SECOND-KEY");
  EXPECT_EQ(slurp(key_file), "SECOND-KEY");
  // Searches file contents instead of names, so a copy left under an unexpected name is found too.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(slurp(entry.path()).find("FIRST-KEY"), std::string::npos) << entry.path();
  }
}

// Cancel and an empty answer leave the old key alone, while an answer of blanks is stripped to an
// empty key and stored.
TEST_F(AccountTest, BlankAnswerStoresEmptyKeyAndCancelChangesNothing) {
  set_user_api_key("OLD");
  secret_answer = std::nullopt;
  set_license_key();
  secret_answer = "";
  set_license_key();
  EXPECT_EQ(user_api_key(), "OLD");
  EXPECT_FALSE(fs::exists(paths->LICENSE_FILE));
  // No button update means that neither answer started a login.
  EXPECT_TRUE(ui.button.empty());

  secret_answer = "   ";
  set_license_key();
  EXPECT_EQ(user_api_key(), "");
  EXPECT_EQ(slurp(paths->LICENSE_FILE), "");
  EXPECT_EQ(ui.button.back(), "🔑 ENTER KEY|#3a3a3a|-");
  EXPECT_EQ(transport->calls.load(), 0);
  set_user_api_key(std::nullopt);
  // An empty stored key loads as no key at all, not as an empty string.
  load_or_ask_api_key();
  EXPECT_EQ(user_api_key(), std::nullopt);  // the next start asks again
}

TEST_F(AccountTest, PlainKeyFileOfEarlierRunsIsRead) {
  // Blanks in front and a Windows line end behind must both be stripped on reading.
  spit(paths->LICENSE_FILE, "  OLD-KEY\r\n");
  load_or_ask_api_key();
  EXPECT_EQ(user_api_key(), "OLD-KEY");
  EXPECT_FALSE(secret_service_available());
}

TEST_F(AccountTest, NetLayerTransportCarriesTheHeaders) {
  auto net = make_default_service_transport();
  if (!net) GTEST_SKIP() << "net layer not built in";
  // Replaces the fixture's httplib transport, so httplib now acts only as the server.
  set_service_transport(net);
  set_user_api_key("NET-KEY");
  check_subscription();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "NET-KEY");
  EXPECT_EQ(seen[0].second, get_machine_id());
  EXPECT_EQ(ui.button.back(), "✅ PRO|#2cc985|#25a870");
  reply_status = 403;
  // The transport must hand over the body of a 403 as well, or the box could not show this detail.
  reply_body = R"({"detail": "Unknown key"})";
  check_subscription();
  EXPECT_EQ(ui.boxes.back(), "error:Access Denied|Unknown key");
}

TEST_F(AccountTest, StartUpStepLogsInOrAsksThenSettlesTheOutputFolder) {
  std::vector<std::string> out_labels;
  client_ui_hooks().configure_output_button = [&](const std::string& t, const std::string&) {
    out_labels.push_back(t);
  };
  int asked = 0;
  client_ui_hooks().ask_secret = [&](const std::string&, const std::string&) {
    ++asked;
    return std::optional<std::string>();
  };
  check_key_on_start();  // no key: the entry dialog, then the folder rule
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(custom_output_folder(), (home / "Downloads").string());
  EXPECT_FALSE(out_labels.empty());
  set_user_api_key("KEY-9");
  check_key_on_start();
  // Still 1: with a key present the second start goes straight to the login.
  EXPECT_EQ(asked, 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(ui.button.back(), "✅ PRO|#2cc985|#25a870");
}

TEST_F(AccountTest, SessionBusWithoutSecretServiceFallsBackToThePrivateFile) {
  if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "no dbus-daemon";
  std::string out;
  movra::platform::SpawnOptions opts;
  ASSERT_EQ(movra::platform::run_process(
                {"/usr/bin/dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"}, &out, opts),
            0);
  // The daemon's output holds the address on the first line and the process id on the second.
  std::istringstream lines(out);
  std::string address, pid_text;
  std::getline(lines, address);
  std::getline(lines, pid_text);
  ASSERT_FALSE(address.empty());
  // With --fork the daemon outlives run_process(), so its id is kept to end it at the bottom of
  // the test.
  pid_t bus = static_cast<pid_t>(std::stol(pid_text));
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  // A reachable bus is enough for this to be true, so store_key() must itself cope with the
  // service being absent.
  EXPECT_TRUE(secret_service_available());
  auto start = std::chrono::steady_clock::now();
  store_key("BUS-KEY");
  EXPECT_EQ(read_stored_key(), "BUS-KEY");
  // Bounds the store and the read together, so a fallback that first sits out a long bus timeout
  // fails.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  struct stat st {};
  ASSERT_EQ(stat(paths->LICENSE_FILE.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Removed before the daemon is stopped, so later code in this process does not try a dead bus.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  kill(bus, SIGTERM);
}
