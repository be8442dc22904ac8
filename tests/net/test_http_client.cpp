/*
 * Checks HttpSession at the level of bytes and milliseconds against servers on loopback. Raw
 * servers record requests as sent, and the helpers here split that text into headers and multipart
 * parts, so tests can assert on order and on absent headers. Other tests use a full HTTP server to
 * check methods, queries, body caps and connection reuse. The time-out tests hold a server back
 * behind a Gate, measure the call with timed(), and open the gate afterwards so that the handler
 * can end.
 */
#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "loopback_servers.hpp"
#include "support/backlog_listener.hpp"

using namespace movra::net;
using namespace movra::net::testing;
using namespace std::chrono_literals;

namespace {

std::string lower(std::string s) {
  // The cast to unsigned char is required: std::tolower on a negative char, as in UTF-8 text, is
  // undefined.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A request cut into pieces but not decoded, so tests see what went over the wire. Repeated
// headers stay as separate entries.
struct RawRequest {
  std::string request_line;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;
};

// Splits a recorded request at the first blank line. The text must hold a complete head; what
// follows is taken as the body unchanged, so a chunked body would keep its framing.
RawRequest parse_raw(const std::string& raw) {
  RawRequest r;
  const size_t end = raw.find("\r\n\r\n");
  EXPECT_NE(end, std::string::npos);
  const std::string head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  size_t pos = head.find("\r\n");
  r.request_line = head.substr(0, pos);
  // pos stands on the CRLF that ends the previous line, and each round begins two characters
  // later. The head was cut before its final CRLF, so the last line finds no further one and ends
  // the loop.
  while (pos != std::string::npos) {
    const size_t next = head.find("\r\n", pos + 2);
    // For "GET / HTTP/1.1\r\nhost: a\r\nb: c" pos is 14 and next is 23, so 23 - 14 - 2 = 7
    // characters are taken from index 16: "host: a".
    const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    const size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(lower(line.substr(0, colon)), value);
    pos = next;
  }
  return r;
}

std::vector<std::string> header_names(const RawRequest& r) {
  std::vector<std::string> out;
  for (const auto& h : r.headers) out.push_back(h.first);
  return out;
}

// Returns the first match, and name must be given in lower case because the stored names are.
std::string header_of(const RawRequest& r, const std::string& name) {
  for (const auto& h : r.headers)
    if (h.first == name) return h.second;
  // A marker instead of an empty string, so a header sent with no value can be told from one not
  // sent.
  return "<absent>";
}

struct MultipartPart {
  std::string head;  // the part's header lines, exactly as sent
  std::string content;
};

// Cuts a multipart body into its parts. It takes everything after "boundary=" as the boundary, so
// it relies on that being the last parameter and unquoted.
std::vector<MultipartPart> split_multipart(const RawRequest& r) {
  const std::string type = header_of(r, "content-type");
  const std::string marker = "boundary=";
  const size_t b = type.find(marker);
  EXPECT_NE(b, std::string::npos) << type;
  const std::string delimiter = "--" + type.substr(b + marker.size());
  std::vector<MultipartPart> parts;
  size_t pos = r.body.find(delimiter);
  EXPECT_EQ(pos, 0u);
  // At the top of each round pos stands on a delimiter. After it comes either "--", which ends the
  // body, or a CRLF and the next part.
  for (;;) {
    pos += delimiter.size();
    if (r.body.compare(pos, 2, "--") == 0) break;  // closing delimiter
    EXPECT_EQ(r.body.compare(pos, 2, "\r\n"), 0);
    pos += 2;
    const size_t head_end = r.body.find("\r\n\r\n", pos);
    // The CRLF before a delimiter belongs to the delimiter, not to the content, so it is part of
    // the search text. Content that itself ends in a line break therefore keeps it.
    const size_t next = r.body.find("\r\n" + delimiter, head_end);
    // The 4 skips the blank line after the part's head. For an empty part next is head_end + 4, so
    // the length comes out as 0.
    parts.push_back({r.body.substr(pos, head_end - pos), r.body.substr(head_end + 4, next - head_end - 4)});
    // Steps over that CRLF only, which puts pos back on the delimiter for the next round.
    pos = next + 2;
  }
  return parts;
}

// Sends one request on a fresh session, returns how long it took and the error it ended in (if any).
template <class F>
std::pair<std::chrono::milliseconds, std::optional<HttpError>> timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  std::optional<HttpError> error;
  try {
    f();
  } catch (const HttpError& e) {
    // Kept as a value so the caller can check the time and the error together. Exceptions of other
    // types pass through and fail the test.
    error = e;
  }
  return {std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start), error};
}

}  // namespace

