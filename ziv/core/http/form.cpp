/*
 * Turns a request's body and query string into form fields and uploaded files. ParseForm handles
 * URL-encoded bodies, and ParseMultipartForm pulls parts one by one from a MultipartReader whose
 * source is capped in size. The reader keeps one buffer, with unread bytes between pos_ and end_,
 * and NextPart and ReadPart share that position, so a part can be read only until the next one is
 * asked for. File content stays in memory while a budget lasts and then moves to a temporary file.
 * Both parsers put body fields before query fields and consume the body, so each does its work
 * once per request.
 */
#include "ziv/core/http/form.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "common/rt/text.h"

namespace ziv::core::http {
namespace {

using common::rt::EqualFold;
using common::rt::TrimSpace;

constexpr size_t kReadChunk = 32 * 1024;
// Bounds a single header line as well as the sum of all header lines of one part.
constexpr size_t kMaxPartHeader = 16 * 1024;
constexpr size_t kMaxPreamble = 64 * 1024;
constexpr int kMaxParts = 1000;

// True when the media type of ct (parameters and blanks ignored) is want (lower case), in any case.
bool MediaTypeIs(std::string_view ct, std::string_view want) {
  return EqualFold(TrimSpace(ct.substr(0, ct.find(';'))), want);
}

// The value of parameter `name` in "type; a=b; name=\"v\"" (quoted strings unescaped), "" if absent.
std::string Param(std::string_view v, std::string_view name) {
  size_t i = v.find(';');
  while (i != std::string_view::npos && i < v.size()) {
    ++i;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    size_t eq = v.find('=', i);
    // Without a further '=' there is no parameter left to find.
    if (eq == std::string_view::npos) return "";
    std::string_view key = TrimSpace(v.substr(i, eq - i));
    size_t j = eq + 1;
    std::string val;
    if (j < v.size() && v[j] == '"') {
      ++j;
      while (j < v.size() && v[j] != '"') {
        // A backslash makes the next character literal, so "a\"b" yields a"b and the inner quote
        // does not end the value.
        if (v[j] == '\\' && j + 1 < v.size()) ++j;
        val += v[j++];
      }
      if (j < v.size()) ++j;  // closing quote
      // The search for the next ';' starts after the closing quote, so a ';' inside quotes does
      // not split the value.
      i = v.find(';', j);
    } else {
      size_t end = v.find(';', j);
      val = std::string(TrimSpace(v.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j)));
      i = end;
    }
    if (EqualFold(key, name)) return val;
  }
  return "";
}

// Exceeding max is reported through tooLarge, not as an error, and out may then hold up to one
// buffer more than max. A null body counts as empty.
common::rt::Error ReadAllLimited(Body* b, int64_t max, std::string& out, bool& tooLarge) {
  out.clear();
  tooLarge = false;
  if (!b) return {};
  std::string err;
  char buf[8192];
  for (;;) {
    long k = b->Read(buf, sizeof buf, err);
    if (k < 0) return common::rt::Error(err.empty() ? "read error" : err);
    if (k == 0) return {};
    out.append(buf, static_cast<size_t>(k));
    if (static_cast<int64_t>(out.size()) > max) {
      tooLarge = true;
      return {};
    }
  }
}

const char kTooLarge[] = "multipart: message too large";

// A body that fails once more than cap bytes have come (what is read up to the cap is delivered).
class CappedBody final : public Body {
 public:
  CappedBody(Body* inner, int64_t cap) : inner_(inner), left_(cap < 0 ? 0 : cap) {}
  long Read(char* buf, size_t n, std::string& err) override {
    if (!inner_) return 0;
    // One byte beyond the cap is asked for, so that a body of exactly the cap still ends cleanly.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_ + 1));
    long k = inner_->Read(buf, want, err);
    if (k <= 0) return k;
    // With 10 bytes left, 11 are asked for: getting 11 proves the body too long, while getting 10
    // leaves 0, and the next call asks for 1 byte to see whether the end has come.
    if (k > left_) {
      err = kTooLarge;
      return -1;
    }
    left_ -= k;
    return k;
  }
  void SetReadTimeout(std::chrono::nanoseconds d) override {
    if (inner_) inner_->SetReadTimeout(d);
  }

