/*
 * Writes and unpacks ZIP archives. ZipFileCompress creates a temporary file, hands the files and
 * then the buffers to a ZipWriter, closes it and renames the result. Impl holds what those calls
 * share, namely the open entry, the running offset and the first error, and expects CreateHeader,
 * then Write, with Close last. UnZip opens an archive with libzip, checks the number of entries
 * and lets scanAndCopyUnzipFile filter them and check name, type and size before CopyEntry writes
 * and verifies the data.
 */
#include "common/tolvutils/zip.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "common/rt/format.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/utils/files.h"

namespace common::tolvutils {

namespace logs = ziv::core::logs;
using common::rt::Format;

namespace {

// The error number is a parameter, not read from errno here, because callers may have to save it
// before another system call overwrites it.
Error OsError(std::string_view op, std::string_view path, int err) {
  return Error(Format("%s %s: %s", op, path, std::strerror(err)));
}

// lstat does not follow links, so a dangling symbolic link counts as existing and the unpacker
// removes it before it creates the file.
bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Creates p and its missing parents with perm; an existing directory is fine.
Error MkdirAll(const std::string& p, mode_t perm) {
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return OsError("mkdir", p, ENOTDIR);
  }
  size_t slash = p.find_last_of('/');
  // Parents come first: /a/b/c recurses to /a/b and then /a, until a directory exists. A slash at
  // index 0 is the root and ends the recursion.
  if (slash != std::string::npos && slash > 0) {
    if (auto err = MkdirAll(p.substr(0, slash), perm)) return err;
  }
  if (::mkdir(p.c_str(), perm) != 0) {
    int e = errno;
    // Another process may have created the directory since the stat above, and that counts as
    // success. The error of mkdir is saved first because lstat can change errno.
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return OsError("mkdir", p, e);
  }
  return {};
}

// Removes a file, a link itself or an empty directory. ENOTDIR from rmdir means that p is no
// directory, so the error of unlink is the telling one; otherwise that of rmdir is reported, such
// as ENOTEMPTY.
Error RemovePath(const std::string& p) {
  if (::unlink(p.c_str()) == 0) return {};
  int e = errno;
  if (::rmdir(p.c_str()) == 0) return {};
  if (errno != ENOTDIR) e = errno;
  return OsError("remove", p, e);
}

// ZIP fields are little-endian whatever the host is: 0x1234 goes out as 0x34, 0x12. Higher bits
// are dropped, so the value must already fit.
void Put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(v & 0xff);
  b.push_back((v >> 8) & 0xff);
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, v & 0xffff);
  Put16(b, v >> 16);
}
void Put64(std::vector<uint8_t>& b, uint64_t v) {
  Put32(b, static_cast<uint32_t>(v));
  Put32(b, static_cast<uint32_t>(v >> 32));
}

// In a 32-bit field this value means that the real one is in a ZIP64 record. A size of exactly
// 0xffffffff therefore needs ZIP64 as well, hence the >= tests.
constexpr uint32_t kMax32 = 0xffffffffu;

