/*
 * Carries one request from its arrival to its answer and is then prepared for the next one. Init
 * binds the request view and the response to the HTTP layer's objects, and Release lets go of
 * them. PostParse depends on the session being set beforehand, because the session's state decides
 * whether the body is read under the slow-read guard. A body that has been read is put back as an
 * in-memory body, so that form parsing and handlers can read it again. Render leaves the status
 * with the response for the body writer to send; Exception turns a status, or a raised value
 * through RecoverPanic, into an answer.
 */
#include "ziv/core/context/transaction.h"

#include <zlib.h>

#include <cstring>
#include <limits>

#include "common/rt/duration.h"
#include "common/rt/text.h"
#include "ziv/core/errno/errno.h"
#include "ziv/core/http/form.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/sessions/manager.h"
#include "ziv/core/sessions/session.h"
#include "ziv/core/utils/utils.h"

namespace ziv::core::context {
namespace {

// Buffers larger than this are released when a transaction is prepared for its next request.
constexpr size_t kKeepBuffer = 64 * 1024;
constexpr size_t kReadChunk = 16 * 1024;

// clear keeps the memory for the next request; only the swap with a temporary gives it back.
void Shrink(std::string& s) {
  if (s.capacity() > kKeepBuffer) std::string().swap(s);
  else s.clear();
}

const Error& ErrEmptyBody() {
  static const Error e("empty Body ");
  return e;
}
const Error& ErrGzip() {
  static const Error e("Get gzip error ");
  return e;
}
const Error& ErrReadBody() {
  static const Error e("read Body error ");
  return e;
}

// Reads a whole (limited) body into out; false on a read error (err holds its text).
bool ReadAll(http::Body& b, std::string& out, std::string& err) {
  // Read gives a positive count, 0 at the end and a negative number on error. The size limit is
  // kept by the body passed in, and what was read before an error stays in out.
  char buf[4096];
  for (;;) {
    long k = b.Read(buf, sizeof buf, err);
    if (k == 0) return true;
    if (k < 0) return false;
    out.append(buf, static_cast<size_t>(k));
  }
}

// Inflates a gzip stream read from b into out, producing at most maxOut bytes (the rest is cut).
// Returns 0 on success, 1 when the gzip header cannot be read, 2 on a read or data error.
int Gunzip(http::Body& b, int64_t maxOut, std::string& out, std::string& err) {
  char in[kReadChunk];
  size_t have = 0;
  // The gzip header starts with 1f 8b 08 and is at least 10 bytes long.
  while (have < 10) {
    // One read may bring fewer than 10 bytes, so they are gathered. They stay in the buffer,
    // because inflate parses the header itself.
    long k = b.Read(in + have, sizeof in - have, err);
    if (k <= 0) return 1;
    have += static_cast<size_t>(k);
  }
  // Checked by hand so that a body that is not gzip gives 1, apart from damaged data, which gives
  // 2. The 8 names the deflate method.
  if (static_cast<unsigned char>(in[0]) != 0x1f || static_cast<unsigned char>(in[1]) != 0x8b || in[2] != 8) return 1;
  z_stream zs{};
  // The added 16 makes zlib accept the gzip format only.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return 2;
  struct End {
    z_stream& z;
    ~End() { inflateEnd(&z); }
  } end{zs};
  zs.next_in = reinterpret_cast<Bytef*>(in);
  zs.avail_in = static_cast<uInt>(have);
  // A negative limit counts as 0: nothing is inflated and the result is a success.
  const size_t limit = maxOut < 0 ? 0 : static_cast<size_t>(maxOut);
  // out beyond `produced` is room for the next inflates; it is cut to what they produced on return.
  size_t produced = out.size();
  // Holds a reference to produced, so every return cuts out to the count reached by then.
  struct Cut {
    std::string& s;
    const size_t& n;
    ~Cut() { s.resize(n); }
  } cut{out, produced};
  bool eof = false;
  for (;;) {
    if (zs.avail_in == 0 && !eof) {
      long k = b.Read(in, sizeof in, err);
      if (k < 0) return 2;
      if (k == 0) eof = true;
      zs.next_in = reinterpret_cast<Bytef*>(in);
      zs.avail_in = static_cast<uInt>(k > 0 ? k : 0);
    }
    // Reaching the limit is a success: with a limit of 100, a body that inflates to 250 bytes
    // yields its first 100.
    if (produced >= limit) return 0;  // inflated only up to the body limit
    // avail_out is an unsigned int, so the room offered at one time is held to 1 GiB.
    const size_t room = std::min<size_t>(http::GrowRoom(out, produced, kReadChunk, limit), 1u << 30);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(room);
    int rc = inflate(&zs, Z_NO_FLUSH);
    // What was offered less what is left was written: 16384 offered and 384 left means 16000 more
    // bytes.
    produced += room - zs.avail_out;
    if (rc == Z_STREAM_END) {
      // Another gzip member may follow.
      if (zs.avail_in == 0 && !eof) {
        long k = b.Read(in, sizeof in, err);
        if (k < 0) return 2;
        // The input ended exactly after a complete member, which is the regular end.
        if (k == 0) return 0;
        zs.next_in = reinterpret_cast<Bytef*>(in);
        zs.avail_in = static_cast<uInt>(k);
      }
      if (zs.avail_in == 0) return 0;
      // Keeps the allocated state and the gzip mode, so the next member's output follows directly
      // in out.
      if (inflateReset(&zs) != Z_OK) return 2;
      continue;
    }
    // Z_BUF_ERROR only says that no progress was possible. It means a truncated body when there is
    // no input left to bring; otherwise the loop goes round and reads more.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && eof) {
      err = "unexpected EOF";
      return 2;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      err = zs.msg ? zs.msg : "gzip: invalid data";
      return 2;
    }
  }
}

}  // namespace

