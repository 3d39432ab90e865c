#include "server/request_reader.h"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

namespace krv {

namespace http = boost::beast::http;

void requestReader::on_request_impl(http::verb, text method, text target, int, error_code&) {
  method_.assign(method.data(), method.size());
  target_.assign(target.data(), target.size());
}

void requestReader::on_field_impl(http::field name, text nameText, text value, error_code&) {
  if (name == http::field::host) ++hosts_;
  if (spare_.empty()) {
    fields_.emplace(std::string(nameText.data(), nameText.size()), std::string(value.data(), value.size()));
    return;
  }
  auto node = std::move(spare_.back());
  spare_.pop_back();
  node.key().assign(nameText.data(), nameText.size());
  node.mapped().assign(value.data(), value.size());
  fields_.insert(std::move(node));
}

void requestReader::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) {
  // The parser has held the length to the body limit already.
  if (!length) return;
  if (*length > body_.max_size()) {
    ec = http::error::buffer_overflow;
    return;
  }
  body_.reserve(size_t(*length));
}

size_t requestReader::on_body_impl(text body, error_code& ec) {
  if (body.size() > body_.max_size() - body_.size()) {
    ec = http::error::buffer_overflow;
    return 0;
  }
  body_.append(body.data(), body.size());
  return body.size();
}

size_t requestReader::on_chunk_body_impl(std::uint64_t, text body, error_code& ec) { return on_body_impl(body, ec); }

}  // namespace krv
