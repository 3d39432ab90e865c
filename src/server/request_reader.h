// The parser of one request on a connection: Beast's HTTP/1.1 parser, which hands each part of
// the request straight to where the server takes it from, with no message of its own between:
// the method, the target (into room the connection keeps), the header fields into a header map
// (from nodes of the connection's earlier requests while it has some), and the body.
//
// Internal to src/server: the connection loop's files use it, no other module does.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"

namespace krv {

class requestReader final : public boost::beast::http::basic_parser<true> {
 public:
  using spareNodes = std::vector<HeaderMap::node_type>;
  // Filled nodes come from `spare` before any is made; the target goes into `target`. Both
  // must outlive the reader.
  requestReader(spareNodes& spare, std::string& target) : spare_(spare), target_(target) { target_.clear(); }

  std::string_view method() const { return method_; }
  std::string_view target() const { return target_; }
  // How many Host fields the header had.
  size_t hosts() const { return hosts_; }
  HeaderMap& fields() { return fields_; }
  std::string& body() { return body_; }

 private:
  using text = boost::beast::string_view;
  using error_code = boost::beast::error_code;
  void on_request_impl(boost::beast::http::verb, text method, text target, int, error_code&) override;
  void on_response_impl(int, text, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, text nameText, text value, error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  size_t on_body_impl(text body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, text, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, text body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  spareNodes& spare_;
  std::string& target_;
  std::string method_;
  HeaderMap fields_;
  std::string body_;
  size_t hosts_ = 0;
};

}  // namespace krv