TEST(HttpRequest, SendsExactlyTheGivenHeadersInOrder) {
  RawServer server;
  HttpSession session;
  RequestOptions opts;
  opts.headers = {{"x-api-key", "KEY-123"}, {"x-hwid", "abc"}, {"X-Empty", ""}};
  const Response r = session.get(server.url("/api/login"), opts);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");

  const RawRequest req = parse_raw(server.requests().at(0));
  EXPECT_EQ(req.request_line, "GET /api/login HTTP/1.1");
  // host and accept are added by the session and come first; the given headers follow in their own
  // order. Comparing the whole list also catches an extra header nobody asked for.
  EXPECT_EQ(header_names(req), (std::vector<std::string>{"host", "accept", "x-api-key", "x-hwid", "x-empty"}));
  EXPECT_EQ(header_of(req, "x-api-key"), "KEY-123");
  EXPECT_EQ(header_of(req, "x-hwid"), "abc");
  EXPECT_EQ(header_of(req, "x-empty"), "");
  EXPECT_EQ(header_of(req, "host"), "127.0.0.1:" + std::to_string(server.port()));
}

TEST(HttpRequest, HeadersNotGivenAreAbsentAndLargeBodiesNeverExpectContinue) {
  RawServer server;
  HttpSession session;
  RequestOptions opts;
  opts.headers = {{"x-hwid", "abc"}};
  MultipartForm form;
  // Bodies of 3 MiB and 2 MiB are large enough for an HTTP client that uses "Expect: 100-continue"
  // to send it, which would cost a wait for the server's go-ahead.
  form.add_text("reduction", "0").add_bytes("file", std::string(3 << 20, 'x'), "big.bin");
  session.post_form(server.url("/api/convert"), form, opts);
  session.post_raw(server.url("/api/raw"), std::string(2 << 20, 'y'), "application/octet-stream", opts);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& raw : requests) {
    const RawRequest req = parse_raw(raw);
    EXPECT_EQ(header_of(req, "expect"), "<absent>");
    EXPECT_EQ(header_of(req, "x-api-key"), "<absent>");
    EXPECT_EQ(header_of(req, "user-agent"), "<absent>");
    EXPECT_EQ(header_of(req, "x-hwid"), "abc");
    EXPECT_EQ(header_of(req, "transfer-encoding"), "<absent>");
    // A length equal to the received body, with no transfer encoding, means that the form's full
    // size was worked out before sending.
    EXPECT_EQ(header_of(req, "content-length"), std::to_string(req.body.size()));
  }
  EXPECT_EQ(parse_raw(requests[1]).body, std::string(2 << 20, 'y'));
  EXPECT_EQ(header_of(parse_raw(requests[1]), "content-type"), "application/octet-stream");
}

TEST(HttpRequest, LineBreaksInHeadersOrFormNamesAreRefusedBeforeSending) {
  RawServer server;
  HttpSession session;
  // One case each for a line break in a value, a line break in a name, a colon in a name and an
  // empty name. The first would otherwise add a header line of its own to the request.
  const std::vector<Headers> bad = {
      {{"x-api-key", "a\r\nX-Injected: 1"}}, {{"x-a\nb", "v"}}, {{"a:b", "v"}}, {{"", "v"}}};
  for (const auto& h : bad) {
    RequestOptions opts;
    opts.headers = h;
    try {
      session.get(server.url("/"), opts);
      ADD_FAILURE() << "accepted " << h[0].name;
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), HttpError::Kind::invalid_request);
      // The message must not repeat the rejected value, since a header value can be a key.
      EXPECT_EQ(std::string(e.what()).find("X-Injected"), std::string::npos);
    }
  }
  MultipartForm form;
  // The third argument is the file name, which ends up in a part's header line and so needs the
  // same check.
  form.add_bytes("file", "x", std::string("a\r\nContent-Type: evil"));
  EXPECT_THROW(session.post_form(server.url("/"), form), HttpError);
  // Zero connections proves that the refusals came before anything was sent.
  EXPECT_EQ(server.connections(), 0);
}

