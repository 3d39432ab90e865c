#include "core/error.h"

#include <cerrno>
#include <cstring>

namespace krv {

namespace {
const std::string kEmpty;
}

Error::Error(const ErrorId& id) : node_(std::make_shared<Node>()) {
  node_->text = std::string(id.text);
  node_->code = std::string(id.code);
  node_->id = &id;
}

Error::Node& Error::mut() {
  if (!node_) node_ = std::make_shared<Node>();
  else if (node_.use_count() > 1) node_ = std::make_shared<Node>(*node_);
  return *node_;
}

Error Error::coded(std::string code, std::string text) {
  Error e(std::move(text));
  e.node_->code = std::move(code);
  return e;
}

Error Error::os(int err, std::string_view context) {
  std::string text(context);
  if (!text.empty()) text += ": ";
  text += std::strerror(err);
  Error e(std::move(text));
  e.node_->err = err;
  return e;
}

Error Error::lastOS(std::string_view context) { return os(errno, context); }

Error Error::lastOS(std::string_view verb, std::string_view object) {
  int err = errno;
  std::string context;
  context.reserve(verb.size() + 1 + object.size());
  context.append(verb).append(" ").append(object);
  return os(err, context);
}

Error Error::wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.message();
  return withCause(std::move(text), cause);
}

Error Error::withCause(std::string text, const Error& cause) {
  Error e(std::move(text));
  if (cause) e.node_->cause = std::make_shared<const Error>(cause);
  return e;
}

Error Error::withDetail(std::string text, std::shared_ptr<const ErrorDetail> detail, const Error* cause) {
  Error e(std::move(text));
  e.node_->detail = std::move(detail);
  if (cause && *cause) e.node_->cause = std::make_shared<const Error>(*cause);
  return e;
}

Error& Error::setCode(std::string code) {
  mut().code = std::move(code);
  return *this;
}

Error& Error::setId(const ErrorId& id) {
  mut().id = &id;
  return *this;
}

const std::string& Error::message() const { return node_ ? node_->text : kEmpty; }

const std::string& Error::code() const {
  for (const Node* n = node_.get(); n; n = n->cause ? n->cause->node_.get() : nullptr)
    if (!n->code.empty()) return n->code;
  return kEmpty;
}

int Error::sysErrno() const {
  for (const Node* n = node_.get(); n; n = n->cause ? n->cause->node_.get() : nullptr)
    if (n->err) return n->err;
  return 0;
}

bool Error::is(const ErrorId& id) const {
  for (const Node* n = node_.get(); n; n = n->cause ? n->cause->node_.get() : nullptr)
    if (n->id == &id) return true;
  return false;
}

}  // namespace krv