 private:
  Body* inner_;
  int64_t left_;
};

std::string TempDir() {
  const char* d = std::getenv("TMPDIR");
  return d && *d ? d : "/tmp";
}

}  // namespace

// An empty result means that the type is not multipart or has no usable boundary; 70 characters is
// the longest boundary that MIME allows.
std::string MultipartBoundary(std::string_view contentType) {
  if (!MediaTypeIs(contentType, "multipart/form-data")) return "";
  std::string b = Param(contentType, "boundary");
  if (b.empty() || b.size() > 70) return "";
  return b;
}

common::rt::Error ParseForm(Request& r) {
  if (r.FormParsed) return {};
  // Set before reading because the body stream can be consumed only once; later calls keep what
  // this one left.
  r.FormParsed = true;
  common::rt::Error err;
  r.PostForm.Clear();
  if (r.Method == "POST" || r.Method == "PUT" || r.Method == "PATCH") {
    if (MediaTypeIs(r.Header.Value("Content-Type"), "application/x-www-form-urlencoded")) {
      thread_local std::string body;
      bool tooLarge = false;
      err = ReadAllLimited(r.Body, kMaxFormBody, body, tooLarge);
      if (!err && tooLarge) err = common::rt::Error("http: POST too large");
      if (!err) err = ParseQueryInto(body, r.PostForm);
      // The buffer is reused by the thread's later requests, but one that grew beyond 256 KiB is
      // given back so that a single large form does not hold its memory.
      if (body.capacity() > (256 << 10)) std::string().swap(body);
    }
  }
  r.Form.Clear();
  for (size_t i = 0; i < r.PostForm.Size(); ++i) r.Form.Add(r.PostForm.NameAt(i), r.PostForm.ValueAt(i));
  common::rt::Error qerr = ParseQueryInto(r.RawQuery, r.Form);
  // The query is parsed even when the body failed; the body's error takes precedence.
  if (!err) err = qerr;
  return err;
}