TEST(HttpRequest, MultipartKeepsFieldOrderAndGivesNameAndTypeOnlyWhenGiven) {
  TempDir dir;
  const auto on_disk = dir.path() / "drawing.svg";
  std::ofstream(on_disk, std::ios::binary) << "<svg/>";
  const auto plain = dir.path() / "data.png";
  // The length 6 is given because the data holds a NUL. Without it the string would stop after the
  // first 4 bytes.
  std::ofstream(plain, std::ios::binary) << std::string("\x89PNG\0\x01", 6);

  RawServer server;
  HttpSession session;
  MultipartForm form;
  // The calls differ in which optional arguments they pass: name and type, name only, or neither,
  // for both bytes and files. "files" appears three times, so repeated field names must stay
  // separate and in order.
  form.add_text("reduction", "15")
      .add_text("target_software", "lightburn")
      .add_text("target_w_mm", "210.5")
      .add_bytes("file", std::string("PNG\0bytes", 9), "upload.png", "image/png")
      .add_bytes("files", "raw", "item_0001.jpg")  // a name with a known extension still gets no type
      .add_file("files", on_disk, "item \"2\".svg", "image/svg+xml")
      .add_file("files", plain, "data.png")
      .add_file("blob", plain)
      .add_text("z_last", "");
  RequestOptions opts;
  opts.headers = {{"x-hwid", "h"}};
  EXPECT_EQ(session.post_form(server.url("/api/convert"), form, opts).status, 200);

  const RawRequest req = parse_raw(server.requests().at(0));
  EXPECT_EQ(req.request_line, "POST /api/convert HTTP/1.1");
  EXPECT_EQ(header_of(req, "content-type").rfind("multipart/form-data; boundary=", 0), 0u);
  const auto parts = split_multipart(req);
  // Quotes in a file name are sent as %22, so item "2".svg becomes item %222%22.svg, where the
  // lone 2 between the escapes is the digit itself. Content is expected byte for byte, NULs
  // included.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Content-Disposition: form-data; name=\"reduction\"", "15"},
      {"Content-Disposition: form-data; name=\"target_software\"", "lightburn"},
      {"Content-Disposition: form-data; name=\"target_w_mm\"", "210.5"},
      {"Content-Disposition: form-data; name=\"file\"; filename=\"upload.png\"\r\nContent-Type: image/png",
       std::string("PNG\0bytes", 9)},
      {"Content-Disposition: form-data; name=\"files\"; filename=\"item_0001.jpg\"", "raw"},
      {"Content-Disposition: form-data; name=\"files\"; filename=\"item %222%22.svg\"\r\nContent-Type: image/svg+xml",
       "<svg/>"},
      {"Content-Disposition: form-data; name=\"files\"; filename=\"data.png\"", std::string("\x89PNG\0\x01", 6)},
      {"Content-Disposition: form-data; name=\"blob\"", std::string("\x89PNG\0\x01", 6)},
      {"Content-Disposition: form-data; name=\"z_last\"", ""},
  };
  ASSERT_EQ(parts.size(), expected.size());
  // Header lines of a part compare as a set: their order inside one part carries no meaning.
  auto lines = [](const std::string& head) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
      const size_t next = head.find("\r\n", pos);
      // On the last line next is npos. The length is then larger than what is left, and substr
      // stops at the end of the string.
      out.push_back(head.substr(pos, next - pos));
      if (next == std::string::npos) break;
      pos = next + 2;
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(lines(parts[i].head), lines(expected[i].first)) << "part " << i;
    EXPECT_EQ(parts[i].content, expected[i].second) << "part " << i;
  }
}

