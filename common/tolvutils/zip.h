#pragma once
#include "ziv/core/http/http.h"
// ZIP archives: ZipFileCompress writes an archive from files on disk and from buffers held in
// memory; UnZip unpacks an archive into a directory under limits on the number and size of its
// entries, keeping every written file inside the destination.
#include <zip.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/rt/error.h"

namespace common::tolvutils {

using common::rt::Error;

// One in-memory entry to be written.
struct ZipBuffer {
  std::string InputData;     // the entry's content
  std::string FileNodeName;  // its name inside the archive ("/" separators allowed)
};

inline constexpr uint16_t kZipStore = 0;
inline constexpr uint16_t kZipDeflate = 8;

// The header of an entry to be written.
struct ZipFileHeader {
  std::string Name;
  uint16_t Method = kZipStore;
  bool HasModified = false;
  time_t Modified = 0;
  bool HasMode = false;
  uint32_t Mode = 0;  // st_mode bits (type and permissions)
};

// A streaming ZIP writer on a file descriptor it does not own. Each entry is written as it comes
// (local header, data, data descriptor); Close writes the central directory. Archives of more than
// 65535 entries or 4 GiB use the ZIP64 records. The first failure sticks and is returned again.
class ZipWriter {
 public:
  ZipWriter(int fd, std::string name);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Ends the entry in progress and starts a new one.
  Error CreateHeader(const ZipFileHeader& h);
  // Appends bytes to the entry in progress.
  Error Write(std::string_view data);
  // Ends the entry in progress, writes the central directory and flushes. Call once.
  Error Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes the archive at path (permission 0600) holding the files (by base name, stored as they are) and
// the buffers (deflated). Only regular files are taken, each opened beneath its own directory (a
// symbolic link only when it resolves inside that directory) and copied up to the size it had when
// opened. Skipped files (missing, unreadable, not regular, links out) only warn. The archive is
// written under a temporary name beside it and renamed when complete; on a failure nothing is left
// and an earlier archive of that name stays. A full file system is ErrZipNoSpace(); every other
// failure is returned with its paths anonymised.
Error ErrZipNoSpace();  // "no space left on device"
Error ZipFileCompress(const std::string& archivePath, const std::vector<std::string>& files,
                      const std::vector<ZipBuffer>& buffers);
Error zipFileAddFile(ZipWriter& w, const std::vector<std::string>& files);
Error zipFileAddBuffer(ZipWriter& w, const std::vector<ZipBuffer>& buffers);

// An entry of an archive being unpacked, as its headers describe it.
struct ZipEntry {
  std::string Name;  // raw bytes of the stored name
  uint64_t UncompressedSize = 0;
  uint64_t CompressedSize = 0;
  uint32_t CRC32 = 0;
  uint16_t Method = 0;
  uint32_t Mode = 0;  // st_mode bits derived from the external attributes
  bool IsDir = false;
  bool IsSymlink = false;
  time_t Modified = 0;
};

// Selects entries to unpack: the name to write the entry under (relative to the destination), or
// nullopt to skip it. Skipped entries are not counted towards the total size.
using UnZipFilter = std::function<std::optional<std::string>(const ZipEntry&)>;

inline constexpr int64_t kUnzipMaxEntries = 1023;
inline constexpr uint64_t kUnzipMaxFileSize = 20971520;    // 20 MiB
inline constexpr uint64_t kUnzipMaxTotalSize = 209715200;  // 200 MiB

Error ErrUnzipTooManyFile();  // "unzip file has too many file"
Error ErrZipFileTooBig();     // "zip file too big"

// Unpacks the archive into dest (created with its parents, 0750, when missing). An archive of
// 1024 entries or more is refused before anything is written. Entry names that are absolute or
// hold ".." elements and symbolic links are refused; no link is followed when a file is created;
// an entry is checked against its declared size and checksum while it is copied.
Error UnZip(const std::string& dest, const std::string& archivePath, const UnZipFilter& filter = nullptr);
Error scanAndCopyUnzipFile(const std::string& dest, const UnZipFilter& filter, zip_t* archive);

// Lexical clean-up of a slash-separated path: "." and ".." resolved, repeated separators merged.
using ziv::core::http::CleanPath;

}  // namespace common::tolvutils