bool IsAsciiOnly(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The lead byte gives the sequence length n, and n - 1 continuation bytes must follow. For 0xC3
// 0xA9, 0xC3 >> 5 is 6, so n is 2, and 0xA9 & 0xc0 is 0x80. A stray continuation byte gives n = 0,
// and a sequence cut off by the end fails the size test.
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// Packs local time into two 16-bit fields, with years counted from 1980 and seconds halved.
// 2024-03-15 13:45:31 gives the date (44 << 9) | (3 << 5) | 15 = 22639 and the time (13 << 11) |
// (45 << 5) | 15 = 28079, which loses the odd second.
void DosTime(time_t t, uint16_t* date, uint16_t* tim) {
  struct tm tm;
  localtime_r(&t, &tm);
  // tm_year counts from 1900. The DOS date cannot express a year before 1980, so such times become
  // midnight of 1 January 1980.
  if (tm.tm_year < 80) {
    *date = (1 << 5) | 1;
    *tim = 0;
    return;
  }
  *date = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  *tim = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

}  // namespace

// ---------------------------------------------------------------- writer

struct ZipWriter::Impl {
  // Kept for each entry until Close, because the central directory repeats the header together
  // with values known only after the data. Memory thus grows with the number of entries, not with
  // their size.
  struct Entry {
    ZipFileHeader h;
    uint16_t flags = 0, date = 0, time = 0;
    // The offset is that of the local header; csize counts the bytes as stored in the archive and
    // usize those passed to Write.
    uint64_t offset = 0, csize = 0, usize = 0;
    uint32_t crc = 0;
    bool zip64() const { return csize >= kMax32 || usize >= kMax32 || offset >= kMax32; }
  };
  int fd;
  std::string name;
  std::vector<uint8_t> buf;
  // Counts the bytes accepted by Emit, including those still in buf. It starts at zero, so the
  // recorded entry offsets fit an archive that begins at the start of its file.
  uint64_t offset = 0;
  Error err;
  std::vector<Entry> entries;
  // An entry is open from Begin to Finish. The first Close sets closed, whether it succeeds or
  // not, and no entry can begin after that.
  bool open = false, closed = false;
  z_stream z{};
  // The first deflated entry sets up the compressor and later ones reset it, so the destructor
  // must know whether there is a state to free.
  bool zInit = false;

  ~Impl() {
    if (zInit) deflateEnd(&z);
  }

  // Returns the first error even when e is a later one, so the caller sees the original cause.
  Error Fail(Error e) {
    if (!err) err = std::move(e);
    return err;
  }
  // A write may take fewer bytes than offered, so the loop goes on from done, and an interrupted
  // call is repeated. A full disk gets its own error, which ZipFileCompress tells apart from the
  // others.
  Error Flush() {
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::write(fd, buf.data() + done, buf.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(errno == ENOSPC ? ErrZipNoSpace() : OsError("write", name, errno));
      }
      done += static_cast<size_t>(n);
    }
    buf.clear();
    return {};
  }
  // Gathers small records into larger writes. Up to 65535 bytes can stay in buf after a successful
  // call, which is why Close ends with a Flush.
  Error Emit(const void* p, size_t n) {
    if (err) return err;
    const uint8_t* b = static_cast<const uint8_t*>(p);
    buf.insert(buf.end(), b, b + n);
    offset += n;
    if (buf.size() >= 65536) return Flush();
    return {};
  }
  Error Emit(const std::vector<uint8_t>& v) { return Emit(v.data(), v.size()); }

  // Extra block with the time in whole seconds, finer than the DOS fields. The length 5 is one
  // flag byte plus four bytes of time. Begin and Close both append it, and it is empty for an
  // entry without a time.
  static std::vector<uint8_t> TimeExtra(const Entry& e) {
    std::vector<uint8_t> x;
    if (!e.h.HasModified) return x;
    Put16(x, 0x5455);
    Put16(x, 5);
    x.push_back(1);
    Put32(x, static_cast<uint32_t>(e.h.Modified));
    return x;
  }

  // Finishing the previous entry comes first, since its descriptor must precede the new header. A
  // refused header goes through Fail, so it ends the use of the whole writer and not just of this
  // entry.
  Error Begin(const ZipFileHeader& h) {
    if (auto e = Finish()) return e;
    if (closed) return Fail(Error("zip: write to closed archive"));
    if (h.Method != kZipStore && h.Method != kZipDeflate) return Fail(Error("zip: unsupported compression method"));
    // The name length is stored in 16 bits, so a longer name would be recorded with a wrong
    // length.
    if (h.Name.size() > 0xffff) return Fail(Error("zip: FileHeader.Name too long"));
    Entry e;
    e.h = h;
    e.flags = 0x8;  // sizes and checksum follow the data
    // Flag 0x800 declares the name to be UTF-8. ASCII needs no flag, and bytes that are not UTF-8
    // are stored unchanged without it.
    if (!IsAsciiOnly(h.Name) && ValidUtf8(h.Name)) e.flags |= 0x800;
    if (h.HasModified) DosTime(h.Modified, &e.date, &e.time);
    e.offset = offset;
    std::vector<uint8_t> x = TimeExtra(e);
    std::vector<uint8_t> b;
    Put32(b, 0x04034b50);
    Put16(b, 20);
    Put16(b, e.flags);
    Put16(b, h.Method);
    Put16(b, e.time);
    Put16(b, e.date);
    // Checksum and sizes are not known yet. Finish writes them behind the data and Close repeats
    // them in the central directory.
    Put32(b, 0);
    Put32(b, 0);
    Put32(b, 0);
    Put16(b, static_cast<uint32_t>(h.Name.size()));
    Put16(b, static_cast<uint32_t>(x.size()));
    b.insert(b.end(), h.Name.begin(), h.Name.end());
    b.insert(b.end(), x.begin(), x.end());
    if (auto er = Emit(b)) return er;
    if (h.Method == kZipDeflate) {
      if (!zInit) {
        // Negative window bits select raw deflate data without the zlib header and trailer, as ZIP
        // entries hold it.
        if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
          return Fail(Error("zip: deflate init failed"));
        }
        zInit = true;
      } else if (deflateReset(&z) != Z_OK) {
        return Fail(Error("zip: deflate reset failed"));
      }
    }
    entries.push_back(std::move(e));
    open = true;
    return {};
  }

  // Compresses into the current entry and adds the output to its csize. The outer loop runs once
  // even for n = 0, which is how Finish ends the stream without any input.
  Error Deflate(const uint8_t* p, size_t n, int flush) {
    Entry& e = entries.back();
    uint8_t out[65536];
    // zlib takes at most 4 GiB per call
    do {
      size_t chunk = std::min<size_t>(n, 1u << 30);
      z.next_in = const_cast<uint8_t*>(p);
      z.avail_in = static_cast<uInt>(chunk);
      // The caller's flush mode goes with the last chunk only, because Z_FINISH on an earlier one
      // would end the stream with input left over.
      const int f = chunk == n ? flush : Z_NO_FLUSH;
      int rc;
      do {
        z.next_out = out;
        z.avail_out = sizeof out;
        rc = deflate(&z, f);
        // A completely filled buffer may mean more output is waiting, so deflate is called again
        // until it leaves room, and for Z_FINISH until it reports the end. A repeated call with
        // nothing left to do returns Z_BUF_ERROR, which is harmless and passes this test.
        if (rc == Z_STREAM_ERROR) return Fail(Error("zip: deflate failed"));
        size_t have = sizeof out - z.avail_out;
        e.csize += have;
        if (auto er = Emit(out, have)) return er;
      } while (z.avail_out == 0 || (f == Z_FINISH && rc != Z_STREAM_END));
      p += chunk;
      n -= chunk;
    } while (n > 0);
    return {};
  }

  // The checksum and usize cover the data before compression, whichever method is used. The
  // checksum is carried on from call to call, so the pieces give the same value as one large
  // write.
  Error Write(std::string_view d) {
    if (err) return err;
    if (!open) return Fail(Error("zip: write outside an entry"));
    Entry& e = entries.back();
    e.usize += d.size();
    for (std::string_view rest = d; !rest.empty();) {
      size_t chunk = std::min<size_t>(rest.size(), 1u << 30);
      e.crc = static_cast<uint32_t>(crc32(e.crc, reinterpret_cast<const Bytef*>(rest.data()), static_cast<uInt>(chunk)));
      rest.remove_prefix(chunk);
    }
    if (d.empty()) return {};
    if (e.h.Method == kZipStore) {
      e.csize += d.size();
      return Emit(d.data(), d.size());
    }
    return Deflate(reinterpret_cast<const uint8_t*>(d.data()), d.size(), Z_NO_FLUSH);
  }

  // Ends the entry in progress, if any, with its data descriptor. The flag is cleared first, so a
  // second call writes nothing. A deflated entry that got no bytes still receives a complete,
  // empty stream here.
  Error Finish() {
    if (err) return err;
    if (!open) return {};
    open = false;
    Entry& e = entries.back();
    if (e.h.Method == kZipDeflate) {
      if (auto er = Deflate(nullptr, 0, Z_FINISH)) return er;
    }
    std::vector<uint8_t> b;
    Put32(b, 0x08074b50);
    Put32(b, e.crc);
    if (e.csize >= kMax32 || e.usize >= kMax32) {
      Put64(b, e.csize);
      Put64(b, e.usize);
    } else {
      Put32(b, static_cast<uint32_t>(e.csize));
      Put32(b, static_cast<uint32_t>(e.usize));
    }
    return Emit(b);
  }

  Error Close() {
    // A repeated call writes nothing: it returns the earlier failure, or an error of its own if
    // there was none.
    if (closed) return err ? err : Error("zip: archive already closed");
    if (auto e = Finish()) {
      closed = true;
      return e;
    }
    closed = true;
    // Taken after Finish, whose descriptor still belongs to the last entry and must lie before the
    // directory.
    const uint64_t cdStart = offset;
    for (const Entry& e : entries) {
      std::vector<uint8_t> x;
      const bool z64 = e.zip64();
      if (z64) {
        Put16(x, 0x0001);
        // 24 bytes are three 64-bit values. All three are written as soon as one is too large, and
        // the matching 32-bit fields below then hold the marker. The uncompressed size comes first
        // here, while the header puts the compressed one first.
        Put16(x, 24);
        Put64(x, e.usize);
        Put64(x, e.csize);
        Put64(x, e.offset);
      }
      std::vector<uint8_t> t = TimeExtra(e);
      x.insert(x.end(), t.begin(), t.end());
      std::vector<uint8_t> b;
      Put32(b, 0x02014b50);
      // The high byte names the host system and tells a reader how to take the external
      // attributes: 3 is Unix, which EntryMode checks for when unpacking, and 0 is FAT.
      Put16(b, (e.h.HasMode ? 3u << 8 : 0u) | (z64 ? 45u : 20u));
      Put16(b, z64 ? 45 : 20);
      Put16(b, e.flags);
      Put16(b, e.h.Method);
      Put16(b, e.time);
      Put16(b, e.date);
      Put32(b, e.crc);
      Put32(b, z64 ? kMax32 : static_cast<uint32_t>(e.csize));
      Put32(b, z64 ? kMax32 : static_cast<uint32_t>(e.usize));
      Put16(b, static_cast<uint32_t>(e.h.Name.size()));
      Put16(b, static_cast<uint32_t>(x.size()));
      Put16(b, 0);  // comment
      Put16(b, 0);  // disk
      Put16(b, 0);  // internal attributes
      uint32_t ext = 0;
      if (e.h.HasMode) {
        // The Unix mode goes into the upper 16 bits. The low bits repeat directory and read-only
        // in DOS terms for readers that know only those.
        ext = e.h.Mode << 16;
        if (S_ISDIR(e.h.Mode)) ext |= 0x10;
        if ((e.h.Mode & 0200) == 0) ext |= 0x01;
      }
      Put32(b, ext);
      Put32(b, z64 ? kMax32 : static_cast<uint32_t>(e.offset));
      b.insert(b.end(), e.h.Name.begin(), e.h.Name.end());
      b.insert(b.end(), x.begin(), x.end());
      if (auto er = Emit(b)) return er;
    }
    const uint64_t cdEnd = offset, cdSize = cdEnd - cdStart, n = entries.size();
    std::vector<uint8_t> b;
    // The count field has 16 bits and 0xffff is its marker, so 65534 entries still fit and 65535
    // need the ZIP64 records.
    const bool z64 = n >= 0xffff || cdSize >= kMax32 || cdStart >= kMax32;
    if (z64) {
      Put32(b, 0x06064b50);
      // The length counts what follows this field: two 16-bit, two 32-bit and four 64-bit values,
      // 4 + 8 + 32 = 44 bytes.
      Put64(b, 44);
      Put16(b, 45);
      Put16(b, 45);
      Put32(b, 0);
      Put32(b, 0);
      Put64(b, n);
      Put64(b, n);
      Put64(b, cdSize);
      Put64(b, cdStart);
      Put32(b, 0x07064b50);
      Put32(b, 0);
      // The ZIP64 record starts where the directory ends. cdEnd was read before this block is
      // emitted, so it is that position.
      Put64(b, cdEnd);
      Put32(b, 1);
    }
    Put32(b, 0x06054b50);
    Put16(b, 0);
    Put16(b, 0);
    Put16(b, z64 ? 0xffff : static_cast<uint32_t>(n));
    Put16(b, z64 ? 0xffff : static_cast<uint32_t>(n));
    Put32(b, z64 ? kMax32 : static_cast<uint32_t>(cdSize));
    Put32(b, z64 ? kMax32 : static_cast<uint32_t>(cdStart));
    Put16(b, 0);
    if (auto er = Emit(b)) return er;
    return Flush();
  }
};

