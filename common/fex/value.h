#pragma once
// What a channel's receiver carries and an exchange answers: nothing (the end of a streamed answer),
// a text, a byte string (a control piece as it came), an error, or a command-line answer.
#include <memory>
#include <string>
#include <string_view>

#include "common/fex/tlv.h"
#include "common/rt/error.h"

namespace common::fex {

class Value {
 public:
  enum class Kind { kEmpty, kText, kBytes, kError, kCli };

  Value() = default;
  static Value Text(std::string s) { return Value(Kind::kText, std::move(s)); }
  static Value Bytes(std::string s) { return Value(Kind::kBytes, std::move(s)); }
  static Value Err(Error e) {
    Value v(Kind::kError, {});
    v.err_ = std::move(e);
    return v;
  }
  static Value Cli(WebCliResponse r) {
    Value v(Kind::kCli, {});
    v.cli_ = std::make_shared<WebCliResponse>(std::move(r));
    return v;
  }

  Kind kind() const { return kind_; }
  bool IsEmpty() const { return kind_ == Kind::kEmpty; }
  bool IsText() const { return kind_ == Kind::kText; }
  bool IsText(std::string_view s) const { return kind_ == Kind::kText && s_ == s; }
  bool IsBytes() const { return kind_ == Kind::kBytes; }
  bool IsError() const { return kind_ == Kind::kError; }
  bool IsCli() const { return kind_ == Kind::kCli; }
  // The text or the bytes ("" for the other kinds).
  const std::string& Str() const { return s_; }
  // Moves the text or the bytes out (the value keeps its kind, with an empty text).
  std::string TakeStr() { return std::move(s_); }
  const Error& Err() const { return err_; }
  // The command-line answer (an empty one for the other kinds).
  const WebCliResponse& Cli() const {
    static const WebCliResponse none;
    return cli_ ? *cli_ : none;
  }
  // The command-line answer taken out of the value (moved when no copy of the value shares it).
  WebCliResponse TakeCli() {
    if (!cli_) return {};
    WebCliResponse r;
    if (cli_.use_count() == 1) r = std::move(*cli_);
    else r = *cli_;
    cli_.reset();
    return r;
  }
  // For logs: the text, the bytes as numbers, the error's text, the answer's text and records, "<nil>".
  std::string Describe() const {
    switch (kind_) {
      case Kind::kText: return s_;
      case Kind::kBytes: return BytesText(s_);
      case Kind::kError: return err_.Text();
      case Kind::kCli: return "{" + Cli().Display + " " + RecordsText(Cli().CmdResult) + "}";
      default: return "<nil>";
    }
  }

 private:
  Value(Kind k, std::string s) : kind_(k), s_(std::move(s)) {}
  Kind kind_ = Kind::kEmpty;
  std::string s_;
  Error err_;
  std::shared_ptr<WebCliResponse> cli_;
};

}  // namespace common::fex