// A thrown number is the status itself; a thrown text counts if it parses as a number. "404" gives
// 404, "oops" gives no status.
std::optional<int64_t> RaisedStatus(std::exception_ptr raised) {
  if (!raised) return std::nullopt;
  int64_t v = 0;
  auto text = [&](std::string_view s) -> std::optional<int64_t> {
    if (common::rt::ParseInt(s, v)) return v;
    return std::nullopt;
  };
  // Handlers do not convert between integer types, so each type needs its own clause. They are
  // tried in order, which is why the general ones come last.
  try {
    std::rethrow_exception(raised);
  } catch (const AbortStatus& a) {
    return a.Status();
  } catch (int i) {
    return i;
  } catch (long i) {
    return i;
  } catch (long long i) {
    return static_cast<int64_t>(i);
  } catch (unsigned i) {
    return static_cast<int64_t>(i);
  } catch (unsigned long i) {
    // May not fit into int64_t, so it goes through the parser instead of a cast.
    return text(std::to_string(i));
  } catch (short i) {
    return i;
  } catch (const std::string& s) {
    return text(s);
  } catch (const char* s) {
    return text(s ? s : "");
  } catch (std::string_view s) {
    return text(s);
  } catch (const common::rt::Error& e) {
    return text(e.Text());
  } catch (const std::exception& e) {
    return text(e.what());
  } catch (...) {
  }
  return std::nullopt;
}

const Error& ErrSlowAttack() { return utils::ErrSlowAttack(); }

// ---------------- request view ----------------

Request::Request() {
  names_.reserve(kParamRoom);
  values_.reserve(kParamRoom);
}

void Request::Init(Transaction& t, http::Request& r, const WebConfig& c) {
  transaction = &t;
  HttpRequest = &r;
  nParams_ = 0;
  // Counted on and not set back, so a reader comparing the number sees that the parameters of the
  // last request are gone.
  ++paramChanges_;
  routePath_ = {};
  if (!data_.empty()) data_.clear();
  Shrink(RequestBody);
  Shrink(rawBody_);
  Shrink(tmpBody_);
  Shrink(scratch_);
  copyPostBody_ = c.CopyRequestBody;
  postMaxMemory_ = c.PostMaxMemory;
}

void Request::Release() {
  HttpRequest = nullptr;
  if (!data_.empty()) data_.clear();
}

// A set route path is returned as it is. Otherwise the request path is lowered, "/API/Users" to
// "/api/users", into a member that the next such call overwrites, so the view should not be kept.
std::string_view Request::RoutePath() const {
  if (!routePath_.empty() || !HttpRequest) return routePath_;
  common::rt::ToLowerInto(HttpRequest->Path, loweredPath_);
  return loweredPath_;
}

