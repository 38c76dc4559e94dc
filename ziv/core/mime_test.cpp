/*
 * Checks the registry through its two public look-ups, with no set-up because the first look-up
 * fills it. Expected types are the stored ones, so text types show the added charset.
 */
#include "ziv/core/mime.h"

#include <gtest/gtest.h>

using ziv::core::TypeByExtension;
using ziv::core::TypeByPath;

TEST(MediaTypes, TableCommonTypesAndCase) {
  struct Case {
    const char* ext;
    const char* type;
  } cases[] = {
      {".html", "text/html; charset=utf-8"},
      {".HTML", "text/html; charset=utf-8"},
      {".Css", "text/css; charset=utf-8"},
      {".conf", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".p12", "application/pkcs-12"},
      {".js", "application/javascript"},  // the table wins over the common type
      {".mjs", "text/javascript; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".7z", "application/x-7z-compressed"},
      {".Z", "application/x-compress"},
      {".gz", "application/x-compressed"},
      {".zip", "application/zip"},
      {".unknownext", ""},
      {"html", ""},
      {"", ""},
  };
  // The extension is streamed into the failure message, since all the cases share this line.
  for (auto& c : cases) EXPECT_EQ(TypeByExtension(c.ext), c.type) << c.ext;
  // Covers both steps at once: the directory's dot is passed over, and ".HTML" is found in lower
  // case.
  EXPECT_EQ(TypeByPath("/a.b/c/INDEX.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(TypeByPath("/a.b/c"), "");
  EXPECT_EQ(TypeByPath("cert.p7b"), "application/x-pkcs7-certificates");
}