TEST(HttpRequest, MissingUploadFileFailsBeforeConnecting) {
  TempDir dir;
  RawServer server;
  HttpSession session;
  MultipartForm form;
  form.add_file("file", dir.path() / "gone.png", "gone.png");
  try {
    session.post_form(server.url("/api/convert"), form);
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::io);
  }
  // The missing file has to be noticed before a connection is opened, so the server never sees
  // half a form.
  EXPECT_EQ(server.connections(), 0);
}

TEST(HttpRequest, JsonBodiesMethodsAndQueries) {
  HttplibServer server([](httplib::Server& s) {
    // Sends back what the server understood of a request, so the checks below cover the parsed
    // meaning and not the exact bytes. params holds the query values already decoded.
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      nlohmann::json out;
      out["method"] = req.method;
      out["path"] = req.path;
      out["content_type"] = req.get_header_value("Content-Type");
      out["body"] = req.body;
      for (const auto& [k, v] : req.params) out["params"][k] = v;
      res.set_content(out.dump(), "application/json");
    };
    s.Get("/api/.*", echo);
    s.Post("/api/.*", echo);
    s.Put("/api/.*", echo);
    s.Delete("/api/.*", echo);
  });
  HttpSession session;
  const nlohmann::json payload = {{"reason", "User cancelled in Movra"}, {"n", 3}, {"keys", {"a", "b"}}};

  auto r = session.post_json(server.url("/api/vizadazu/jobs/x/cancel"), payload).json();
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["content_type"], "application/json");
  // Compared as parsed values, so spacing and key order in the sent text do not matter.
  EXPECT_EQ(nlohmann::json::parse(r["body"].get<std::string>()), payload);

  r = session.put_json(server.url("/api/put"), payload).json();
  EXPECT_EQ(r["method"], "PUT");
  EXPECT_EQ(nlohmann::json::parse(r["body"].get<std::string>()), payload);

  r = session.del(server.url("/api/thing")).json();
  EXPECT_EQ(r["method"], "DELETE");
  EXPECT_EQ(r["body"], "");

  r = session.post_raw(server.url("/api/empty"), "", "text/plain").json();
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["body"], "");

  // These values contain characters that have a meaning in a URL. Left unescaped, "&" would start
  // a new item, "#" would cut the query off and "+" would be read as a space.
  const std::string url =
      with_query(server.url("/api/vizadazu/jobs"), {{"limit", "50"}, {"status", "RUNNING & more"}, {"q", "ä/=?#+"}});
  r = session.get(url).json();
  EXPECT_EQ(r["path"], "/api/vizadazu/jobs");
  EXPECT_EQ(r["params"]["limit"], "50");
  EXPECT_EQ(r["params"]["status"], "RUNNING & more");
  EXPECT_EQ(r["params"]["q"], "ä/=?#+");
}

TEST(HttpRequest, QueryBuilding) {
  // In turn: no items adds no "?", items keep their order, an existing query is continued with
  // "&", a fragment stays at the end, and names are escaped as well as values. A space becomes
  // %20, while ~-._ stay as they are.
  const std::vector<std::tuple<std::string, QueryItems, std::string>> cases = {
      {"http://h/p", {}, "http://h/p"},
      {"http://h/p",
       {{"wait_seconds", "20.0"}, {"after_revision", "7"}},
       "http://h/p?wait_seconds=20.0&after_revision=7"},
      {"http://h/p?a=1", {{"b", "2"}}, "http://h/p?a=1&b=2"},
      {"http://h/p#frag", {{"b", "x y"}}, "http://h/p?b=x%20y#frag"},
      {"http://h/p", {{"k&=", "~-._ /+%"}}, "http://h/p?k%26%3D=~-._%20%2F%2B%25"},
  };
  for (const auto& [url, query, expected] : cases) EXPECT_EQ(with_query(url, query), expected);
  // Escaping works on bytes: the two UTF-8 bytes of one letter give two escapes, with upper-case
  // hex digits.
  EXPECT_EQ(url_escape("\xc3\xa4"), "%C3%A4");
}