// The body's bytes move between these strings by swaps, rawBody_ with tmpBody_ and RequestBody
// with scratch_, so any of the four may still hold them.
void Request::WipeBody() {
  common::rt::WipeString(RequestBody);
  common::rt::WipeString(rawBody_);
  common::rt::WipeString(tmpBody_);
  common::rt::WipeString(scratch_);
  memBody_.Reset({}, 0);
  if (HttpRequest) {
    HttpRequest->Form.Wipe();
    HttpRequest->PostForm.Wipe();
  }
}

std::string Request::Host() const {
  const std::string& h = HttpRequest->Host;
  if (h.empty()) return "localhost";
  // host:port, [v6]:port; the whole value when it has no valid host-and-port form.
  std::string_view v = h;
  std::string_view host;
  // "[::1]:443" gives "::1". "[::1]" without a port and "[::1]:80:90" are returned whole, brackets
  // included.
  if (v.front() == '[') {
    auto end = v.find(']');
    if (end == std::string_view::npos || end + 1 >= v.size() || v[end + 1] != ':') return h;
    if (v.find(':', end + 2) != std::string_view::npos) return h;
    host = v.substr(1, end - 1);
  } else {
    // "example.com:8080" gives "example.com". A bare "::1" still has a colon before its last one
    // and is returned whole. The port itself is not checked.
    auto colon = v.rfind(':');
    if (colon == std::string_view::npos) return h;
    host = v.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return h;
  }
  if (host.find_first_of("[]") != std::string_view::npos) return h;
  return std::string(host);
}

std::string Request::Cookie(std::string_view name) const {
  if (name.empty()) return "";
  auto cookies = http::ReadCookies(HttpRequest->Header, name);
  // If the name occurs several times, the first one counts.
  return cookies.empty() ? std::string() : std::move(cookies.front().Value);
}

bool Request::IsUpload() const { return Header("Content-Type").find("multipart/form-data") != std::string_view::npos; }

// Only the first nParams_ places are live. The vectors may be longer, since Init only sets the
// count to 0 and leaves the old strings for reuse.
void Request::SetParam(std::string_view name, std::string_view value) {
  for (size_t i = 0; i < nParams_; ++i) {
    if (names_[i] == name) {
      // Filters of one pattern set the same value again and again.
      if (values_[i] != value) {
        values_[i].assign(value.data(), value.size());
        // Moves on only for a real change; setting an equal value again leaves the count as it
        // was.
        ++paramChanges_;
      }
      return;
    }
  }
  // Grows only when no place is left over from an earlier request.
  if (nParams_ == names_.size()) {
    names_.emplace_back();
    values_.emplace_back();
  }
  // The place keeps the name and value it had last (a request of the same route mostly brings them
  // again).
  if (names_[nParams_] != name) names_[nParams_].assign(name.data(), name.size());
  if (values_[nParams_] != value) values_[nParams_].assign(value.data(), value.size());
  ++nParams_;
  ++paramChanges_;
}

std::map<std::string, std::string> Request::Params() const {
  std::map<std::string, std::string> m;
  for (size_t i = 0; i < nParams_; ++i) m[names_[i]] = values_[i];
  return m;
}

// An unknown name and an empty value both give an empty view.
std::string_view Request::Param(std::string_view name) const {
  for (size_t i = 0; i < nParams_; ++i)
    if (names_[i] == name) return values_[i];
  return {};
}

// rawBody_ must be filled before this is called. The request's Body then points at a member of
// this object and can be read again, though the bytes from the connection are used up.
void Request::replaceBody(int64_t limit) {
  memBody_.Reset(rawBody_, limit);
  HttpRequest->Body = &memBody_;
  RequestBody.assign(rawBody_);
}

BodyResult Request::CopyRequestBody() {
  http::Request& r = *HttpRequest;
  if (!r.Body) return {{}, 0, ErrEmptyBody()};
  // Bounds the bytes taken from the body; for gzip the same number also bounds the inflated size.
  http::LimitedBody lim(r.Body, postMaxMemory_);
  // Reading goes into a separate buffer because Body may already be memBody_, which was set from
  // rawBody_. A failed read also leaves rawBody_ and RequestBody as they were.
  tmpBody_.clear();
  std::string err;
  if (r.Header.Value("Content-Encoding") == "gzip") {
    int rc = Gunzip(lim, postMaxMemory_, tmpBody_, err);
    if (rc == 1) return {{}, 0, ErrGzip()};
    if (rc == 2) return {{}, static_cast<int64_t>(tmpBody_.size()), ErrReadBody()};
  } else if (!ReadAll(lim, tmpBody_, err)) {
    return {{}, static_cast<int64_t>(tmpBody_.size()), ErrReadBody()};
  }
  rawBody_.swap(tmpBody_);
  replaceBody(postMaxMemory_);
  return {RequestBody, static_cast<int64_t>(RequestBody.size()), Error()};
}