ZipWriter::ZipWriter(int fd, std::string name) : impl_(std::make_unique<Impl>()) {
  impl_->fd = fd;
  impl_->name = std::move(name);
}
// Defined here because unique_ptr needs the complete Impl to delete it. It does not call Close, so
// an archive dropped early has no central directory.
ZipWriter::~ZipWriter() = default;
Error ZipWriter::CreateHeader(const ZipFileHeader& h) { return impl_->Begin(h); }
Error ZipWriter::Write(std::string_view data) { return impl_->Write(data); }
Error ZipWriter::Close() { return impl_->Close(); }

// ---------------------------------------------------------------- compress

namespace {

// Trailing slashes are ignored: "a/b/" gives "b". The root stays "/" and an empty path becomes
// ".".
std::string BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  size_t s = p.find_last_of('/');
  if (s != std::string_view::npos && p.size() > 1) p.remove_prefix(s + 1);
  return std::string(p);
}

// Copies the open file into the entry in progress, up to the size it had when opened (a file that grows
// meanwhile, an active log, is cut there).
Error CopyFd(ZipWriter& w, int fd, const std::string& path, int64_t size) {
  std::string buf(65536, '\0');
  int64_t left = size;
  while (left > 0) {
    ssize_t n = ::read(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size()))));
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("read", path, errno);
    }
    // The file became shorter after it was opened. The entry simply ends here, which works because
    // its size is written behind the data.
    if (n == 0) return {};
    left -= n;
    if (auto err = w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return err;
  }
  return {};
}

