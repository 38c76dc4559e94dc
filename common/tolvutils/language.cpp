#include "common/tolvutils/language.h"

#include <charconv>

#include <boost/json.hpp>

#include "ziv/core/http/http.h"
#include "ziv/core/logs/logs.h"

namespace common::tolvutils {

std::string LanguageOfAcceptLanguage(std::string_view h) {
  std::string first(h.substr(0, h.find(',')));
  for (char& c : first)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (first == "zh-cn") return "zh_CN";
  if (first == "es-la") return "es-la";
  if (first == "pt-br") return "pt-br";
  if (first == "en") return "en";
  if (first.rfind("zh", 0) == 0) return "zh_CN";
  return "en";
}

std::string GetLanguageByHead(const ziv::core::http::Request* r) {
  if (!r) {
    ziv::core::logs::Warn("invalid context");
    return "en";
  }
  return LanguageOfAcceptLanguage(r->Header.Value("Accept-Language"));
}

bool IsSessionLanguage(std::string_view v) { return v == "zh_CN" || v == "en"; }

std::string SessionLanguageOr(std::string_view v) { return IsSessionLanguage(v) ? std::string(v) : "zh_CN"; }

std::string GetLanguageByJsonText(std::string_view body) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return "zh_CN";
  const auto* lang = v.get_object().if_contains("language");
  if (!lang || !lang->is_string()) return "zh_CN";
  return SessionLanguageOr(std::string_view(lang->get_string().data(), lang->get_string().size()));
}

std::string SessionLanguageValue(std::string_view text) {
  if (text == "zh_CN" || text == "zh") return "zh_CN";
  return std::string(text);
}

common::rt::Error CheckLanguageField(std::string_view field) {
  std::string_view digits = field;
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return common::rt::Error("invalid language number \"" + std::string(field) + "\"");
  }
  if (v > 1) return common::rt::Error("invalid language");
  return {};
}

}  // namespace common::tolvutils