TEST(HttpResponse, StatusHeadersAndBodiesAreReturnedAsSent) {
  HttplibServer server([](httplib::Server& s) {
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 403;
      res.set_header("X-VizaDazu-Artifact-Id", "result-bundle");
      // Setting the same header twice sends two lines; the client is expected to join them as "a,
      // b".
      res.set_header("X-Multi", "a");
      res.set_header("X-Multi", "b");
      res.set_content(R"({"detail":"no tokens","required_tokens":12})", "application/json");
    });
    s.Get("/html", [](const httplib::Request&, httplib::Response& res) { res.set_content("<html>", "text/html"); });
    s.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/html");
    });
  });
  HttpSession session;
  const Response r = session.get(server.url("/missing"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.header("x-vizadazu-artifact-id"), "result-bundle");
  EXPECT_EQ(r.header("X-VIZADAZU-ARTIFACT-ID"), "result-bundle");
  EXPECT_EQ(r.header("x-multi"), "a, b");
  // A header that was not sent gives nullopt, not an empty string.
  EXPECT_EQ(r.header("x-not-there"), std::nullopt);
  EXPECT_EQ(r.json()["required_tokens"], 12);

  const Response html = session.get(server.url("/html"));
  try {
    // Fetching the page succeeded. The error appears only when the body is asked for as JSON, and
    // it is an HttpError like the transport failures.
    html.json();
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::invalid_json);
  }

  const Response moved = session.get(server.url("/moved"));  // never followed
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.header("location"), "/html");
  EXPECT_EQ(moved.body, "");
}

TEST(HttpResponse, BodiesOverTheCapAreRefused) {
  HttplibServer server([](httplib::Server& s) {
    s.Get("/sized", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(5000, 'a'), "application/octet-stream");
    });
    s.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
        // The temporary string lives until the end of the full expression, so the pointer stays
        // good during write(). Ten pieces of 1000 bytes give 10000, with no length announced.
        for (int i = 0; i < 10; ++i) sink.write(std::string(1000, 'b').data(), 1000);
        sink.done();
        return true;
      });
    });
  });
  HttpSession session;
  RequestOptions opts;
  opts.max_body_bytes = 4096;
  for (const char* path : {"/sized", "/chunked"}) {
    try {
      session.get(server.url(path), opts);
      ADD_FAILURE() << path;
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), HttpError::Kind::too_large) << path;
    }
  }
  // Exactly the size of the chunked reply, so a body that just reaches the cap must be accepted.
  opts.max_body_bytes = 10000;
  EXPECT_EQ(session.get(server.url("/chunked"), opts).body.size(), 10000u);
  EXPECT_EQ(session.get(server.url("/sized"), opts).body.size(), 5000u);  // the session still works
}

TEST(HttpSessionReuse, KeepsItsConnectionBetweenRequests) {
  HttplibServer server([](httplib::Server& s) {
    s.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
      // The client's port identifies the connection: the same port on later requests means that
      // the socket was reused, a new connection would normally have another.
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
  });
  HttpSession session;
  const std::string first = session.get(server.url("/port")).body;
  EXPECT_EQ(session.get(server.url("/port")).body, first);
  EXPECT_EQ(session.get(server.url("/port")).body, first);
}

TEST(HttpFailures, RefusedConnectionIsOfflineAndSaysSo) {
  int port = 0;
  {
    RawServer probe;  // a port that was free a moment ago and is closed now
    port = probe.port();
  }
  HttpSession session;
  auto [elapsed, error] = timed([&] { session.get("http://127.0.0.1:" + std::to_string(port) + "/api/login"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), HttpError::Kind::connect);
  EXPECT_TRUE(error->is_offline());
  // The system's reason must be in the message, so that a refused connection can be told from
  // other offline errors.
  EXPECT_NE(std::string(error->what()).find("Connection refused"), std::string::npos) << error->what();
}

TEST(HttpTimeouts, ReadTimeOutFiresWhenTheServerHoldsItsAnswer) {
  RawServer server([](int fd, const std::string&, Gate& gate) {
    gate.wait_for(10s);
    RawServer::reply_ok(fd, "", gate);
  });
  HttpSession session;
  RequestOptions opts;
  // Well above the read bound, so a failure after about 700 ms can only come from waiting for the
  // answer.
  opts.timeouts.connect = 5s;
  opts.timeouts.read = 700ms;
  auto [elapsed, error] = timed([&] { session.get(server.url("/api/login"), opts); });
  server.gate.open();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), HttpError::Kind::timeout);
  EXPECT_TRUE(error->is_offline());
  // The 10 ms below the bound allow for timer rounding and for the cut to whole milliseconds in
  // timed(). The second above it allows for a slow machine.
  EXPECT_GE(elapsed, 690ms);
  EXPECT_LT(elapsed, 1700ms);
}

