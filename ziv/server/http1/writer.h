#pragma once
// The answer to one request as a handler writes it (internal to the package).
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <span>
#include <thread>
#include <utility>

#include "common/rt/text.h"
#include "ziv/server/http1/connection.h"

namespace ziv::server::http1 {

inline constexpr size_t kWriteBufferLimit = 32 * 1024;
// Buffers larger than this are not kept for the next request.
inline constexpr size_t kKeepBuffer = 16 * 1024;

inline bool BodyAllowed(int status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

// The answer to one request.
class ConnWriter final : public http::ResponseWriter {
 public:
  ConnWriter(Connection& c, bool head, bool http10)
      : c_(c), head_(head), http10_(http10), header_(c.rs_->header), sent_(c.rs_->sent), buf_(c.rs_->body), exch_(std::make_shared<http::Exchange>()) {
    header_.Clear();
    sent_.Clear();
    buf_.clear();
  }
  http::Header& GetHeader() override { return header_; }
  http::ExchangePtr ExchangeHandle() const override { return exch_; }
  bool CanHijack() const override { return true; }
  http::Conn* Hijack() override {
    if (exch_->Finished() || c_.hijacked_) return nullptr;
    // Taken over by the handler itself (to close it, as the per-session connection limit does): what it
    // wrote goes out first, so that the client gets its answer, then the close. Another thread (a timer
    // that gives up on the request) takes it over as it stands.
    if (std::this_thread::get_id() == thread_) FlushBeforeTakeOver();
    c_.hijacked_ = true;
    return &c_;
  }
  void WriteHeader(int status) override {
    if (exch_->Finished()) return;
    if (status_ != 0 || finished_) return;
    WriteHeaderLocked(status);
  }
  void WriteHeaderLocked(int status) {
    if (status_ != 0 || finished_) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    // The header as it stands now is what goes out; later changes to it do not count. Its lines are
    // written out now behind the status line, unless a field the framing may change or remove is among
    // them: then a copy of the fields (both headers keep their buffers) waits for Send.
    std::string& out = c_.rs_->out;
    out.clear();
    AppendStatusLine(out);
    written_out_ = WriteFieldsNow(out);
    if (written_out_) return;
    sent_.Assign(header_);
    if (BodyAllowed(status_)) declared_ = http::AnswerLength(sent_);
  }
  size_t Write(std::string_view data) override {
    if (exch_->Finished() || c_.hijacked_) return 0;
    if (finished_ || failed_) return 0;
    if (status_ == 0) WriteHeaderLocked(200);
    if (head_ || !BodyAllowed(status_)) return data.size();
    size_t take = data.size();
    if (declared_ >= 0 && written_ + take > static_cast<size_t>(declared_)) {
      // Never more than the declared length: the bytes beyond it would be read as the start of the
      // next answer. The connection closes after this answer.
      take = static_cast<size_t>(declared_) - written_;
      closeAfter_ = true;
    }
    written_ += take;
    if (declared_ >= 0 && take >= kWriteBufferLimit) {
      // A large piece of an answer of known length goes out as it is, after what is buffered.
      Send(false);
      if (!failed_ && !ziv::server::conn::BlockingWrite(*c_.t_, data.substr(0, take), c_.writeDeadline_)) failed_ = true;
      return failed_ ? 0 : take;
    }
    buf_.append(data.substr(0, take));
    if (buf_.size() >= kWriteBufferLimit) Send(false);
    return failed_ ? 0 : take;
  }
  void Flush() override {
    if (exch_->Finished() || c_.hijacked_) return;
    if (finished_ || failed_) return;
    if (status_ == 0) WriteHeaderLocked(200);
    Send(false);
  }
  // The part of the file goes out after the handler has returned, as the client takes it, through a
  // descriptor of the connection's own: the connection sends it from the file in pieces (directly from
  // the file on a plain socket) and waits for room without a thread.
  int64_t WriteFile(int fd, int64_t offset, int64_t length) override {
    if (exch_->Finished() || c_.hijacked_) return 0;
    if (finished_ || failed_ || length <= 0 || offset < 0) return 0;
    if (status_ == 0) WriteHeaderLocked(200);
    if (head_ || !BodyAllowed(status_)) return length;
    int64_t take = length;
    if (declared_ >= 0 && static_cast<int64_t>(written_) + take > declared_) {
      // As for Write: never more than the declared length, and the connection closes afterwards.
      take = declared_ - static_cast<int64_t>(written_);
      closeAfter_ = true;
    }
    if (take <= 0) return 0;
    // A small part of an answer of unknown length is buffered as Write buffers it: the answer keeps the
    // framing it would have with Write.
    if (declared_ < 0 && buf_.size() + static_cast<uint64_t>(take) < kWriteBufferLimit)
      return ResponseWriter::WriteFile(fd, offset, take);
    // The descriptor comes out of the budget of those that clients hold; without one, the handler
    // writes the file itself.
    auto& descriptors = poll::Descriptors::Get();
    const int own = descriptors.Dup(fd);
    if (own < 0) return ResponseWriter::WriteFile(fd, offset, take);
    AnswerRest& rest = c_.rs_->rest;
    // One file at a time: one handed over before goes out first, waiting as a large write does.
    if (rest.active && !c_.SendRestBlocking()) failed_ = true;
    if (failed_) {
      descriptors.Close(own);
      return 0;
    }
    // The head and the buffered body go before the file, the end of its chunk after it.
    std::string& out = c_.rs_->out;
    Compose(out, false);
    if (chunked_) {
      char hex[24];
      out.append(hex, static_cast<size_t>(std::to_chars(hex, hex + sizeof hex, take, 16).ptr - hex));
      out += "\r\n";
      rest.tail = "\r\n";
    }
    written_ += static_cast<size_t>(take);
    rest.active = true;
    rest.fd = own;
    rest.off = offset;
    rest.left = take;
    return take;
  }
  // Kept by the connection until the answer is out or the connection ends.
  void AfterAnswer(std::function<void()> done) override { c_.rs_->afterAnswer.push_back(std::move(done)); }
  bool Finished() const override { return exch_->Finished(); }

  // Ends the answer; false when the connection must close afterwards. Later writes through any
  // holder of the exchange handle are refused (holders lock its mutex around each write, so the
  // writer itself never takes it).
  bool Finish() {
    exch_->Finish();
    if (finished_) return !closeAfter_ && !failed_;
    if (status_ == 0) WriteHeaderLocked(200);
    Send(true);
    finished_ = true;
    return !closeAfter_ && !failed_;
  }
  bool HeaderSent() const { return headSent_; }
  // Drops an answer not yet sent and puts the status in its place.
  void ResetToError(int status) {
    if (headSent_) return;
    header_.Clear();
    buf_.clear();
    written_ = 0;
    declared_ = -1;
    status_ = 0;
    WriteHeaderLocked(status);
  }
  void CloseAfter() { closeAfter_ = true; }

 private:
  // Sends what is buffered: earlier parts at once (a file handed over before them first), waiting for
  // room; the end of the answer as far as the socket takes it now, what is left of it (and a file
  // handed over before it) by the connection after the handler has returned, as the client takes it.
  void Send(bool final) {
    AnswerRest& rest = c_.rs_->rest;
    std::string& out = c_.rs_->out;
    if (failed_) return;  // the connection closes
    if (final && rest.active) {
      // After a file, the answer's last bytes follow it.
      Compose(rest.tail, true);
    } else if (final) {
      Compose(out, true);
      int64_t moved = 0;
      const auto r = c_.EndAnswer(true, [&] { return c_.PushText(out, rest.outPos, moved); });
      if (r == Connection::RestIo::kDone || r == Connection::RestIo::kFail) {
        failed_ = r == Connection::RestIo::kFail;
        rest.outPos = 0;
        if (out.capacity() > kKeepBuffer) std::string().swap(out);
      } else {
        rest.active = true;
      }
    } else {
      if (rest.active && !c_.SendRestBlocking()) {
        failed_ = true;
        return;
      }
      Compose(out, false);
      if (!out.empty() && !ziv::server::conn::BlockingWrite(*c_.t_, out, c_.writeDeadline_)) failed_ = true;
      // A large answer's buffers are not kept by an idle connection.
      if (out.capacity() > kKeepBuffer) std::string().swap(out);
    }
    if (buf_.capacity() > kKeepBuffer) std::string().swap(buf_);
  }

  // Sends the answer as written so far as the whole answer (the connection closes after it), waiting for
  // room until the write deadline, and never long. Nothing when the handler wrote nothing; an answer with
  // a file part handed over (which cannot go out in a moment) is cut as it stands.
  void FlushBeforeTakeOver() {
    if (status_ == 0 || finished_ || failed_ || c_.rs_->rest.active) return;
    finished_ = closeAfter_ = true;
    std::string& out = c_.rs_->out;
    Compose(out, true);
    if (!ziv::server::conn::BlockingWrite(*c_.t_, out, c_.CloseWriteDeadline())) failed_ = true;
  }

  // Appends the wire text of what is buffered to `to`: the head when not yet sent (to out, which holds
  // its status line, and its fields' lines when they were written out at WriteHeader; `to` is out
  // then), the buffered body in the answer's framing, and the last chunk when final.
  void Compose(std::string& to, bool final) {
    std::string& out = c_.rs_->out;
    if (!headSent_) {
      // The fields below are added after the others when the fields' lines were written out at
      // WriteHeader (which left none of them to replace or remove).
      std::pair<std::string_view, std::string_view> added[3];
      size_t nAdded = 0;
      char num[24];
      auto set = [&](std::string_view name, std::string_view value) {
        if (written_out_) added[nAdded++] = {name, value};
        else sent_.SetClean(name, value);
      };
      bool allowBody = BodyAllowed(status_);
      if (!allowBody) {
        if (!written_out_) {
          sent_.Del("Content-Length");
          sent_.Del("Transfer-Encoding");
        }
      } else if (declared_ >= 0) {
        // The handler's own length frames the answer.
      } else if (final) {
        if (!head_ || written_ > 0)
          set("Content-Length", std::string_view(num, static_cast<size_t>(std::to_chars(num, num + sizeof num, buf_.size()).ptr - num)));
        declared_ = static_cast<int64_t>(buf_.size());
      } else if (!http10_) {
        chunked_ = true;
        set("Transfer-Encoding", "chunked");
      } else {
        closeAfter_ = true;
      }
      if (!c_.keepAlive_ || closeAfter_) closeAfter_ = true;
      if (closeAfter_) set("Connection", "close");
      else if (http10_) set("Connection", "keep-alive");
      if (!(written_out_ ? hasDate_ : sent_.Has("Date"))) set("Date", HttpDateView());
      if (!written_out_) AppendFields(out, sent_, buf_.size());
      AppendFields(out, std::span(added, nAdded), buf_.size());
      out += "\r\n";
      headSent_ = true;
    } else if (&to == &out) {
      out.clear();
    }
    if (chunked_) {
      if (!buf_.empty()) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "%zx\r\n", buf_.size());
        to += hex;
        to += buf_;
        to += "\r\n";
      }
      if (final) to += "0\r\n\r\n";
    } else {
      to += buf_;
    }
    buf_.clear();
    if (final && !chunked_ && declared_ >= 0 && !head_ && static_cast<int64_t>(written_) != declared_) closeAfter_ = true;
  }