// "/x/a.log" gives "/x", "/a.log" gives "/" and "a.log" gives ".".
std::string DirName(const std::string& p) {
  const size_t s = p.find_last_of('/');
  if (s == std::string::npos) return ".";
  return s == 0 ? "/" : p.substr(0, s);
}

}  // namespace

// A file that cannot be used is skipped with a warning as long as nothing of it is in the archive.
// Once CreateHeader has been called, any failure ends the whole run, since the header may already
// be written.
Error zipFileAddFile(ZipWriter& w, const std::vector<std::string>& files) {
  for (const std::string& path : files) {
    logs::Info("[zip]begin to add file, path=%s", ziv::core::utils::PathAnonymize(path));
    // Opened beneath its own directory: a link is followed only while it stays there.
    int fd = ziv::core::utils::OpenBeneath(DirName(path), BaseName(path));
    if (fd < 0) {
      logs::Warn("[zip]failure to open, err=%s", ziv::core::utils::PathAnonymize(OsError("open", path, errno).Text()));
      continue;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      logs::Warn("[zip]failure to stat, err=%s", ziv::core::utils::PathAnonymize(OsError("stat", path, errno).Text()));
      ::close(fd);
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      logs::Warn(S_ISDIR(st.st_mode) ? "[zip]dir can't direct zip" : "[zip]only regular files are zipped");
      ::close(fd);
      continue;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    ZipFileHeader h;
    h.Name = BaseName(path);
    h.Method = kZipStore;
    h.HasModified = true;
    h.Modified = st.st_mtime;
    h.HasMode = true;
    h.Mode = st.st_mode;
    if (auto err = w.CreateHeader(h)) {
      logs::Error("[zip]failure to create file writer, err=%s", ziv::core::utils::PathAnonymize(err.Text()));
      ::close(fd);
      return err;
    }
    Error err = CopyFd(w, fd, path, st.st_size);
    ::close(fd);
    if (err) {
      logs::Error("[zip]failure to copy, err=%s", ziv::core::utils::PathAnonymize(err.Text()));
      return err;
    }
  }
  return {};
}

// Neither a time nor a mode is set, so these entries carry zero date fields and no Unix
// attributes. The first failure ends the loop.
Error zipFileAddBuffer(ZipWriter& w, const std::vector<ZipBuffer>& buffers) {
  for (const ZipBuffer& b : buffers) {
    logs::Info("[zip]begin to add buffer, nodeName=%s", b.FileNodeName);
    ZipFileHeader h;
    h.Name = b.FileNodeName;
    h.Method = kZipDeflate;
    if (auto err = w.CreateHeader(h)) {
      logs::Error("[zip]failure to create file writer, err=%s", ziv::core::utils::PathAnonymize(err.Text()));
      return err;
    }
    if (auto err = w.Write(b.InputData)) {
      logs::Error("[zip]failure to copy, err=%s", ziv::core::utils::PathAnonymize(err.Text()));
      return err;
    }
  }
  return {};
}

Error ErrZipNoSpace() {
  static const Error e("no space left on device");
  return e;
}

Error ZipFileCompress(const std::string& archivePath, const std::vector<std::string>& files,
                      const std::vector<ZipBuffer>& buffers) {
  // Written under a temporary name beside the archive and renamed when complete: a failure leaves
  // neither a partial archive nor the temporary file.
  struct stat old;
  // lstat sees a link itself, so a link under the archive's name is refused and not replaced by
  // the rename below. A missing archive passes.
  if (::lstat(archivePath.c_str(), &old) == 0 && !S_ISREG(old.st_mode)) {
    logs::Error("[zip]failure to create file, path=%s", ziv::core::utils::PathAnonymize(archivePath));
    return ziv::core::utils::ErrPathAnonymize(Error("open " + archivePath + ": not a regular file"));
  }
  std::string tmp = archivePath + ".tmp-XXXXXX";
  // Replaces the X characters in tmp in place and creates a new file. Lying in the same directory,
  // it can be renamed over the archive in one step.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    Error err = OsError("open", archivePath, errno);
    logs::Error("[zip]failure to create file, path=%s", ziv::core::utils::PathAnonymize(archivePath));
    return ziv::core::utils::ErrPathAnonymize(err);
  }
  (void)::fchmod(fd, 0600);
  Error result;
  {
    ZipWriter w(fd, archivePath);
    result = zipFileAddFile(w, files);
    if (!result) result = zipFileAddBuffer(w, buffers);
    // Called after a failure too, but the earlier error is the one that is kept.
    Error closeErr = w.Close();
    if (!result) result = closeErr;
  }
  // The data must reach the disk before the rename gives it the final name.
  if (!result && ::fsync(fd) != 0) result = errno == ENOSPC ? ErrZipNoSpace() : OsError("sync", archivePath, errno);
  // close stands first in the condition so that it runs after a failure as well; its own error
  // counts only if there was none before.
  if (::close(fd) != 0 && !result) result = errno == ENOSPC ? ErrZipNoSpace() : OsError("close", archivePath, errno);
  if (!result && ::rename(tmp.c_str(), archivePath.c_str()) != 0) result = OsError("rename", archivePath, errno);
  if (result) ::unlink(tmp.c_str());
  // Returned unchanged so that callers can compare it; other errors go through ErrPathAnonymize.
  if (result.Is(ErrZipNoSpace())) return result;
  return ziv::core::utils::ErrPathAnonymize(result);
}

