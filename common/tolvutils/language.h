#pragma once
// The language of a request and of a session. The values accepted from requests and kept in the
// session are "zh_CN" and "en"; the browser's "Accept-Language" maps to "zh_CN", "es-la", "pt-br"
// or "en" for the pre-login data of the web pages.
#include <string>
#include <string_view>

#include "common/rt/error.h"

namespace ziv::core::http {
struct Request;
}

namespace common::tolvutils {

// From the request's "Accept-Language" (absent request: warning "invalid context" and "en").
std::string GetLanguageByHead(const ziv::core::http::Request* r);
// The language named by the first item of an "Accept-Language" value.
std::string LanguageOfAcceptLanguage(std::string_view header);
// The value when it is a session language ("zh_CN" or "en"), otherwise "zh_CN" (the form rule).
std::string SessionLanguageOr(std::string_view value);
bool IsSessionLanguage(std::string_view value);
// The member "language" of a JSON object body when it is a session language, otherwise "zh_CN".
std::string GetLanguageByJsonText(std::string_view body);
// The value stored under "lang": "zh_CN" for "zh_CN" and "zh", the text itself otherwise.
std::string SessionLanguageValue(std::string_view text);
// The form field "language" as a number: the conversion error, "invalid language" above 1.
common::rt::Error CheckLanguageField(std::string_view field);

}  // namespace common::tolvutils
