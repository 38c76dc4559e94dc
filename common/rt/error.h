#pragma once
// Error values: a fixed English text, or none. Two errors are the same error when they share
// their origin (identity), as the fixed error values of a package are compared.
#include <memory>
#include <string>
#include <string_view>

namespace common::rt {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : p_(std::make_shared<const std::string>(std::move(text))) {}
  explicit operator bool() const { return p_ != nullptr; }
  const std::string& Text() const {
    static const std::string empty;
    return p_ ? *p_ : empty;
  }
  // Identity: true only for copies of one created error.
  bool Is(const Error& o) const { return p_ == o.p_; }

 private:
  std::shared_ptr<const std::string> p_;
};

inline Error Errorf(std::string text) { return Error(std::move(text)); }

}  // namespace common::rt
