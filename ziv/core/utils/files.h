#pragma once
#include "ziv/core/http/http.h"
// File helpers of the framework: existence tests, search along directories, copying a file into a
// writer, flushing to storage, file-name rules and allowed suffixes, file-system usage, and the path
// anonymiser for texts that reach logs and error messages.
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/rt/error.h"

namespace ziv::core::utils {

using Error = common::rt::Error;

// False only when the path does not exist; any other failure to read its status counts as existing.
bool FileExists(const std::string& path);
bool IsDir(const std::string& path);
// Flushes data and metadata of the open descriptor to storage, then drops its cached pages.
// A negative descriptor is an absent file ("file is nil ").
Error FdataSync(int fd);
// The first "<dir>/<name>" (cleaned) that exists, in list order; else the error "<name> not found".
Error SearchFile(const std::string& name, const std::vector<std::string>& dirs, std::string& path);
// Lexical clean of a path ("." and ".." resolved, repeated separators merged).
inline std::string CleanPath(std::string_view p) { return http::CleanPath(p); }

// Receives the bytes of a file; returns false (with err) when it cannot take them.
using Writer = std::function<bool(std::string_view data, Error& err)>;
// Copies the file into w: the count of bytes, or -1 with the error (-1 and no error for a directory).
int64_t ReadFile(const Writer& w, const std::string& path, struct stat* info, Error& err);

// A name of 1 to 256 bytes whose first character is not a dot and with no line feed after it.
bool CheckFileName(std::string_view name);
// "Unexpected ../ " when the path contains "./" anywhere.
Error IsDirectoryTraversal(std::string_view path);

// Allowed file-name suffixes; a suffix's position is its bit in the file-transfer suffix masks.
void FileTypeNameArrayInit();
const std::vector<std::string>& FileTypeNameArray();

// Replaces every occurrence of each key of m by its value.
std::string PathAnonymizeEx(std::string text, const std::map<std::string, std::string>& m);
// The platform directory prefixes and their short words.
const std::map<std::string, std::string>& PathAnonymizeMap();
std::string PathAnonymize(std::string text);
// A new error whose text has passed the path anonymiser.
Error ErrPathAnonymize(const Error& err);

// Opens rel beneath the directory dir (read-only, non-blocking, close-on-exec, never a controlling
// terminal): symbolic links are followed only while they stay inside dir, and a rel that is absolute
// or climbs out with ".." is refused. -1 with errno set (EXDEV for a way out of dir).
int OpenBeneath(const std::string& dir, const std::string& rel);

// Usage of the file system holding path, in bytes.
Error GetFsInfo(const std::string& path, int64_t& avail, int64_t& total, int64_t& used);

}  // namespace ziv::core::utils