// ---------------------------------------------------------------- unzip

Error ErrUnzipTooManyFile() {
  static const Error e("unzip file has too many file");
  return e;
}
Error ErrZipFileTooBig() {
  static const Error e("zip file too big");
  return e;
}

namespace {

// ZIP "version made by" hosts whose external attributes hold a Unix mode, and the MS-DOS ones.
constexpr uint8_t kHostUnix = 3, kHostMacOSX = 19, kHostFat = 0, kHostNtfs = 10, kHostVfat = 14;

// Turns the stored attributes into st_mode bits: from a Unix host the upper 16 bits, from a DOS
// host a mode made up from the directory and read-only bits. Other hosts give 0. A trailing slash
// makes the entry a directory whatever the attributes say.
uint32_t EntryMode(zip_t* za, zip_uint64_t i, std::string_view name) {
  zip_uint8_t host = 0;
  zip_uint32_t attr = 0;
  uint32_t mode = 0;
  if (zip_file_get_external_attributes(za, i, 0, &host, &attr) == 0) {
    if (host == kHostUnix || host == kHostMacOSX) {
      mode = attr >> 16;
    } else if (host == kHostFat || host == kHostNtfs || host == kHostVfat) {
      mode = (attr & 0x10) ? (S_IFDIR | 0777) : (S_IFREG | ((attr & 0x01) ? 0444 : 0666));
    }
  }
  if (!name.empty() && name.back() == '/') mode = (mode & ~S_IFMT) | S_IFDIR;
  return mode;
}

// A name written below the destination must stay below it: no absolute names, no ".." elements.
bool SafeEntryName(std::string_view name) {
  if (name.empty() || name[0] == '/') return false;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    // Elements are compared before any clean-up, so "a/../b" is refused although it would resolve
    // inside, while a name like "..a" passes.
    if (name.substr(i, j - i) == "..") return false;
    i = j + 1;
  }
  return true;
}

