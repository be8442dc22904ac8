// Only loopback addresses are ever contacted here; the refused addresses must fail before any connection.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>

#include "loopback_servers.hpp"
#include "net/http_client.hpp"
#include "net/service_origin.hpp"

using namespace movra::net;
using namespace movra::net::testing;

namespace {

// Turns the outcome of check_transport into a value: nullopt when the URL passes, otherwise the
// kind of the HttpError it threw. The table test can then compare accepted and refused URLs in one
// way. Other exception types are not caught here and fail the test that called.
std::optional<HttpError::Kind> refusal(const std::string& url) {
  try {
    check_transport(url);
    return std::nullopt;
  } catch (const HttpError& e) {
    return e.kind();
  }
}

// Changes one environment variable for the life of the object, then puts the earlier state back. A
// null value removes the variable. A variable that was set to "" is restored as "", not removed,
// because old_ then holds an empty string rather than nothing.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv or unsetenv runs, since either may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept for the destructor, so the name must outlive the object; the callers
  // here pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

TEST(Transport, PlainHttpIsOnlyAllowedToLoopback) {
  using K = HttpError::Kind;
  const std::vector<std::pair<std::string, std::optional<K>>> cases = {
      {"https://service.example.com/api/login", std::nullopt},
      {"HTTPS://service.example.com:8443/api", std::nullopt},
      {"http://127.0.0.1:8765/api/login", std::nullopt},
      {"http://127.0.0.2/api", std::nullopt},
      {"http://127.255.255.254:1/", std::nullopt},
      {"http://localhost:8765/api", std::nullopt},
      {"http://LocalHost/api", std::nullopt},
      {"http://[::1]:8765/api", std::nullopt},
      {"http://example.com/api/login", K::transport_refused},
      {"http://10.0.0.1:8765/api", K::transport_refused},
      {"http://192.168.1.10/", K::transport_refused},
      {"http://128.0.0.1/", K::transport_refused},
      {"http://0.0.0.0:8765/", K::transport_refused},
      {"http://[2001:db8::1]/", K::transport_refused},
      {"http://[::ffff:10.0.0.1]/", K::transport_refused},
      {"http://localhost.example.com/", K::transport_refused},
      {"http://127.0.0.1.example.com/", K::transport_refused},
      {"http://user:pw@example.com/", K::transport_refused},
      {"ftp://127.0.0.1/file", K::invalid_url},
      {"file:///etc/passwd", K::invalid_url},
      {"gopher://localhost/", K::invalid_url},
      {"127.0.0.1:8765/api", K::invalid_url},
      {"not a url", K::invalid_url},
      {"", K::invalid_url},
      {"http://127.0.0.1/a\r\nHost: example.com", K::invalid_url},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(refusal(url), expected) << url;
}

TEST(Transport, RefusalNamesTheHostAndHappensBeforeAnyConnection) {
  TempDir dir;
  HttpSession session;
  RequestOptions opts;
  opts.headers = {{"x-api-key", "SECRET"}};
  // The five calls take five different entry points of HttpSession, so a check missing from one of
  // them shows up here. The lambdas hold references to session, opts and dir and run only in the
  // loop below.
  const std::vector<std::function<void()>> calls = {
      [&] { session.get("http://example.com/api/login", opts); },
      [&] {
        session.post_json("http://10.0.0.1/api/vizadazu/jobs", {{"a", 1}}, opts);
      },
      [&] { session.post_form("http://10.0.0.1/api/convert", MultipartForm().add_text("reduction", "0"), opts); },
      [&] { session.del("http://192.168.0.1/api/x", opts); },
      [&] { session.download("http://10.0.0.1/update_package.zip", dir.path() / "update_package.zip"); },
  };
  for (const auto& call : calls) {
    try {
      call();
      // Reached only when the call returned normally. ADD_FAILURE records this and lets the loop
      // go on to the remaining calls.
      ADD_FAILURE() << "not refused";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), HttpError::Kind::transport_refused);
      // A refusal must not look like a lost connection, as no network was tried.
      EXPECT_FALSE(e.is_offline());
      const std::string what = e.what();
      EXPECT_TRUE(what.find("example.com") != std::string::npos || what.find("10.0.0.1") != std::string::npos ||
                  what.find("192.168.0.1") != std::string::npos)
          << what;
      // The header value given in opts must not turn up in the error text.
      EXPECT_EQ(what.find("SECRET"), std::string::npos);
    }
  }
  EXPECT_TRUE(dir.names().empty());  // the download made no temp file
}