TEST(HttpTimeouts, ReadTimeOutFiresWhenTheBodyStallsHalfway) {
  RawServer server([](int fd, const std::string&, Gate& gate) {
    // Headers and 400 of 1000 bytes arrive at once, so the time-out has to apply after the reply
    // has begun too.
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(400, 'a'));
    gate.wait_for(10s);
  });
  HttpSession session;
  RequestOptions opts;
  opts.timeouts.read = 600ms;
  auto [elapsed, error] = timed([&] { session.get(server.url("/stall"), opts); });
  server.gate.open();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), HttpError::Kind::timeout);
  EXPECT_GE(elapsed, 590ms);
  EXPECT_LT(elapsed, 1600ms);
}

TEST(HttpTimeouts, ReadTimeOutBoundsEachWaitNotTheWholeReply) {
  // 8 bytes 250 ms apart: 2 s in all, never 600 ms without data.
  RawServer server([](int fd, const std::string&, Gate& gate) {
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\n");
    for (int i = 0; i < 8; ++i) {
      // The wait doubles as the pause between bytes. It returns true once the gate is open, and
      // the handler then stops early.
      if (gate.wait_for(250ms)) return;
      send_all(fd, "x");
    }
  });
  HttpSession session;
  RequestOptions opts;
  opts.timeouts.read = 600ms;
  auto [elapsed, error] = timed([&] { EXPECT_EQ(session.get(server.url("/slow"), opts).body, "xxxxxxxx"); });
  EXPECT_FALSE(error) << (error ? error->what() : "");
  // Eight pauses of 250 ms make 2000 ms, more than three times the read bound, and still no error.
  EXPECT_GE(elapsed, 1900ms);

  // The optional total time-out does cut the same reply.
  opts.timeouts.total = 800ms;
  // Bytes come after about 250, 500 and 750 ms, so the read bound of 600 ms is never reached and
  // the total of 800 ms must be what ends this call.
  auto [elapsed2, error2] = timed([&] { session.get(server.url("/slow"), opts); });
  server.gate.open();
  ASSERT_TRUE(error2);
  EXPECT_EQ(error2->kind(), HttpError::Kind::timeout);
  EXPECT_GE(elapsed2, 790ms);
  EXPECT_LT(elapsed2, 1800ms);
}

TEST(HttpTimeouts, ConnectTimeOutFiresWhileTheListenerBacklogIsFull) {
  // A listener that never accepts, with its accept queue filled: further SYNs are dropped by the kernel, so a
  // connection attempt hangs on loopback exactly like one to an unreachable host.
  const movra::test::BacklogListener listener;
  std::vector<int> fillers;
  // Non-blocking, because connects beyond the queue's room do not complete and would otherwise
  // hang the test here.
  for (int i = 0; i < 3; ++i) fillers.push_back(listener.connect_client(SOCK_NONBLOCK));
  std::this_thread::sleep_for(100ms);

  HttpSession session;
  RequestOptions opts;
  opts.timeouts.connect = 700ms;
  // Much longer than the connect bound, so the upper limit on the elapsed time shows which of the
  // two fired.
  opts.timeouts.read = 5s;
  auto [elapsed, error] = timed([&] { session.get(listener.url(), opts); });
  // Closed before the first ASSERT, which returns from the test on failure and would leak them.
  for (int fd : fillers) ::close(fd);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), HttpError::Kind::timeout) << error->what();
  EXPECT_TRUE(error->is_offline());
  EXPECT_NE(std::string(error->what()).find("Connection timed out"), std::string::npos) << error->what();
  EXPECT_GE(elapsed, 690ms);
  EXPECT_LT(elapsed, 1700ms);
}