// The separator after the prefix matters: "/srv/web2/x" begins with "/srv/web" but has '2' where
// the slash must be. Both paths must already be cleaned.
bool Below(const std::string& p, const std::string& dest) {
  if (dest == "/") return p.size() > 1 && p[0] == '/';
  if (dest == ".") return p != "." && p[0] != '/' && p != ".." && p.compare(0, 3, "../") != 0;
  return p.size() > dest.size() + 1 && p.compare(0, dest.size(), dest) == 0 && p[dest.size()] == '/';
}

// Copies exactly the declared size of the entry into fd and checks its checksum.
Error CopyEntry(zip_file_t* zf, int fd, const ZipEntry& e, const std::string& p) {
  std::string buf(65536, '\0');
  uint64_t remaining = e.UncompressedSize;
  uLong crc = crc32(0, nullptr, 0);
  for (;;) {
    // One byte more than what is left shows an entry that holds more than it declares.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), remaining + 1));
    zip_int64_t n = zip_fread(zf, buf.data(), want);
    if (n < 0) return Error(Format("read %s: %s", e.Name, zip_file_strerror(zf)));
    if (n == 0) break;
    // With 100 bytes declared and 150 present, the first read asks for 101 and gets them, so the
    // entry is refused before any of that block is written.
    if (static_cast<uint64_t>(n) > remaining) {
      return Error(Format("zip entry %q holds more than its declared size %d", e.Name, e.UncompressedSize));
    }
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(n));
    size_t done = 0;
    while (done < static_cast<size_t>(n)) {
      ssize_t w = ::write(fd, buf.data() + done, static_cast<size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return OsError("write", p, errno);
      }
      done += static_cast<size_t>(w);
    }
    remaining -= static_cast<uint64_t>(n);
  }
  // The data ended early. Without this test a short entry would be reported by its checksum alone.
  if (remaining != 0) {
    return Error(Format("zip entry %q holds less than its declared size %d", e.Name, e.UncompressedSize));
  }
  if (static_cast<uint32_t>(crc) != e.CRC32) return Error(Format("zip entry %q: checksum error", e.Name));
  return {};
}

}  // namespace