// Reads the body while counting small reads in a row. It leaves Body alone, so callers follow up
// with replaceBody, and on an error they clear rawBody_, which this method has not updated.
BodyResult Request::SlowAttackCopyRequestBody(int64_t limit, Transaction& t) {
  http::Request& r = *HttpRequest;
  const size_t n = limit < 0 ? 0 : static_cast<size_t>(limit);
  const bool large = utils::IsContentLengthLarge(r);
  const int64_t payloadLen = utils::SlowAttackPayloadLen();
  const int64_t packetNum = utils::SlowAttackPacketNum();
  tmpBody_.clear();
  http::Body* b = r.Body;
  if (b) b->SetReadTimeout(utils::SlowAttackReadWait());
  struct Restore {
    http::Body* b;
    // Sets the timeout back to zero on every return, so later reads do not inherit the guard's
    // wait.
    ~Restore() {
      if (b) b->SetReadTimeout(std::chrono::nanoseconds(0));
    }
  } restore{b};
  int64_t small = 0;
  std::string err;
  // One buffer for the body, grown as the body comes (never for what is only announced), never
  // zero-filled twice.
  size_t filled = 0;  // tmpBody_ beyond it is room for the next reads
  for (;;) {
    long k = 0;
    // Without a body the room is 0 and k stays 0, which ends the loop just as the end of the body
    // does.
    const size_t room = b ? http::GrowRoom(tmpBody_, filled, kReadChunk, n) : 0;
    if (room > 0) {
      k = b->Read(tmpBody_.data() + filled, room, err);
      if (k > 0) filled += static_cast<size_t>(k);
    }
    // Only an announced large body is judged. With a payload length of 50 and a packet number of
    // 3, reads of 10, 20 and 400 bytes count 1, 2 and back to 0; three small ones in a row then
    // end the read.
    if (large && k >= 0 && k < payloadLen) {
      if (++small >= packetNum) return {{}, 0, utils::ErrSlowAttack()};
    } else {
      small = 0;
    }
    if (k == 0) break;
    if (k < 0) {
      if (err == "i/o timeout") {
        logs::Error("beyond 30 second, close conn ");
        t.CloseConn();
      }
      return {{}, 0, Error(err.empty() ? "read error" : err)};
    }
  }
  // Cuts off the room that was made for reads but not filled.
  tmpBody_.resize(filled);
  rawBody_.swap(tmpBody_);
  RequestBody.assign(rawBody_);
  return {RequestBody, static_cast<int64_t>(RequestBody.size()), Error()};
}

Error Request::ParseForm() {
  http::Request& r = *HttpRequest;
  Error err;
  if (Header("Content-Type").find("multipart/form-data") != std::string_view::npos) err = http::ParseMultipartForm(r, postMaxMemory_, postMaxMemory_);
  else err = http::ParseForm(r);
  if (err) return Error("Error parsing Request body:" + err.Text());
  return Error();
}

// ---------------- transaction ----------------

Transaction::Transaction() = default;

std::unique_ptr<Transaction> NewTransaction() { return std::make_unique<Transaction>(); }

// Afterwards the request and writer pointers are null, so the transaction must pass through Init
// before it is used again.
void Transaction::Release() {
  curSession_.reset();
  {
    std::lock_guard<std::mutex> lk(paramsMu_);  // no value set on a request takes this lock when it goes
    if (!params_.empty()) params_.clear();
  }
  Input.Release();
  Output.Release();
}

void Transaction::Init(http::ResponseWriter& w, http::Request& r, const WebConfig& c) {
  // Clears what Release clears as well, so a transaction that was not released still starts
  // without the last request's session and values.
  curSession_.reset();
  stopped_ = false;
  stopStatus_ = 0;
  {
    std::lock_guard<std::mutex> lk(paramsMu_);
    if (!params_.empty()) params_.clear();
  }
  Input.Init(*this, r, c);
  Output.Reset(this, &w, c);
  // The text is not cleared here; JSON::Render does that before it writes.
  if (json_.capacity() > kKeepBuffer) std::string().swap(json_);
}