  // The status line, composed in place and appended in one piece.
  void AppendStatusLine(std::string& out) const {
    char line[64];
    char* p = line;
    auto put = [&p](std::string_view s) {
      std::memcpy(p, s.data(), s.size());
      p += s.size();
    };
    put(http10_ ? "HTTP/1.0 " : "HTTP/1.1 ");
    char* code = p;
    p = std::to_chars(p, line + 16, status_).ptr;  // the status has 3 digits
    const std::string_view num(code, static_cast<size_t>(p - code));
    *p++ = ' ';
    std::string_view reason = http::StatusText(status_);
    if (reason.empty()) {
      put("status code ");
      put(num);
    } else if (reason.size() > sizeof line - 32) {  // longer than any reason phrase known
      out.append(line, static_cast<size_t>(p - line));
      out += reason;
      out += "\r\n";
      return;
    } else {
      put(reason);
    }
    put("\r\n");
    out.append(line, static_cast<size_t>(p - line));
  }

  // Writes the fields' lines when none of them is one that Send may replace or remove (the framing
  // fields, and a Content-Length that is not a number); false, with nothing written, otherwise.
  bool WriteFieldsNow(std::string& out) {
    const bool allowBody = BodyAllowed(status_);
    bool hasLength = false;
    hasDate_ = false;
    using common::rt::EqualFold;
    // One look at each name's length tells which of the four it could be.
    for (const auto& [k, v] : header_.Fields()) {
      switch (k.size()) {
        case 14:  // Content-Length
          if (!EqualFold(k, "Content-Length")) break;
          if (!allowBody) return false;
          if (!hasLength) {
            hasLength = true;
            declared_ = http::LengthOfValue(v);
            if (declared_ < 0) return false;
          }
          break;
        case 17:  // Transfer-Encoding
        case 10:  // Connection
          if (EqualFold(k, "Transfer-Encoding") || EqualFold(k, "Connection")) return false;
          break;
        case 4:  // Date
          if (EqualFold(k, "Date")) hasDate_ = true;
          break;
        default:
          break;
      }
    }
    if (!allowBody) declared_ = -1;
    AppendFields(out, header_, 0);
    return true;
  }

