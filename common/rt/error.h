#pragma once
// Error values: a fixed English text, or none. Two errors are the same error when they share
// their origin (identity), as the fixed error values of a package are compared.
//
// A package may attach a record of its own to an error (its code and message, say) and find it again:
//   Error e = Error::With("{\"errorCode\":\"7003\",...}", Errno{"7003", "..."});
//   if (const Errno* n = e.As<Errno>()) ... n->ErrorCode ...
#include <memory>
#include <string>
#include <string_view>

namespace common::rt {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : p_(std::make_shared<const Rep>(std::move(text))) {}
  // An error whose text is `text` and that carries `detail`.
  template <class D>
  static Error With(std::string text, D detail) {
    Error e;
    e.p_ = std::make_shared<const Detail<D>>(std::move(text), std::move(detail));
    return e;
  }
  explicit operator bool() const { return p_ != nullptr; }
  const std::string& Text() const {
    static const std::string empty;
    return p_ ? p_->text : empty;
  }
  // Identity: true only for copies of one created error.
  bool Is(const Error& o) const { return p_ == o.p_; }
  // The detail record of type D the error carries, or nullptr.
  template <class D>
  const D* As() const {
    auto* d = dynamic_cast<const Detail<D>*>(p_.get());
    return d ? &d->detail : nullptr;
  }

 private:
  struct Rep {
    explicit Rep(std::string t) : text(std::move(t)) {}
    virtual ~Rep() = default;
    std::string text;
  };
  template <class D>
  struct Detail final : Rep {
    Detail(std::string t, D d) : Rep(std::move(t)), detail(std::move(d)) {}
    D detail;
  };
  std::shared_ptr<const Rep> p_;
};

inline Error Errorf(std::string text) { return Error(std::move(text)); }

}  // namespace common::rt