void Transaction::SetParam(const std::string& key, std::any value) {
  std::lock_guard<std::mutex> lk(paramsMu_);
  params_[key] = std::move(value);
}

bool Transaction::GetParam(const std::string& key, std::any& value) const {
  std::lock_guard<std::mutex> lk(paramsMu_);
  auto it = params_.find(key);
  if (it == params_.end()) return false;
  // Copied out under the lock, so the caller's value does not depend on later changes to the map.
  value = it->second;
  return true;
}

// A missing key gives an empty std::any. To tell it from a stored empty value, use the form that
// returns bool.
std::any Transaction::GetParam(const std::string& key) const {
  std::any v;
  GetParam(key, v);
  return v;
}

std::string Transaction::GetForm(std::string_view name) {
  http::Request& r = *Input.HttpRequest;
  // Parses on first need. ParseForm's error is true on failure, and the caller then gets an empty
  // text, the same as for a missing field.
  if (!r.FormParsed && http::ParseForm(r)) return "";
  return std::string(r.Form.Get(name));
}

Error Transaction::StartSession() {
  const auto& mgr = sessions::ThreadSessionManager();
  // No manager is not an error: the request goes on without a session, which is why later code
  // tests curSession_.
  if (!mgr) return Error();
  SessionPtr s;
  Error err = mgr->Start(Output, *Input.HttpRequest, s);
  if (err) return err;
  curSession_ = std::move(s);
  return Error();
}

void Transaction::RenewSessionID() {
  auto mgr = sessions::ProcessSessionManager();
  if (!mgr) return;
  curSession_ = mgr->Renew(Output, *Input.HttpRequest);
}

void Transaction::DestroySession() {
  auto mgr = sessions::ProcessSessionManager();
  if (!mgr) return;
  mgr->Destroy(Output, *Input.HttpRequest);
  curSession_.reset();
}

Error Transaction::slowAttackFound() {
  // Logged first, because the session and its id are dropped just below.
  logs::Error("slow attack find, sessionId=%s", curSession_ ? utils::Anonymize(curSession_->SessionID()) : std::string());
  if (auto mgr = sessions::ProcessSessionManager()) {
    mgr->Destroy(Output, *Input.HttpRequest);
    curSession_.reset();
  }
  CloseConn();
  return utils::ErrSlowAttack();
}

// The only error returned is the slow-read one; failures to read, decode or parse are dropped or
// logged, and the request goes on.
Error Transaction::PostParse() {
  http::Request& r = *Input.HttpRequest;
  if (r.Method != "POST") return Error();
  // The slow-read guard applies to sessions that have not logged in. Without sessions there is no
  // state to judge by, and the request is not guarded.
  if (curSession_ && curSession_->GetState() == sessions::kStateCreated) {
    BodyResult res = Input.SlowAttackCopyRequestBody(Input.postMaxMemory_, *this);
    if (res.Err.Is(utils::ErrSlowAttack())) return slowAttackFound();
    if (res.Err) Input.rawBody_.clear();  // another error is dropped: an empty body
    // The guarded read has used up the connection's bytes, so the steps below must read from
    // memory.
    Input.replaceBody(Input.postMaxMemory_);
  }
  const bool upload = Input.IsUpload();
  if (Input.copyPostBody_ && !upload) {
    // The result is not needed: after a failure RequestBody keeps what it held, which is either
    // empty or the text from the guarded read.
    Input.CopyRequestBody();
    if (!Input.RequestBody.empty()) {
      // Percent escapes become their bytes ("%2B" included); a "+" as received stays a "+".
      if (http::PathUnescape(Input.RequestBody, Input.scratch_)) {
        // Only RequestBody is decoded. Form parsing reads Body, which was set from the still
        // escaped rawBody_, so "k=a%26b" stays one field there although RequestBody now reads
        // "k=a&b".
        Input.RequestBody.swap(Input.scratch_);
      } else {
        // The body may hold a password: the error is told by its kind and offset, never by body bytes.
        logs::Error("Parse error:%s", http::EscapeErrorAt(Input.RequestBody));
      }
    }
  }
  // An upload is left unparsed, so its handler can call ParseForm itself.
  if (!upload) {
    if (Input.ParseForm()) logs::Error("ParseForm error");
  }
  return Error();
}

