// Unpacks arbitrary bytes as an archive into a scratch directory, which is emptied afterwards.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/tolvutils/zip.h"

namespace {
char g_base[] = "/tmp/unzip_fuzz.XXXXXX";  // made once, removed at exit
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool made = [] {
    if (!mkdtemp(g_base)) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(g_base, ec);
    });
    return true;
  }();
  (void)made;
  const std::string base = g_base, archive = base + "/in.zip", dest = base + "/out";
  if (FILE* f = std::fopen(archive.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  (void)common::tolvutils::UnZip(dest, archive);
  std::error_code ec;
  // Everything written must be inside dest; nothing else may appear beside it.
  for (const auto& e : std::filesystem::directory_iterator(base, ec)) {
    const std::string name = e.path().filename();
    if (name != "in.zip" && name != "out") __builtin_trap();
  }
  std::filesystem::remove_all(dest, ec);
  return 0;
}
