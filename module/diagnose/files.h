#pragma once
// Directories of the diagnostic and configuration exports.
#include <string>

#include "common/rt/error.h"

namespace module::diagnose {

inline constexpr const char* kFlashDir = "/opt/zuvv8/home";              // "flash:" of the command line
inline constexpr const char* kTransferDownloadDir = "/opt/zuvv8/home/tolv/download";

// The download directory of a session.
std::string SessionDownloadDir(const std::string& sessionId);
// Creates the directory and its missing parents with the mode; an existing directory is fine.
common::rt::Error MakeDirs(const std::string& dir, unsigned mode);

}  // namespace module::diagnose
