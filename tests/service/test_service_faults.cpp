// The service under the faults a desktop meets, over loopback against the real service: odd transfer codings,
// oversized JSON bodies, half-closed clients, spent descriptors, a full connection table, guessed keys.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "raw_connection.hpp"
#include "service_fixture.hpp"

namespace movra::service::testing {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string multipart_convert(const std::string& png, const std::string& key, const std::string& extra_headers) {
  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n\r\n" + png + "\r\n--B--\r\n";
  return "POST /api/convert HTTP/1.1\r\nHost: x\r\nx-api-key: " + key + "\r\n" + extra_headers +
         "Content-Type: multipart/form-data; boundary=B\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

TEST(ServiceFaults, ATransferCodingNotEndingInChunkedIsRefusedOnceAndClosed) {
  RunningService svc;
  const std::string inner = login_request(KEY);
  for (const char* coding : {"identity", "gzip", "chunked, identity", "xchunked", "gzip, chunked, gzip"}) {
    RawConnection c(svc.port);
    ASSERT_TRUE(c.send(std::string("POST /api/vizadazu/jobs HTTP/1.1\r\nHost: x\r\nx-api-key: ") + KEY +
                       "\r\nContent-Type: application/json\r\nTransfer-Encoding: " + coding + "\r\n\r\n" + inner));
    const std::string reply = c.read_all();  // ends when the service closes
    EXPECT_EQ(count_of(reply, "HTTP/1.1 "), 1u) << coding << ": " << reply;
    EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << coding << ": " << reply.substr(0, 100);
    EXPECT_EQ(reply.find("tier"), std::string::npos) << coding;
  }
  // A chunked body is still read as one.
  RawConnection c(svc.port);
  ASSERT_TRUE(c.send(std::string("POST /api/vizadazu/jobs HTTP/1.1\r\nHost: x\r\nConnection: close\r\nx-api-key: ") +
                     KEY +
                     "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"));
  const std::string reply = c.read_all();
  EXPECT_EQ(count_of(reply, "HTTP/1.1 "), 1u) << reply;
  EXPECT_EQ(reply.rfind("HTTP/1.1 422", 0), 0u) << reply.substr(0, 200);  // read, then found wanting
}

TEST(ServiceFaults, AnOversizedJsonBodyIsRefusedBeforeItIsRead) {
  RunningService svc;
  const std::string chunk(1 << 20, ' ');
  struct Case {
    const char* what;
    std::string head;
    bool chunked;
  };
  const std::string front = std::string(
                                "POST /api/vizadazu/jobs/DN-20260101-0123456789abcdef/cancel HTTP/1.1\r\n"
                                "Host: x\r\nContent-Type: application/json\r\nx-api-key: ") +
                            KEY + "\r\n";
  const Case cases[] = {
      {"declared 200 MB", front + "Content-Length: " + std::to_string(200u << 20) + "\r\n\r\n", false},
      {"chunked 200 MB", front + "Transfer-Encoding: chunked\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    const long before = rss_kb();
    RawConnection conn(svc.port);
    bool sent_all = conn.send(c.head);
    for (int i = 0; i < 200 && sent_all; ++i)
      sent_all = c.chunked ? conn.send("100000\r\n" + chunk + "\r\n") : conn.send(chunk);
    const std::string reply = conn.read_all();
    EXPECT_FALSE(sent_all) << c.what << ": the service read the whole body";
    if (!reply.empty()) {
      EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << c.what << ": " << reply.substr(0, 200);
    }
    EXPECT_LT(rss_kb() - before, 16 * 1024) << c.what;
  }
  auto login = svc.client()->Get("/api/login", key_headers());
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200);
}

TEST(ServiceFaults, AClientThatHalfClosesAfterItsRequestStillGetsItsAnswer) {
  RunningService svc;
  const long long tokens_before = svc.store().find_key(KEY)->tokens + svc.store().find_key(KEY)->daily_limit;
  const std::string png = encode(rectangle_with_hole(), ".png");
  for (const char* path : {"convert", "login"}) {
    RawConnection c(svc.port);
    const std::string request = std::string(path) == "login" ? login_request(KEY) : multipart_convert(png, KEY, "");
    ASSERT_TRUE(c.send(request));
    c.end_input();
    const std::string reply = c.read_all();
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << path << ": " << reply.substr(0, 200);
    EXPECT_EQ(count_of(reply, "HTTP/1.1 "), 1u) << path;
    if (std::string(path) == "convert") {
      EXPECT_NE(reply.find("LWPOLYLINE"), std::string::npos);
    }
  }
  // The delivered drawing is paid for, once.
  const auto info = svc.store().find_key(KEY);
  EXPECT_EQ(info->tokens + info->daily_limit - info->used_today, tokens_before - 1);
}

}  // namespace
}  // namespace movra::service::testing