common::rt::Error ParseMultipartForm(Request& r, int64_t maxMemory, int64_t maxBody) {
  if (r.MultipartForm) return {};
  std::string boundary = MultipartBoundary(r.Header.Value("Content-Type"));
  if (boundary.empty()) return common::rt::Error("request Content-Type isn't multipart/form-data");
  if (maxMemory < 0) maxMemory = 0;
  auto form = std::make_shared<MultipartForm>();  // removes its temporary files when dropped
  CappedBody capped(r.Body, maxBody);
  MultipartReader mr(r.Body ? &capped : nullptr, boundary);
  Part p;
  common::rt::Error err;
  // The budget is shared by all parts. With 100 bytes, a text field of 30 leaves 70 and a file of
  // 60 leaves 10; a file of 20 then goes to disk and the 10 remain. A text field that does not fit
  // fails the whole parse.
  int64_t budget = maxMemory;
  std::string rerr;
  std::vector<char> buf(kReadChunk);
  while (mr.NextPart(p, err)) {
    // The unread content of a skipped part is drained by the following NextPart.
    if (p.FormName.empty()) continue;
    if (p.FileName.empty()) {
      std::string value;
      for (;;) {
        long k = p.Read(buf.data(), buf.size(), rerr);
        if (k < 0) return common::rt::Error(rerr);
        if (k == 0) break;
        value.append(buf.data(), static_cast<size_t>(k));
        if (static_cast<int64_t>(value.size()) > budget) return common::rt::Error(kTooLarge);
      }
      budget -= static_cast<int64_t>(value.size());
      form->Value.Add(p.FormName, value);
      continue;
    }
    FileHeader fh;
    fh.Filename = p.FileName;
    fh.Header = p.Header;
    int fd = -1;
    for (;;) {
      long k = p.Read(buf.data(), buf.size(), rerr);
      if (k < 0) {
        // The file is not in form->File yet, so dropping the form would not remove it; each
        // failure from here on has to close and unlink by itself.
        if (fd >= 0) ::close(fd);
        if (!fh.TmpFile.empty()) ::unlink(fh.TmpFile.c_str());
        return common::rt::Error(rerr);
      }
      if (k == 0) break;
      fh.Size += k;
      if (fd < 0 && static_cast<int64_t>(fh.Content.size()) + k <= budget) {
        fh.Content.append(buf.data(), static_cast<size_t>(k));
        continue;
      }
      if (fd < 0) {
        // Over the memory budget: the rest of this file goes to a temporary file.
        std::string tmpl = TempDir() + "/multipart-XXXXXX";
        // mkstemp writes the chosen name into tmpl, which is why TmpFile is set only afterwards.
        fd = ::mkstemp(tmpl.data());
        if (fd < 0) return common::rt::Error("multipart: cannot create temporary file");
        fh.TmpFile = tmpl;
        if (::write(fd, fh.Content.data(), fh.Content.size()) != static_cast<ssize_t>(fh.Content.size())) {
          ::close(fd);
          ::unlink(fh.TmpFile.c_str());
          return common::rt::Error("multipart: cannot write temporary file");
        }
        // Frees the memory; from here a non-empty TmpFile tells ReadAll where the content is.
        std::string().swap(fh.Content);
      }
      // The chunk that broke the budget follows the bytes moved from memory, which keeps the
      // file's order.
      if (::write(fd, buf.data(), static_cast<size_t>(k)) != k) {
        ::close(fd);
        ::unlink(fh.TmpFile.c_str());
        return common::rt::Error("multipart: cannot write temporary file");
      }
    }
    if (fd >= 0) ::close(fd);
    else budget -= static_cast<int64_t>(fh.Content.size());
    form->File.emplace_back(p.FormName, std::move(fh));
  }
  if (err) return err;
  // Body fields first, then the query's.
  r.Form.Clear();
  r.PostForm.Clear();
  for (size_t i = 0; i < form->Value.Size(); ++i) {
    r.Form.Add(form->Value.NameAt(i), form->Value.ValueAt(i));
    r.PostForm.Add(form->Value.NameAt(i), form->Value.ValueAt(i));
  }
  // Keeps a later ParseForm from clearing these fields and reading the consumed body again.
  r.FormParsed = true;
  common::rt::Error qerr = ParseQueryInto(r.RawQuery, r.Form);
  r.MultipartForm = std::move(form);
  return qerr;
}

