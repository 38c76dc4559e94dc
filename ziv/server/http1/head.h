#pragma once
// Request heads: the parser the connections use and the request it fills.
#include <boost/beast/http.hpp>

#include <string_view>

#include "ziv/core/http/http.h"

namespace ziv::server::http1 {

using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

inline constexpr size_t kMaxHeaderBytes = 1 << 20;

void InitParser(Parser& p);
// Feeds head bytes to the parser: 0 done, 1 need more, else the status to answer.
int FeedHead(Parser& p, std::string_view data, size_t& consumed);
// Fills a request from a parsed head; 0 or the error status.
int FillRequest(const Parser& p, ziv::core::http::Request& r);

}  // namespace ziv::server::http1