// Expects dest in the form CleanPath returns, since Below compares prefixes. The entry count is
// checked by UnZip, not here, and the archive stays open for the caller to close. Entries are
// handled in archive order, and those written before a failure remain.
Error scanAndCopyUnzipFile(const std::string& dest, const UnZipFilter& filter, zip_t* za) {
  uint64_t total = 0;
  const zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t idx = 0; idx < count; ++idx) {
    const auto i = static_cast<zip_uint64_t>(idx);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, i, ZIP_FL_ENC_RAW, &st) != 0) return Error(zip_strerror(za));
    // The limits and the final checks rest on these three values, so an entry without one of them
    // is refused.
    if (!(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_CRC)) {
      return Error(Format("zip entry %d: incomplete header", idx));
    }
    ZipEntry e;
    e.Name = st.name;
    e.UncompressedSize = st.size;
    e.CompressedSize = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
    e.CRC32 = st.crc;
    e.Method = (st.valid & ZIP_STAT_COMP_METHOD) ? static_cast<uint16_t>(st.comp_method) : 0;
    e.Modified = (st.valid & ZIP_STAT_MTIME) ? st.mtime : 0;
    e.Mode = EntryMode(za, i, e.Name);
    e.IsDir = S_ISDIR(e.Mode);
    e.IsSymlink = S_ISLNK(e.Mode);

    std::string name = e.Name;
    // The filter runs before the checks, so they apply to the name it returns, and a skipped entry
    // is neither checked nor counted.
    if (filter) {
      auto kept = filter(e);
      if (!kept) continue;
      name = std::move(*kept);
    }
    const std::string p = CleanPath(dest + "/" + name);
    logs::Debug("[zip]path=%s", ziv::core::utils::PathAnonymize(p));
    // A directory entry may name the destination itself, as "./" does; a file must lie below it.
    if (!SafeEntryName(name) || !(Below(p, dest) || (e.IsDir && p == dest))) {
      return Error(Format("zip entry %q leaves the destination directory", name));
    }
    if (e.IsSymlink) return Error(Format("zip entry %q is a symbolic link", name));
    // Only the permission bits: no set-user-id, set-group-id or sticky bit. An entry that records
    // none gets the usual defaults (the process umask applies).
    mode_t perm = e.Mode & 0777;
    if (perm == 0) perm = e.IsDir ? 0777 : 0666;

    if (e.IsDir) {
      if (auto err = MkdirAll(p, perm)) return err;
      continue;
    }
    // The limits are checked before anything at the target is touched.
    total += e.UncompressedSize;
    // Both limits are inclusive. A huge declared size could wrap the sum, but it fails the first
    // test on its own.
    if (e.UncompressedSize > kUnzipMaxFileSize || total > kUnzipMaxTotalSize) return ErrZipFileTooBig();
    if (Exists(p)) {
      if (auto err = RemovePath(p)) return err;
    }
    // Archives need not list the directories of their files.
    if (auto err = MkdirAll(p.substr(0, p.find_last_of('/')), 0750)) return err;
    zip_file_t* zf = zip_fopen_index(za, i, 0);
    if (!zf) return Error(Format("open %s: %s", e.Name, zip_strerror(za)));
    // O_EXCL demands a new file, so if anything, even a link, appears at the path after the
    // removal above, the open fails instead of writing through it.
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
    if (fd < 0) {
      Error err = OsError("open", p, errno);
      zip_fclose(zf);
      return err;
    }
    Error err = CopyEntry(zf, fd, e, p);
    zip_fclose(zf);
    if (::close(fd) != 0 && !err) err = OsError("close", p, errno);
    if (err) {
      ::unlink(p.c_str());  // no half-written file takes the place of a page
      return err;
    }
  }
  return {};
}