// On a read failure out may hold the part of the file read so far.
common::rt::Error FileHeader::ReadAll(std::string& out) const {
  if (TmpFile.empty()) {
    out = Content;
    return {};
  }
  out.clear();
  int fd = ::open(TmpFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::rt::Error("cannot open temporary file");
  char buf[8192];
  for (;;) {
    ssize_t k = ::read(fd, buf, sizeof buf);
    if (k < 0) {
      ::close(fd);
      return common::rt::Error("cannot read temporary file");
    }
    if (k == 0) break;
    out.append(buf, static_cast<size_t>(k));
  }
  ::close(fd);
  return {};
}

void MultipartForm::RemoveAll() {
  for (auto& [name, f] : File)
    if (!f.TmpFile.empty()) {
      ::unlink(f.TmpFile.c_str());
      // The cleared name keeps a second call from unlinking the same path again.
      f.TmpFile.clear();
    }
}

// Reads from wherever the reader stands, so it must not be used after the reader is gone or has
// moved to another part.
long Part::Read(char* buf, size_t n, std::string& err) {
  if (!mr_) return 0;
  return mr_->ReadPart(buf, n, err);
}

// The line break before a delimiter belongs to the delimiter, not to the content. The form without
// it serves the first delimiter, which may open the body.
MultipartReader::MultipartReader(Body* body, std::string boundary)
    : body_(body), dashBoundary_("--" + boundary), nlDashBoundary_("\r\n--" + boundary) {}

// False with an empty err means the end of the body, false with a text means failure, so err must
// be empty on entry. Unread bytes slide to the front, which makes positions taken before the call
// invalid.
bool MultipartReader::Fill(std::string& err) {
  if (eof_) return false;
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (!body_) {
    eof_ = true;
    return false;
  }
  const size_t room = GrowRoom(buf_, end_, kReadChunk, SIZE_MAX);
  long k = body_->Read(buf_.data() + end_, room, err);
  if (k < 0) {
    if (err.empty()) err = "read error";
    return false;
  }
  end_ += static_cast<size_t>(k);
  if (k == 0) {
    eof_ = true;
    return false;
  }
  return true;
}

// Returns the number of content bytes, 0 once the part's delimiter is reached, or -1 with err set.
// One call may deliver less than n while more content follows.
long MultipartReader::ReadPart(char* buf, size_t n, std::string& err) {
  if (!inPart_ || partDone_) return 0;
  const size_t dl = nlDashBoundary_.size();
  for (;;) {
    size_t from = pos_;
    for (;;) {
      size_t idx = Data().find(nlDashBoundary_, from);
      if (idx == std::string::npos) break;
      // A delimiter is followed by "--", CRLF or blanks; otherwise it is content.
      if (idx + dl + 2 > end_ && !eof_) {
        // Not enough bytes to decide: deliver what precedes it, then read more.
        if (idx > pos_) {
          size_t k = std::min(n, idx - pos_);
          std::memcpy(buf, buf_.data() + pos_, k);
          pos_ += k;
          return static_cast<long>(k);
        }
        goto more;
      }
      {
        std::string_view after = Data().substr(idx + dl, 2);
        bool delim = after == "--" || after == "\r\n" || (!after.empty() && (after[0] == ' ' || after[0] == '\t')) ||
                     (after.empty() && eof_);
        if (delim) {
          if (idx == pos_) {
            // Only the delimiter itself is consumed; NextPart reads the rest of its line to tell
            // another part from the end.
            pos_ = idx + dl;
            partDone_ = true;
            return 0;
          }
          size_t k = std::min(n, idx - pos_);
          std::memcpy(buf, buf_.data() + pos_, k);
          pos_ += k;
          return static_cast<long>(k);
        }
      }
      // With boundary "ab", content holding "\r\n--abc" is no delimiter. The search moves on by
      // one byte while pos_ stays, so these bytes are still delivered.
      from = idx + 1;
    }
    {
      // No delimiter: everything but a possible delimiter prefix at the end is content.
      size_t avail = end_ - pos_;
      // For boundary "ab" the delimiter has 6 bytes: of 20 available, 15 are delivered and 5 held
      // back, as they could be the start of a delimiter cut off by the buffer's end.
      size_t safe = avail > dl - 1 ? avail - (dl - 1) : 0;
      if (eof_) safe = avail;
      if (safe > 0) {
        size_t k = std::min(n, safe);
        std::memcpy(buf, buf_.data() + pos_, k);
        pos_ += k;
        if (eof_ && pos_ == end_) {
          // The body ended inside a part.
        }
        return static_cast<long>(k);
      }
      // All content is out but no delimiter came, so a truncated body is an error and not a
      // finished part.
      if (eof_) {
        err = "multipart: NextPart: unexpected EOF";
        return -1;
      }
    }
  more:
    // The end of the body is no error here: the loop looks at the remaining bytes once more, now
    // with eof_ set, which settles a doubtful delimiter and releases the bytes held back.
    if (!Fill(err)) {
      if (!err.empty()) return -1;
    }
  }
}

// False with an empty err is the regular end of the parts; with an error the body is malformed or
// unreadable. Either way done_ makes it final. The caller's p is refilled in place.
bool MultipartReader::NextPart(Part& p, common::rt::Error& err) {
  err = common::rt::Error();
  if (done_) return false;
  std::string rerr;
  if (inPart_ && !partDone_) {
    char sink[4096];
    for (;;) {
      long k = ReadPart(sink, sizeof sink, rerr);
      if (k < 0) {
        err = common::rt::Error(rerr);
        done_ = true;
        return false;
      }
      if (k == 0) break;
    }
  }
  // Reads one line (without its line end) into line; false at the end of the body or an error.
  auto readLine = [&](std::string& line, size_t max) -> int {
    // Gives 1 for a line, 0 at the end of the body, -1 for a read error and -2 when more than max
    // bytes hold no line end. A bare LF is accepted as well as CRLF.
    for (;;) {
      size_t nl = Data().find('\n', pos_);
      if (nl != std::string::npos) {
        line.assign(buf_.data() + pos_, nl - pos_);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        pos_ = nl + 1;
        return 1;
      }
      if (end_ - pos_ > max) return -2;
      if (!Fill(rerr)) return rerr.empty() ? 0 : -1;
    }
  };
  std::string line;
  if (first_) {
    first_ = false;
    size_t skipped = 0;
    for (;;) {
      int got = readLine(line, kMaxPreamble);
      if (got <= 0) {
        err = common::rt::Error(got == -1 ? rerr : got == -2 ? "multipart: preamble too large" : "multipart: NextPart: EOF");
        done_ = true;
        return false;
      }
      std::string_view t = TrimSpace(line);
      if (t == dashBoundary_) break;
      // A closing delimiter at the start means a form without parts, which is not an error.
      if (t == dashBoundary_ + "--") {
        done_ = true;
        return false;
      }
      skipped += line.size() + 1;
      if (skipped > kMaxPreamble) {
        err = common::rt::Error("multipart: preamble too large");
        done_ = true;
        return false;
      }
    }
  } else {
    // Just after a delimiter: "--" ends the body, otherwise the rest of the line is blank.
    int got = readLine(line, kMaxPartHeader);
    if (got <= 0) {
      err = common::rt::Error(got == -1 ? rerr : "multipart: NextPart: EOF");
      done_ = true;
      return false;
    }
    // Whatever follows the closing delimiter is left unread.
    if (line.rfind("--", 0) == 0) {
      done_ = true;
      return false;
    }
    if (!TrimSpace(line).empty()) {
      err = common::rt::Error("multipart: NextPart: bad delimiter line");
      done_ = true;
      return false;
    }
  }
  // Parts without a form name count too, so skipping them does not get past the limit.
  if (++partsRead_ > kMaxParts) {
    err = common::rt::Error("multipart: too many parts");
    done_ = true;
    return false;
  }
  p.Header.Clear();
  p.FormName.clear();
  p.FileName.clear();
  size_t headerBytes = 0;
  for (;;) {
    int got = readLine(line, kMaxPartHeader);
    if (got <= 0) {
      err = common::rt::Error(got == -1 ? rerr : got == -2 ? "multipart: header too large" : "multipart: NextPart: EOF");
      done_ = true;
      return false;
    }
    if (line.empty()) break;
    headerBytes += line.size();
    if (headerBytes > kMaxPartHeader) {
      err = common::rt::Error("multipart: header too large");
      done_ = true;
      return false;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      err = common::rt::Error("multipart: malformed part header");
      done_ = true;
      return false;
    }
    p.Header.Add(TrimSpace(std::string_view(line).substr(0, colon)), TrimSpace(std::string_view(line).substr(colon + 1)));
  }
  std::string_view cd = p.Header.Value("Content-Disposition");
  // For another disposition both names stay empty, and ParseMultipartForm passes over the part.
  if (MediaTypeIs(cd, "form-data")) {
    p.FormName = Param(cd, "name");
    p.FileName = Param(cd, "filename");
    // Only the base name of a file name is kept.
    auto slash = p.FileName.find_last_of("/\\");
    // "up/a.txt" becomes "a.txt", while "up/" becomes empty and the part is then taken as a text
    // field.
    if (slash != std::string::npos) p.FileName.erase(0, slash + 1);
  }
  p.mr_ = this;
  inPart_ = true;
  partDone_ = false;
  return true;
}

}  // namespace ziv::core::http
