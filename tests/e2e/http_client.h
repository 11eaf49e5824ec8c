// A minimal blocking HTTP/1.1 client for the end-to-end tests (loopback only).
#pragma once

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace e2e {

struct HttpAnswer {
  int status = 0;  // 0: transport failure (see body)
  std::string body;
  std::string content_type;
};

// Each call opens one fresh connection and sends one request, and the single expires_after
// deadline covers connect, write and read together. Any failure is reported through the returned
// HttpAnswer, so callers check status instead of catching exceptions.
inline HttpAnswer HttpRequest(std::uint16_t port, std::string target, std::string method = "GET",
                              std::string body = "",
                              std::chrono::seconds timeout = std::chrono::seconds(30),
                              const std::string& address = "127.0.0.1") {
  namespace beast = boost::beast;
  namespace http = beast::http;
  HttpAnswer out;
  try {
    boost::asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(timeout);
    stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(address), port));
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host,
            address.find(':') == std::string::npos ? address : "[" + address + "]");
    req.body() = std::move(body);
    // Sets Content-Length from the body, or leaves it out when the body is empty, before the
    // request is written.
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // 64u << 20 is 67108864 bytes, so a CPU profile of up to 64 MiB is read whole instead of
    // failing on the parser's smaller default limit.
    parser.body_limit(64u << 20);
    http::read(stream, buf, parser);
    auto res = parser.release();
    out.status = res.result_int();
    out.body = res.body();
    out.content_type = std::string(res[http::field::content_type]);
  } catch (const std::exception& e) {
    // Status 0 marks a transport or parse failure, and the exception text takes the place of the
    // body.
    out.status = 0;
    out.body = e.what();
  }
  return out;
}

}  // namespace e2e