Error UnZip(const std::string& dest, const std::string& archivePath, const UnZipFilter& filter) {
  const std::string d = CleanPath(dest), a = CleanPath(archivePath);
  int code = 0;
  zip_t* za = zip_open(a.c_str(), ZIP_RDONLY, &code);
  if (!za) {
    zip_error_t ze;
    // zip_open returned no archive to ask, so the message comes from its error code. It is copied
    // into err before zip_error_fini releases ze.
    zip_error_init_with_code(&ze, code);
    Error err(Format("open %s: %s", a, zip_error_strerror(&ze)));
    zip_error_fini(&ze);
    return err;
  }
  // Closes the archive on each return below. zip_discard fits because nothing in it was changed.
  struct Closer {
    zip_t* z;
    ~Closer() { zip_discard(z); }
  } closer{za};
  const zip_int64_t n = zip_get_num_entries(za, 0);
  // Counts the entries the filter would skip as well, and runs before the destination is created,
  // so a refusal leaves no directory behind.
  if (n > kUnzipMaxEntries) {
    logs::Error("[zip]too many file, num=%d", n);
    return ErrUnzipTooManyFile();
  }
  if (!Exists(d)) {
    if (auto err = MkdirAll(d, 0750)) return err;
  }
  return scanAndCopyUnzipFile(d, filter, za);
}

}  // namespace common::tolvutils