  // Appends "name: value\r\n" for each field of the header, sized first and copied in one piece; room
  // is made for more bytes to follow. Values not marked clean have their line breaks blanked.
  static void AppendFields(std::string& out, const http::Header& h, size_t more) {
    AppendFields(out, h.Fields(), more, [&h](size_t i) { return !h.ValueClean(i); });
  }
  // The same for the fields the writer adds itself (framing and date: no line breaks).
  static void AppendFields(std::string& out, std::span<const std::pair<std::string_view, std::string_view>> fields,
                           size_t more) {
    AppendFields(out, fields, more, [](size_t) { return false; });
  }
  template <typename Fields, typename MayBreak>
  static void AppendFields(std::string& out, const Fields& fields, size_t more, MayBreak mayBreak) {
    size_t size = 0;
    for (const auto& [k, v] : fields) size += k.size() + 2 + v.size() + 2;
    out.reserve(out.size() + size + 2 + more);
    const size_t at = out.size();
    out.resize(at + size);
    char* p = out.data() + at;
    auto put = [&p](std::string_view s) {
      common::rt::MoveBytes(p, s.data(), s.size());
      p += s.size();
    };
    size_t i = 0;
    for (const auto& [k, v] : fields) {
      put(k);
      put(": ");
      char* value = p;
      put(v);
      // Header values never carry line breaks onto the wire.
      if (mayBreak(i++) && common::rt::HasLineBreak(v))
        for (char* c = value; c != p; ++c)
          if (*c == '\r' || *c == '\n') *c = ' ';
      put("\r\n");
    }
  }

  Connection& c_;
  bool head_, http10_;
  http::Header &header_, &sent_;  // the connection's, reused
  int status_ = 0;
  std::string& buf_;  // the connection's, reused
  size_t written_ = 0;
  int64_t declared_ = -1;
  // The fields' lines were written at WriteHeader (sent_ is not used); whether a Date field was among them.
  bool written_out_ = false, hasDate_ = false;
  bool headSent_ = false, chunked_ = false, finished_ = false, failed_ = false, closeAfter_ = false;
  http::ExchangePtr exch_;
  const std::thread::id thread_ = std::this_thread::get_id();  // the thread that serves the request
};

}  // namespace ziv::server::http1
