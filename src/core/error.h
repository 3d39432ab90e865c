// Error values of the whole host. Every fallible function returns Result<T> (std::expected);
// nothing throws across our own interfaces.
//
// An Error carries the text shown to people (Russian, as the rest of the host's texts), an
// optional machine code (CAMERA_NOT_FOUND, invalid_input, ...), an optional fixed identity
// (`ErrorId`, for comparison with a named error value such as errUndecryptable), an optional
// errno, an optional typed detail, and the error it wraps. `is` and `as` look through the whole
// chain of wrapped causes, so a caller can ask "is this, somewhere, errUndecryptable?".
//
// Error is a value type, cheap to copy (the chain is shared and immutable) and safe to use from
// several threads once built.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace krv {

// A fixed error value. Define one per named error, at namespace scope:
//   inline const ErrorId errSecretFile{"файл данных не читается на этом компьютере"};
// Identity is the object's address; the text is what the error says.
struct ErrorId {
  std::string_view text;
  std::string_view code = {};
};

// Base of typed error details (errors.As in other languages). A detail is found by `as<T>()`.
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : node_(std::make_shared<Node>()) { node_->text = std::move(text); }

  // The fixed value itself.
  Error(const ErrorId& id);  // NOLINT: implicit on purpose, `return std::unexpected(errX)` reads well
  // A plain text error.
  static Error text(std::string text) { return Error(std::move(text)); }
  // A text error with a machine code.
  static Error coded(std::string code, std::string text);
  // An OS failure: "<context>: <strerror(err)>", keeping errno for `isErrno`.
  static Error os(int err, std::string_view context = {});
  // errno as it is now, see `os`.
  static Error lastOS(std::string_view context = {});
  // errno as it is now, said as "<verb> <object>: <strerror>". errno is read before any text is
  // built: building the context at the call site ("open " + path) may allocate, and an
  // allocation may set errno (ENOMEM under a memory limit) before `lastOS` reads it.
  static Error lastOS(std::string_view verb, std::string_view object);
  // "<prefix>: <cause text>", wrapping the cause (it stays inspectable).
  static Error wrap(std::string_view prefix, const Error& cause);
  // A new text over a kept cause ("%w" without repeating the cause's text).
  static Error withCause(std::string text, const Error& cause);
  // Attaches a typed detail; the text stays.
  static Error withDetail(std::string text, std::shared_ptr<const ErrorDetail> detail, const Error* cause = nullptr);

  // Returns a copy with this code / id / errno set on the outermost node.
  Error& setCode(std::string code);
  Error& setId(const ErrorId& id);

  explicit operator bool() const { return node_ != nullptr; }
  const std::string& message() const;
  const std::string& code() const;  // the first non-empty code along the chain
  int sysErrno() const;             // the first errno along the chain, 0 if none
  const Error* cause() const { return node_ && node_->cause ? &*node_->cause : nullptr; }

  bool is(const ErrorId& id) const;
  bool isErrno(int err) const { return sysErrno() == err; }
  template <class T>
  const T* as() const {
    for (const Node* n = node_.get(); n; n = n->cause ? n->cause->node_.get() : nullptr)
      if (auto p = dynamic_cast<const T*>(n->detail.get())) return p;
    return nullptr;
  }

 private:
  struct Node {
    std::string text;
    std::string code;
    const ErrorId* id = nullptr;
    int err = 0;
    std::shared_ptr<const ErrorDetail> detail;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<Node> node_;
  Node& mut();
};

// What a fallible call returns: std::expected with our Error, marked [[nodiscard]] so that a
// status nobody looked at is a compiler warning (std::expected itself is not, in libstdc++ 12).
// It is std::expected in every other way: made from a value or from `fail(...)`, read with
// `value()`, `error()`, `*`, `->`, compared with a value. A call whose failure truly does not
// matter says so where it is made: `ignoreError(call(), "why")`.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;

  // A result equals a value when it holds one equal to it. Declared here, not left to
  // std::expected's own, which would turn `value == result` into a comparison of the value with
  // the whole result.
  template <class U>
    requires(!std::is_void_v<T> && !std::is_base_of_v<std::expected<T, Error>, U>)
  friend constexpr bool operator==(const Result& r, const U& v) {
    return r.has_value() && *r == v;
  }
};
using Status = Result<void>;

// Drops a failure that truly does not matter where it is dropped, with the reason it does not:
// `ignoreError(call(), "why")`. It costs nothing; the reason is for the reader. A failure that
// loses something the user relies on is logged or returned instead.
template <class T>
constexpr void ignoreError(const std::expected<T, Error>&, std::string_view /*why*/) noexcept {}
constexpr void ignoreError(const std::optional<Error>&, std::string_view /*why*/) noexcept {}

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(const ErrorId& id) { return std::unexpected<Error>(Error(id)); }
template <class... A>
std::unexpected<Error> failf(fmt::format_string<A...> f, A&&... a) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<A>(a)...)));
}

}  // namespace krv

template <>
struct fmt::formatter<krv::Error> : fmt::formatter<std::string_view> {
  auto format(const krv::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