BodyResult Transaction::GetLimitPostBody(int64_t limit) {
  http::Request& r = *Input.HttpRequest;
  // An empty result without an error covers every request outside the guard: another method, no
  // body, no session, or a session past its created state.
  if (r.Method != "POST" || !r.Body || !curSession_ || curSession_->GetState() != sessions::kStateCreated) return {};
  BodyResult res = Input.SlowAttackCopyRequestBody(limit, *this);
  if (res.Err.Is(utils::ErrSlowAttack())) return {{}, 0, slowAttackFound()};
  if (res.Err) Input.rawBody_.clear();
  // Later readers of the body see it under this limit too.
  Input.replaceBody(limit);
  return {Input.RequestBody, static_cast<int64_t>(Input.RequestBody.size()), Error()};
}

void Transaction::Redirect(int status, std::string_view url) {
  // Set by hand, because the guarded writer records neither Started nor Status.
  Output.Started = true;
  http::Redirect(Output.Guarded(), *Input.HttpRequest, url, status);
}

// Does not return. RecoverPanic gets the number back through RaisedStatus, so Abort(403) ends in
// Exception(403).
void Transaction::Abort(int64_t status) { throw AbortStatus(status); }

void Transaction::Exception(int64_t status) {
  // The HTTP layer accepts three-digit codes only; anything else is answered as a fault.
  if (status < 100 || status > 999) status = 500;
  // Has no effect when a status was recorded earlier, but the handler below still runs. The
  // handler is looked up by the adjusted status, so 42 gets the one for 500.
  Output.WriteHeader(static_cast<int>(status));
  if (const auto* h = errno_::FindHandler(status); h && h->Handler) h->Handler(Output.Guarded(), *Input.HttpRequest);
}

void Transaction::RecoverPanic(std::exception_ptr raised) {
  // With nothing raised, only a transaction marked as stopped is answered here. A raised value
  // without a number becomes 500.
  if (!raised) {
    if (stopped_) Exception(stopStatus_);
    return;
  }
  auto s = RaisedStatus(raised);
  Exception(s ? *s : 500);
}

void Transaction::CloseConn() {
  if (!Output.CanHijack()) return;
  // Held while the connection is taken over, so a flush that holds the same mutex is not cut
  // short.
  std::lock_guard<std::mutex> lk(Output.Mutex);
  http::Conn* c = Output.Hijack();
  // A null connection means there is nothing to close, and CloseState stays false.
  if (!c) return;
  Output.CloseState = true;
  if (!c->CloseChecked()) logs::Error("nc Close error");
}

// Sends the bare text: no security fields, no length, and neither Started nor Status is touched. A
// finished exchange is logged and not an error, while a short write is one.
Error Transaction::WriteString(std::string_view s) {
  if (!Output.IsWritable()) {
    logs::Error("resp un writeable, sessionId=%s", GetSession() ? utils::Anonymize(GetSession()->SessionID()) : std::string());
    return Error();
  }
  if (Output.WriteThrough(s) < s.size()) return Error("write failed");
  return Error();
}

Error Transaction::Render(int status, Renderer& r) {
  if (r.Empty()) return Error();
  // Not sent yet, because the renderer still has header fields to set. The body writer sends it
  // once they are complete.
  Output.pendingStatus = status;
  Error err = r.Render(*this);
  if (err) {
    // Otherwise the status of the failed rendering would go out with the next body, such as an
    // error page.
    Output.pendingStatus = 0;
    return err;
  }
  // Still set means that the renderer returned without the body writer sending it, so the status
  // goes out alone.
  if (Output.pendingStatus) {
    Output.pendingStatus = 0;
    Output.WriteHeader(status);
  }
  return Error();
}

Error JSON::Render(Transaction& t) {
  if (!data_) return Error();
  WriteContentType(t);
  std::string& buf = t.JsonBuffer();
  buf.clear();
  common::rt::JsonWriter w(buf);
  Error err;
  // The whole text is encoded before a byte is sent, so an encoding error leaves no partial body
  // behind and WriteBody knows the exact length.
  encode_(w, data_, err);
  if (err) return err;
  return t.Output.WriteBody(buf);
}

// Qualified in full because the member function hides the free function of the same name.
void JSON::WriteContentType(Transaction& t) { ::ziv::core::context::WriteContentType(t, {kJsonContentType}); }

}  // namespace ziv::core::context
