#pragma once
// Forms of a request: URL-encoded bodies and queries, and multipart bodies read as a stream.
// Multipart parts are never held whole in memory beyond the given limit: file contents over it go
// to temporary files that the form removes when it is destroyed.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/rt/error.h"
#include "ziv/core/http/http.h"

namespace ziv::core::http {

// Upper bound of a URL-encoded body that ParseForm reads into memory (its own cap, independent of
// the caller's body limit).
inline constexpr int64_t kMaxFormBody = 10 << 20;

// Parses r.Form (body fields first, then the query's) and r.PostForm. A body is read only for a POST,
// PUT or PATCH with "Content-Type" "application/x-www-form-urlencoded" (parameters ignored). Does
// nothing when the form was parsed already. Errors come from the body or from bad escapes.
common::rt::Error ParseForm(Request& r);

// As ParseForm for a "multipart/form-data" body: field values go into r.Form/r.PostForm and
// r.MultipartForm, files into r.MultipartForm; at most maxMemory bytes of parts are kept in memory
// (files beyond that in temporary files, fields beyond it are an error "multipart: message too large").
// A body longer than maxBody bytes is the same error; on any error no temporary file is left.
common::rt::Error ParseMultipartForm(Request& r, int64_t maxMemory, int64_t maxBody);

// The boundary parameter of a "multipart/form-data" content type; "" when it is not one.
std::string MultipartBoundary(std::string_view contentType);

struct FileHeader {
  std::string Filename;
  ::ziv::core::http::Header Header;
  int64_t Size = 0;
  std::string Content;  // the bytes when held in memory
  std::string TmpFile;  // the temporary file when not ("" otherwise)
  // The whole content (reads the temporary file when needed).
  common::rt::Error ReadAll(std::string& out) const;
};

struct MultipartForm {
  Values Value;
  std::vector<std::pair<std::string, FileHeader>> File;  // form name -> file
  MultipartForm() = default;
  MultipartForm(const MultipartForm&) = delete;
  MultipartForm& operator=(const MultipartForm&) = delete;
  ~MultipartForm() { RemoveAll(); }
  // Removes the temporary files.
  void RemoveAll();
};

// One part of a multipart body, read as a stream.
class Part {
 public:
  ::ziv::core::http::Header Header;
  // The "name" and "filename" parameters of its "Content-Disposition" ("" when absent).
  std::string FormName, FileName;
  // Reads up to n bytes of the part's content: > 0 read, 0 at its end, < 0 on an error (err).
  long Read(char* buf, size_t n, std::string& err);

 private:
  friend class MultipartReader;
  class MultipartReader* mr_ = nullptr;
};

// Reads a multipart body part by part from a Body, with a bounded buffer (the body is never held whole).
class MultipartReader {
 public:
  MultipartReader(Body* body, std::string boundary);
  // Moves to the next part (skipping what is left of the current one). Returns false at the end of
  // the body or on an error (then err is set).
  bool NextPart(Part& p, common::rt::Error& err);

 private:
  friend class Part;
  long ReadPart(char* buf, size_t n, std::string& err);
  bool Fill(std::string& err);  // reads more of the body into buf_; false at its end or an error
  Body* body_;
  std::string dashBoundary_;  // "--" + boundary
  std::string nlDashBoundary_;  // "\r\n--" + boundary
  // What has come of the body: buf_ up to end_ (beyond it, room for the next read), used up to pos_.
  std::string_view Data() const { return {buf_.data(), end_}; }
  std::string buf_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  bool inPart_ = false, partDone_ = false, done_ = false, first_ = true;
  int partsRead_ = 0;
};

}  // namespace ziv::core::http
