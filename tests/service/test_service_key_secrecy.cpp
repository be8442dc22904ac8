// Service keys that cannot be guessed and never show in what the service writes: the real movra-service as a
// child process, its administration commands, its start-up lines and its request log.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

#include "platform/process.hpp"
#include "raw_connection.hpp"
#include "service/sqlite_db.hpp"
#include "service_fixture.hpp"
#include "support/loopback_port.hpp"
#include "support/run_program.hpp"
#include "support/wait.hpp"

namespace movra::service::testing {
namespace {

// Runs the service binary as a child process on a temporary data directory and checks what it
// accepts, prints and logs about keys. Keys get in by three routes: the --add-key command through
// add_key, ServiceStore directly, and raw SQL rows that carry no strength measurement. Served owns
// one running service and sends its two output streams to files that slurp reads back. For the log
// test, forms_of builds raw requests with request and multipart, and its order decides which log
// line an index means. The searches for leaked keys come after the child has stopped, when its
// files no longer change.
const std::string EXE = std::string(MOVRA_BINARY_DIR) + "/service/movra-service";

// A file that cannot be opened reads as an empty string, so start_lines can poll before the output
// exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
// char may hold.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// The "-" makes the command read the key from standard input, ended by the newline added here, so
// the key is not among the process arguments.
movra::test::ProgramResult add_key(const fs::path& data, const std::string& key) {
  movra::test::ProgramOptions on_stdin;
  on_stdin.stdin_text = key + "\n";
  return movra::test::run_program({EXE, "--data", data.string(), "--add-key", "-"}, on_stdin);
}

// The service serving `data` with its standard output and error in files of their own.
struct Served {
  Served(const fs::path& data, const fs::path& out, const fs::path& err) : out_file(out), err_file(err) {
    port = movra::test::free_loopback_port();
    // The shell exists just for the redirections: EXE arrives as $0 and the three paths as $1 to
    // $3, so they need no quoting of their own. exec replaces the shell, which makes pid the
    // service itself and lets stop() signal it directly. Appending with >> keeps an earlier
    // start's output unless the test truncates the file.
    pid = platform::spawn_process(
        {"/bin/sh", "-c",
         "exec \"$0\" --listen 127.0.0.1:" + std::to_string(port) + " --data \"$1\" >>\"$2\" 2>>\"$3\"", EXE,
         data.string(), out.string(), err.string()});
    // A service that does not come up within 60 seconds leaves up false instead of throwing, so
    // tests assert it before going on.
    up = movra::test::wait_for([&] { return movra::test::loopback_port_accepting(port); }, 60'000);
  }
  ~Served() { stop(); }
  // Returns the wait status the first time and -1 afterwards. Clearing pid lets a test stop the
  // service itself without the destructor signalling or waiting for that process again.
  int stop() {
    if (!pid) return -1;
    ::kill(pid, SIGTERM);
    const int status = platform::wait_process(pid);
    pid = 0;
    return status;
  }
  // Its standard output once the start has counted the keys.
  std::string start_lines() const {
    // The result of the wait is ignored: after 30 seconds the caller gets whatever was printed,
    // and its own expectations fail showing that text.
    movra::test::wait_for([&] { return slurp(out_file).find("below the key rule") != std::string::npos; }, 30'000);
    return slurp(out_file);
  }
  // Gives the HTTP status, or -1 when no reply came at all.
  int login(const std::string& key) const {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(30, 0);
    auto res = cli.Get("/api/login", key_headers(key));
    return res ? res->status : -1;
  }
  fs::path out_file, err_file;
  int port = 0;
  pid_t pid = 0;
  bool up = false;
};

TEST(ServiceKeySecrecy, AddKeyRefusesEachWeakKeyNamingTheRuleAndStoresAStrongOne) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  struct Case {
    std::string key;
    std::string says;  // what the refusal tells of this key
  };
  // The expected text shows the smallest alphabet holding all of a key's characters being chosen:
  // "a" counts as hex, 1 x 4 = 4 bits, and "1234" as digits, 4 x 3.32 = 13.3 bits. A repeated
  // pattern counts once, so 32 zeros are worth one digit.
  const Case weak[] = {
      {"a", "1 character from hex digits (16 symbols) give 4 bits"},
      {"1234", "4 characters from digits (10 symbols) give 13.3 bits"},
      {"password", "8 characters from letters of one case (26 symbols) give 37.6 bits"},
      {std::string(32, '0'), "32 characters repeating their first 1, counted as 1, from digits"},
      {"short key with spaces", "printable ASCII without spaces"},
      // One short of the rule in each alphabet.
      {"0123456789abcdef0123456", "23 characters from hex digits (16 symbols) give 92 bits"},
      {"Ab3dEf7hIj9kLm1n", "16 characters from letters and digits (62 symbols) give 95.3 bits"},
      {"k3y-with.punct", "14 characters from letters, digits and punctuation (94 symbols) give 91.8 bits"},
  };
  for (const auto& c : weak) {
    const auto r = add_key(data, c.key);
    EXPECT_EQ(r.status, 2) << c.key;
    EXPECT_EQ(r.out.find("key stored"), std::string::npos) << c.key << ": " << r.out;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.key << ": " << r.err;
    // The general rule is expected in every refusal, even for the key with spaces, whose specific
    // text is about allowed characters.
    EXPECT_NE(r.err.find("at least 96 bits, counted as its length times log2 of the alphabet"), std::string::npos)
        << c.key << ": " << r.err;
  }
  // One character more than the near misses above: 24 x 4 = 96 bits exactly, 17 x 5.95 = 101.2 and
  // 15 x 6.55 = 98.3. The hex key starts over after 16 characters but still counts at its full
  // length.
  for (const std::string strong : {"0123456789abcdef01234567", "Ab3dEf7hIj9kLm1nO", "k3y-with.punct!"}) {
    const auto r = add_key(data, strong);
    EXPECT_EQ(r.status, 0) << strong << ": " << r.err;
    EXPECT_NE(r.out.find("key stored"), std::string::npos) << strong;
  }
  ServiceStore store(data);
  for (const auto& c : weak) EXPECT_FALSE(store.find_key(c.key)) << c.key;
  EXPECT_TRUE(store.find_key("0123456789abcdef01234567"));
  EXPECT_TRUE(store.find_key("k3y-with.punct!"));
  // Three strong keys and nothing else: a refused key must not leave a row behind.
  EXPECT_EQ(store.key_census().keys, 3);
}

TEST(ServiceKeySecrecy, WeakKeysStoredBeforeKeepWorkingAndTheStartSaysHowManyNeverWhich) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const std::string strong = "9d4e1a7c3b8f20e65a1c7d94";
  const std::string measured_weak = "letmein";
  const std::string old_weak = "hunter";  // a row of a database from before keys were measured
  {
    ServiceStore store(data);
    KeyUpdate u;
    u.tier = "pro";
    store.upsert_key(strong, u);
    store.upsert_key(measured_weak, u);
    // The store is opened first so that the service_keys table exists for this second connection.
    // The insert names no measurement column, which leaves the row unmeasured.
    sql::Db db(data / "service.sqlite3");
    sql::Stmt(db, "INSERT INTO service_keys (key_hash, tier, created_at, updated_at) VALUES (?, 'pro', 0, 0)")
        .bind(1, ServiceStore::key_hash(old_weak))
        .run();
  }
  // Changing a stored weak key's options is still allowed, with a warning.
  const auto again =
      movra::test::run_program({EXE, "--data", data.string(), "--add-key", measured_weak, "--tokens", "5"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("below the key rule"), std::string::npos) << again.err;

  const fs::path out = dir.path() / "stdout.txt", err = dir.path() / "stderr.txt";
  {
    // The block ends this service before the second one opens the same data directory.
    Served svc(data, out, err);
    ASSERT_TRUE(svc.up);
    const std::string said = svc.start_lines();
    EXPECT_NE(said.find("3 service keys stored, 1 below the key rule"), std::string::npos) << said;
    EXPECT_NE(said.find("1 stored before keys were measured"), std::string::npos) << said;
    EXPECT_NE(said.find("keys below the rule keep working"), std::string::npos) << said;
    // Logging in with old_weak is also a setup step: this use measures the key, and the count of 2
    // after the next start depends on it.
    for (const std::string& k : {strong, measured_weak, old_weak}) EXPECT_EQ(svc.login(k), 200) << k;
    EXPECT_EQ(svc.stop(), 0);
  }
  // Its use measured the old key: the next start counts it.
  std::ofstream(out, std::ios::trunc).close();
  // Standard output was emptied, so start_lines cannot match the first start's count. Standard
  // error was not, so the search below covers both starts.
  Served svc(data, out, err);
  ASSERT_TRUE(svc.up);
  const std::string said = svc.start_lines();
  EXPECT_NE(said.find("3 service keys stored, 2 below the key rule"), std::string::npos) << said;
  EXPECT_EQ(said.find("stored before keys were measured"), std::string::npos) << said;
  EXPECT_EQ(svc.login(old_weak), 200);
  svc.stop();
  // The three keys are lower case already, so folding the output finds them in any casing.
  const std::string all = lower(slurp(out) + slurp(err));
  for (const std::string& k : {strong, measured_weak, old_weak}) EXPECT_EQ(all.find(k), std::string::npos) << all;
}

// An empty filename gives a plain form field, otherwise a file part. The boundary "B" must match
// the Content-Type that request() sends.
std::string multipart(const std::string& name, const std::string& filename) {
  std::string body = "--B\r\nContent-Disposition: form-data; name=\"" + name + "\"";
  if (!filename.empty()) body += "; filename=\"" + filename + "\"\r\nContent-Type: image/png";
  body += "\r\n\r\nnot an image\r\n--B--\r\n";
  return body;
}

// Without a Host in extra_headers the order is Host, x-api-key, Connection, then the extra ones,
// so the first extra header has index 3 in the log. extra_headers must end in CRLF, because the
// blank line follows directly. A body turns the GET into a POST.
std::string request(const std::string& target, const std::string& key, const std::string& extra_headers,
                    const std::string& body = {}) {
  std::string text = "GET " + target + " HTTP/1.1\r\n";
  if (extra_headers.find("Host:") == std::string::npos) text += "Host: 127.0.0.1\r\n";
  text += "x-api-key: " + key + "\r\nConnection: close\r\n" + extra_headers;
  if (!body.empty()) {
    text.replace(0, 3, "POST");
    text += "Content-Type: multipart/form-data; boundary=B\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return text + "\r\n" + body;
}

// Every place a key can be sent in a request, for `key`.
std::vector<std::pair<std::string, std::string>> forms_of(const std::string& key) {
  std::string encoded;
  for (unsigned char c : key) {
    char buf[4];
    // Each byte becomes three characters, "7" giving %37, and the fourth place in buf holds the
    // terminator.
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    encoded += buf;
  }
  // The order is part of the test: for the first key sent, entry n, counted from 1, becomes log
  // line n, so inserting or moving an entry shifts the indexes checked below.
  return {
      {"bearer", request("/api/login", key, "Authorization: Bearer " + key + "\r\n")},
      {"cookie", request("/api/login", key, "Cookie: key=" + key + "\r\n")},
      {"user agent", request("/api/login", key, "User-Agent: " + key + "\r\n")},
      {"host", request("/api/login", key, "Host: " + key + "\r\n")},
      {"header name", request("/api/login", key, "x-" + key + ": 1\r\n")},
      {"hwid", request("/api/login", key, "x-hwid: " + key + "\r\n")},
      {"field name", request("/api/convert", key, "", multipart(key, ""))},
      {"file name", request("/api/convert", key, "", multipart("file", key + ".png"))},
      {"query value and a blank", request("/api/login?t=" + key + "%20", key, "")},
      {"query bracket", request("/api/login?a[" + key + "]=1", key, "")},
      {"query upper case", request("/api/login?q=" + upper(key), key, "")},
      {"path upper case", request("/api/login/" + upper(key), key, "")},
      {"path parameter", request("/api/login;" + key, key, "")},
      {"fragment", request("/api/login#" + key, key, "")},
      {"path percent-encoded", request("/api/x" + encoded + "y", key, "")},
      {"referer", request("/api/login", key, "Referer: http://127.0.0.1/p?k%3D" + encoded + "\r\n")},
  };
}

TEST(ServiceKeySecrecy, AStoredKeyIsInNoLogTheServiceWritesWhereverItIsSent) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const std::string old_key = "a3f09c1e7b2d4c5e8f6a0b9d1c2e3f4a";  // stored before keys were measured
  // Its punctuation is legal unescaped in both URLs and header names, so every form can carry the
  // key as it is.
  const std::string mixed = "Zq7-Lm2.Xr9_Tk4~Wp";                  // letters of both cases and punctuation
  {
    ServiceStore store(data);
    sql::Db db(data / "service.sqlite3");
    sql::Stmt(db, "INSERT INTO service_keys (key_hash, tier, created_at, updated_at) VALUES (?, 'pro', 0, 0)")
        .bind(1, ServiceStore::key_hash(old_key))
        .run();
  }
  const fs::path out = dir.path() / "stdout.txt", err = dir.path() / "stderr.txt";
  Served svc(data, out, err);
  ASSERT_TRUE(svc.up);
  // Stored while the service runs: the log learns it without a restart.
  const std::string key = "7c41e0b9d25a8f36c1e4b07d9a2f5c38";
  ASSERT_EQ(add_key(data, key).status, 0);
  ASSERT_EQ(add_key(data, mixed).status, 0);
  // The old key's first use tells the service its length.
  ASSERT_EQ(svc.login(old_key), 200);

  size_t sent = 1;
  for (const std::string& k : {key, mixed, old_key}) {
    for (const auto& [what, text] : forms_of(k)) {
      RawConnection c(svc.port);
      ASSERT_TRUE(c.send(text)) << what;
      const std::string reply = c.read_all();
      // Any status will do, since many of these requests are not valid calls; what matters is that
      // the service replied.
      EXPECT_EQ(reply.rfind("HTTP/1.1 ", 0), 0u) << k << ", " << what;
      ++sent;
    }
  }
  const fs::path log_path = data / "requests.jsonl";
  // A reply can arrive before its log line is written, so the count is awaited first and then
  // checked exactly.
  ASSERT_TRUE(
      movra::test::wait_for([&] { return movra::test::json_lines<nlohmann::json>(log_path).size() >= sent; }, 30'000));
  const auto lines = movra::test::json_lines<nlohmann::json>(log_path);
  ASSERT_EQ(lines.size(), sent);
  // What is not a key stays as it was sent.
  EXPECT_EQ(lines[1]["path"], "/api/login");
  EXPECT_EQ(lines[1]["headers"][3][1], "Bearer <redacted>");
  EXPECT_EQ(lines[13]["path"], "/api/login;<redacted>");
  // The encoded blank after the key survives, so just the key's own characters are replaced.
  EXPECT_EQ(lines[9]["query"], "t=<redacted>%20");
  EXPECT_EQ(lines[10]["query"], "a[<redacted>]=1");
  EXPECT_EQ(lines[15]["path"], "/api/x<redacted>y");
  EXPECT_EQ(lines[7]["form"][0]["name"], "<redacted>");
  EXPECT_EQ(lines[8]["form"][0]["filename"], "<redacted>.png");
  svc.stop();

  std::string written;
  // Includes the log's ".1" sibling when there is one, so lines moved there are searched too.
  for (const fs::path& p : {log_path, fs::path(log_path.string() + ".1"), out, err})
    if (fs::exists(p)) written += slurp(p);
  // Folding both sides also catches the forms that sent the key in upper case.
  const std::string folded = lower(written);
  for (const std::string& k : {key, mixed, old_key}) EXPECT_EQ(folded.find(lower(k)), std::string::npos) << k;
  // Each line redacted something of what it was sent besides the x-api-key header.
  for (size_t i = 1; i < lines.size(); ++i) {
    nlohmann::json line = lines[i];
    auto& headers = line["headers"];
    // A redacted x-api-key value would satisfy the search by itself and hide a form that went
    // through untouched.
    headers.erase(std::remove_if(headers.begin(), headers.end(), [](const auto& h) { return h[0] == "x-api-key"; }),
                  headers.end());
    EXPECT_NE(line.dump().find("<redacted>"), std::string::npos) << i;
  }
}

}  // namespace
}  // namespace movra::service::testing
