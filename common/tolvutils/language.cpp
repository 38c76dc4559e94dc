/*
 * Turns language hints from several sources into the codes used by the program. The header path
 * runs from GetLanguageByHead to LanguageOfAcceptLanguage and falls back to "en". The JSON path
 * runs through SessionLanguageOr and IsSessionLanguage and falls back to "zh_CN".
 * CheckLanguageField reports problems only and does not hand back the number.
 */
#include "common/tolvutils/language.h"

#include <boost/json.hpp>

#include "common/rt/text.h"
#include "ziv/core/http/http.h"
#include "ziv/core/logs/logs.h"

namespace common::tolvutils {

std::string LanguageOfAcceptLanguage(std::string_view h) {
  // Without a comma, find gives npos and substr keeps the whole text. "zh-TW,en" becomes "zh-tw",
  // misses the exact matches and reaches the prefix test, which gives "zh_CN".
  const std::string first = common::rt::ToLower(h.substr(0, h.find(',')));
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
  // With ec passed in, malformed JSON is reported there instead of thrown.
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
  int64_t v = 0;
  if (!common::rt::ParseInt(field, v)) {
    return common::rt::Error("invalid language number \"" + std::string(field) + "\"");
  }
  if (v > 1) return common::rt::Error("invalid language");
  return {};
}

}  // namespace common::tolvutils
