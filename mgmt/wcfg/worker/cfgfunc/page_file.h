#pragma once
// The page files under the static directory (the master's "2DA7").
#include <cstdint>
#include <string>
#include <vector>

namespace mgmt::wcfg::worker::cfgfunc {

struct PageInfo {
  std::string DateTime;  // local time of the modification, "YYYY-MM-DD hh:mm:ss"
  int64_t FileSize = 0;
  std::string FileType;  // "Origin"
  std::string FileName;  // base name
};

// Every entry that is not a directory under root, walked depth first with names in byte order;
// entries are examined without following links (a link is an entry of its own). An error ends the
// walk ("Find StaticFile Error %s"); the rows gathered so far stay.
std::vector<PageInfo> WalkPageFiles(const std::string& root);
// The rows under "<static directory>/basic_service"; with a name, only the rows of that base name.
// The file type does not change the result. No static directory: no rows.
std::vector<PageInfo> PageFileDis(int64_t fileType, const std::string& fileName);

std::string PageInfosJson(const std::vector<PageInfo>& rows);

}  // namespace mgmt::wcfg::worker::cfgfunc
