// The descriptors of the files that answers are read from, shared by the streams that read them.
#include "ziv/server/http2/session_impl.h"

#include <sys/stat.h>

#include "ziv/core/logs/logs.h"
#include "ziv/server/http2/seams.h"

namespace ziv::server::http2 {

std::mutex OpenFile::mu_;
std::map<OpenFile::Key, std::weak_ptr<OpenFile>> OpenFile::open_;
std::atomic<size_t> g_openFileLimit{0};

std::shared_ptr<OpenFile> OpenFile::Of(int fd, const std::shared_ptr<Stream>& reader) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return nullptr;
  const Key key{st.st_dev, st.st_ino};
  // A file found here may be asked back, and lose every other reference, before this stream joins it:
  // the reference taken here is then the last, and its destructor takes mu_. It is let go only once
  // mu_ is (found outlives every lock below).
  std::shared_ptr<OpenFile> found;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (auto it = open_.find(key); it != open_.end() && (found = it->second.lock())) {
      if (auto seam = seams::fileJoin.load(std::memory_order_relaxed)) seam();
      if (found->AddReader(reader)) return found;
    }
    const size_t most = g_openFileLimit.load(std::memory_order_relaxed);
    if (most != 0 && open_.size() >= most) return nullptr;
  }
  found.reset();  // a file asked back closes before a new descriptor is taken
  const int own = poll::Descriptors::Get().Dup(fd);
  if (own < 0) return nullptr;
  std::shared_ptr<OpenFile> f(new OpenFile(own, key));
  (void)f->AddReader(reader);
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto& slot = open_[key];
    // Another stream opened it meanwhile: that one is shared (this one closes as it goes).
    if ((found = slot.lock()) && found->AddReader(reader)) return found;
    slot = f;
  }
  // Nothing read it yet: it is quiet from now on.
  (void)f->Quiet(poll::Pool::NowNs());
  return f;
}

bool OpenFile::AddReader(const std::shared_ptr<Stream>& st) {
  std::lock_guard<std::mutex> lk(readersMu_);
  if (askedBack_) return false;
  // Streams gone are dropped as the list doubles.
  if (readers_.size() == readers_.capacity() && readers_.size() >= 8)
    std::erase_if(readers_, [](const std::weak_ptr<Stream>& w) { return w.expired(); });
  readers_.push_back(st);
  return true;
}

OpenFile::~OpenFile() {
  Leave();
  poll::Descriptors::Get().Close(fd_);
  std::lock_guard<std::mutex> lk(mu_);
  // A stream may have opened the file again since the last reference went.
  if (auto it = open_.find(key_); it != open_.end() && it->second.expired()) open_.erase(it);
}

void OpenFile::GiveBack() {
  std::vector<std::weak_ptr<Stream>> readers;
  {
    std::lock_guard<std::mutex> lk(readersMu_);
    askedBack_ = true;
    readers.swap(readers_);
  }
  for (auto& w : readers)
    if (auto st = w.lock()) st->sess->DropFile(*st, this);
}

void SessionImpl::DropFile(Stream& st, const OpenFile* f) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (st.closed || dead_ || st.file.file.get() != f) return;
    ziv::core::logs::Debug("[http2] stream %d to %s reset: its file's descriptor was asked back", st.id, peer_);
    // Nothing more of it is read (ReadData finds no file); later writes are refused.
    GiveUpLocked(st, NGHTTP2_CANCEL);
  }
  KickLater();
}

void SetOpenFileLimit(size_t n) { g_openFileLimit.store(n, std::memory_order_relaxed); }

}  // namespace ziv::server::http2
