// The service's request handling below the socket: the request head with the layer's limits, the header
// checks, and the multipart form a conversion reads.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <limits>
#include <string_view>

#include "service/http/multipart.hpp"
#include "service/http_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace http = boost::beast::http;
  using namespace movra::service;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // As the layer reads it: the head first, the declared length judged, then the body under its cap.
  constexpr std::uint64_t CAP = 1u << 20;
  http::request_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  boost::beast::error_code ec;
  const size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec || !parser.is_header_done()) return 0;
  if (parser.content_length() && *parser.content_length() > CAP) return 0;
  parser.body_limit(CAP);
  parser.eager(true);
  if (!parser.is_done()) parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
  movra::service::http::Request req;
  const auto& msg = parser.get();
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.body = msg.body();
  check_multipart_headers(req, 1u << 20);
  movra::service::http::Response res;
  FormData form;
  read_multipart_form(req, res, 1u << 20, form);
  return 0;
}