TEST(HttpTimeouts, TheReadTimeOutStartsOnlyOnceConnected) {
  // The accept queue is full when the request starts, so its first SYN is dropped and the kernel resends it
  // about a second later; by then the queue has room. The read bound is shorter than that connect, yet the
  // answer that follows at once must be taken.
  const movra::test::BacklogListener listener;
  const int filler = listener.connect_client();

  Gate done;
  std::thread server([&] {
    // Long enough for the client's first SYN to arrive while the queue is still full.
    std::this_thread::sleep_for(300ms);
    ::close(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));  // makes room for the resent SYN
    pollfd p{listener.fd(), POLLIN, 0};
    // Bounded, so that the thread ends and join() returns even if the client never connects.
    if (::poll(&p, 1, 5000) <= 0) return;
    const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    char buf[4096];
    ::recv(fd, buf, sizeof buf, 0);
    RawServer::reply_ok(fd, "", done);
    // Keeps the connection open until the client has read its answer.
    done.wait_for(5s);
    ::close(fd);
  });

  HttpSession session;
  RequestOptions opts;
  opts.timeouts.connect = 5s;
  opts.timeouts.read = 400ms;
  auto [elapsed, error] = timed([&] { EXPECT_EQ(session.get(listener.url(), opts).body, "ok"); });
  // Opened before join(), or the thread would sit out its wait. The thread uses done and the
  // listener by reference, so it has to be joined while they exist.
  done.open();
  server.join();
  ::close(filler);
  // The streamed text is evaluated only when the check fails, so error is not dereferenced while
  // empty.
  EXPECT_FALSE(error) << error->what();
  EXPECT_GE(elapsed, 700ms);  // the connect really did take longer than the read bound
}

TEST(HttpErrors, MessagesNeverCarryHeaderValues) {
  RawServer server([](int fd, const std::string&, Gate& gate) {
    // Two of ten bytes force a read time-out, which gives an error message to search for the key.
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
    gate.wait_for(10s);
  });
  HttpSession session;
  RequestOptions opts;
  opts.headers = {{"x-api-key", "SECRET-KEY-VALUE"}};
  opts.timeouts.read = 300ms;
  try {
    session.get(server.url("/"), opts);
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(std::string(e.what()).find("SECRET-KEY-VALUE"), std::string::npos);
  }
  server.gate.open();
}

TEST(HttpSessionThreads, OneSessionSharedByThreadsServesThemInTurn) {
  std::atomic<int> in_flight{0}, most{0};
  HttplibServer server([&](httplib::Server& s) {
    s.Get("/n", [&](const httplib::Request& req, httplib::Response& res) {
      const int now = ++in_flight;
      most = std::max(most.load(), now);
      // Holds each request for a moment, so that requests from different sessions can overlap and
      // be counted.
      std::this_thread::sleep_for(5ms);
      --in_flight;
      res.set_content(req.get_param_value("i"), "text/plain");
    });
  });
  HttpSession shared;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is shared
    // by reference and outlives them, as they are joined below.
    threads.emplace_back([&, t] {
      HttpSession own;
      for (int i = 0; i < 10; ++i) {
        // Unique across threads: thread 2 at step 7 asks for 207. A reply handed to the wrong
        // thread would not match its id.
        const std::string id = std::to_string(t * 100 + i);
        if (shared.get(with_query(server.url("/n"), {{"i", id}})).body == id) ++good;
        if (own.get(with_query(server.url("/n"), {{"i", id}})).body == id) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads times 10 rounds times 2 sessions.
  EXPECT_EQ(good, 80);
  EXPECT_GE(most, 2);  // separate sessions did run side by side
}

TEST(HttpTimeoutsForm, SecondsGiveTheSameBoundForConnectAndRead) {
  // Fractions are kept to the millisecond, 0.5 giving 500. Zero and negative input become 1 ms, so
  // such a value gives a very short bound and not an unlimited one.
  const std::vector<std::pair<double, long>> cases = {{5, 5000}, {0.5, 500}, {180, 180000}, {0, 1}, {-3, 1}};
  for (const auto& [s, ms] : cases) {
    const Timeouts t = Timeouts::seconds(s);
    EXPECT_EQ(t.connect.count(), ms) << s;
    EXPECT_EQ(t.read.count(), ms) << s;
    EXPECT_FALSE(t.total);
  }
}