TEST(Transport, LoopbackAddressesOfEveryFormAreReached) {
  // Each server answers with a body of its own, so the reply shows which one took the request and
  // not merely that something answered.
  HttplibServer v4(
      [](httplib::Server& s) {
        s.Get("/api/login",
              [](const httplib::Request&, httplib::Response& res) { res.set_content("v4", "text/plain"); });
      },
      "127.0.0.2");
  HttplibServer any([](httplib::Server& s) {
    s.Get("/api/login", [](const httplib::Request&, httplib::Response& res) { res.set_content("lo", "text/plain"); });
  });
  {
    HttpSession session;
    EXPECT_EQ(session.get(v4.url("/api/login", "127.0.0.2")).body, "v4");
    EXPECT_EQ(session.get(any.url("/api/login", "localhost")).body, "lo");
  }

  // The pointer lets the server be built inside the try block and still live for the request after
  // it.
  std::unique_ptr<HttplibServer> v6;
  try {
    v6 = std::make_unique<HttplibServer>(
        [](httplib::Server& s) {
          s.Get("/api/login",
                [](const httplib::Request&, httplib::Response& res) { res.set_content("v6", "text/plain"); });
        },
        "::1");
  } catch (const std::exception&) {
    // Binding to ::1 throws where IPv6 is absent. The IPv4 checks have already run by then, and a
    // failure among them still fails the test despite the skip.
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  }
  HttpSession session;
  // The server is bound to the bare address "::1", while a URL needs it in brackets.
  EXPECT_EQ(session.get(v6->url("/api/login", "[::1]")).body, "v6");
}

TEST(Transport, ProxySettingsFromTheEnvironmentAreNeverUsed) {
  // Were the proxy used, the key would travel to it; it must see no connection at all.
  RawServer proxy;
  HttplibServer service([](httplib::Server& s) {
    s.Get("/api/login",
          [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  });
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  EnvVar a("http_proxy", proxy_url.c_str()), b("HTTPS_PROXY", proxy_url.c_str()), c("ALL_PROXY", proxy_url.c_str()),
      d("no_proxy", nullptr), e("NO_PROXY", nullptr);
  // Made after the variables are set, so that settings read at construction are covered as well as
  // those read per request.
  HttpSession session;
  RequestOptions opts;
  opts.headers = {{"x-api-key", "K"}};
  EXPECT_EQ(session.get(service.url("/api/login"), opts).body, "direct");
  EXPECT_EQ(proxy.connections(), 0);
}

TEST(ServiceOrigin, EnvironmentOrTheLocalService) {
  {
    EnvVar v("MOVRA_SERVICE_ORIGIN", nullptr);
    EXPECT_EQ(service_origin(), "http://127.0.0.1:8765");
    EXPECT_EQ(server_url(), "http://127.0.0.1:8765/api");
  }
  {
    // An empty value counts as unset and gives the default.
    EnvVar v("MOVRA_SERVICE_ORIGIN", "");
    EXPECT_EQ(server_url(), "http://127.0.0.1:8765/api");
  }
  {
    EnvVar v("MOVRA_SERVICE_ORIGIN", "https://service.example.com/");
    EXPECT_EQ(service_origin(), "https://service.example.com");
    EXPECT_EQ(server_url(), "https://service.example.com/api");
  }
}

namespace {

// A throw-away self-signed certificate for 127.0.0.1, made in memory.
struct SelfSigned {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  SelfSigned() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    // X.509 version numbers count from zero, so 2 means version 3, the one that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago until an hour from now, so the dates give no reason to reject it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer and subject are the same name, and the certificate is signed with its own key below:
    // no authority vouches for it.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // The address is in the subject alternative name, so it matches the host in the URL. What
    // remains to object to is the missing trust.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert, san, -1);
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(san);
    // Signing comes last because the signature covers all the fields set above.
    X509_sign(cert, key, EVP_sha256());
  }
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

}  // namespace

TEST(Transport, HttpsPeersAreAlwaysVerified) {
  SelfSigned cert;
  httplib::SSLServer server(cert.cert, cert.key);
  // Written on the server thread and read only after join, so a plain bool is enough.
  bool reached = false;
  server.Get("/api/login", [&](const httplib::Request&, httplib::Response& res) {
    reached = true;
    res.set_content("ok", "text/plain");
  });
  // Bound before the thread starts, so the port is known and an early connection waits in the
  // queue instead of being refused.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread thread([&] { server.listen_after_bind(); });

  HttpSession session;
  RequestOptions opts;
  opts.headers = {{"x-api-key", "SECRET"}};
  opts.timeouts = Timeouts::seconds(5);
  std::optional<HttpError> error;
  try {
    session.get("https://127.0.0.1:" + std::to_string(port) + "/api/login", opts);
  } catch (const HttpError& e) {
    error = e;
  }
  // Stop and join come before the next ASSERT. A failing ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole program.
  server.stop();
  thread.join();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), HttpError::Kind::tls) << error->what();
  // The word ties the failure to the certificate rather than to some other TLS error.
  EXPECT_NE(std::string(error->what()).find("certificate"), std::string::npos) << error->what();
  EXPECT_FALSE(reached);  // the request itself, with its key, never went out
}
