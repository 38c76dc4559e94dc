/*
 * Exercises flash reading, package unpacking, name look-up and query parsing, using real files
 * below a temporary directory made anew for each fixture test. FakeRead stands in for the flash
 * library: it answers from g_areas and logs to g_calls, globals that FlashTest clears before each
 * of its tests and that the table test clears again for each case. The unpacking tests write their
 * own archives with ZipWriter, run unpackVendorPages and compare the page tree afterwards. The
 * last tests call pure string functions and need no fixture.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/tolvutils/zip.h"
#include "service/staticfile/flash.h"
#include "service/staticfile/staticfile_service.h"

namespace service::staticfile {
namespace {

namespace fs = std::filesystem;

// A missing file reads as "", the same as an empty one, so tests check existence separately.
std::string ReadAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// Creates the missing parent directories, so tests can name nested files directly. The data is
// flushed when out goes out of scope.
void WriteAll(const std::string& p, std::string_view data) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/staticfile_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string dir;
};

// ---- reading the package from flash ----

// What the fake library answers for one area, and the room it was offered.
struct Area {
  // The code FakeRead returns; 0 is success, as readArea expects.
  int rc = 0;
  // Independent of data, so a case can report a count that does not match what was copied.
  uint32_t len = 0;  // the count it reports
  std::string_view data;  // copied up to the room
};
// An area without an entry answers 2, a failed read; a case drops the backup by leaving "oem_bak"
// out.
std::map<std::string, Area> g_areas;
std::vector<std::pair<std::string, uint32_t>> g_calls;

int FakeRead(const char* area, void* buf, uint32_t* len) {
  // Logged before *len is overwritten below, so g_calls holds the room the caller offered, not the
  // count reported back.
  g_calls.emplace_back(area, *len);
  auto it = g_areas.find(area);
  if (it == g_areas.end()) return 2;
  const Area& a = it->second;
  // Bounded by the room, so a case with a count beyond the buffer still writes inside it.
  if (a.rc == 0 && !a.data.empty()) std::memcpy(buf, a.data.data(), std::min<size_t>(a.data.size(), *len));
  *len = a.len;
  return a.rc;
}

class FlashTest : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    g_areas.clear();
    g_calls.clear();
    detail::SetFlashReadFunc(&FakeRead);
  }
  void TearDown() override {
    // Taken out again so that tests outside this fixture do not read through the fake.
    detail::SetFlashReadFunc(nullptr);
    TempDir::TearDown();
  }
};

TEST_F(FlashTest, ReadsOemThenBackupWithTheWholeRoom) {
  const std::string_view pkgA = "PK-from-oem", pkgB = "PK-from-backup";
  // Area holds just a view, so this text has to outlive the cases that point to it.
  static const std::string full(kOemBufSize, 'x');
  struct Case {
    const char* name;
    Area oem;
    bool hasBackup;
    int want;
    std::string_view wantFile;  // empty: no file afterwards
    size_t wantCalls;
  };
  // A read that returns 0 can still be refused: a count of 0, or 130049 where the room is 130048,
  // sends the reader on to the backup, hence two calls. A count of exactly 130048 is accepted from
  // the first area.
  const std::vector<Case> cases = {
      {"oem read", {0, (uint32_t)pkgA.size(), pkgA}, true, 0, pkgA, 1},
      {"failed oem leaving no length", {5, 0, {}}, true, 0, pkgB, 2},
      {"failed oem leaving a short length", {5, 3, {}}, true, 0, pkgB, 2},
      {"empty oem", {0, 0, {}}, true, 0, pkgB, 2},
      {"oem count beyond the buffer", {0, kOemBufSize + 1, pkgA}, true, 0, pkgB, 2},
      {"both fail", {5, 0, {}}, false, 2, {}, 2},
      {"oem at the full room", {0, kOemBufSize, full}, false, 0, full, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_areas.clear();
    g_calls.clear();
    g_areas["oem"] = c.oem;
    if (c.hasBackup) g_areas["oem_bak"] = {0, (uint32_t)pkgB.size(), pkgB};
    const std::string out = dir + "/vendor.zip";
    // Removes the file of the previous case; otherwise the check for no file could fail on a
    // leftover.
    fs::remove(out);
    EXPECT_EQ(get_oem_file_from_flash(out.c_str()), c.want);
    if (c.wantFile.empty()) EXPECT_FALSE(fs::exists(out));
    else EXPECT_EQ(ReadAll(out), std::string(c.wantFile));
    ASSERT_EQ(g_calls.size(), c.wantCalls);
    // The case that leaves 3 in the length shows why this is checked: the backup read must be
    // offered 130048 again, not 3.
    for (const auto& [area, room] : g_calls) EXPECT_EQ(room, kOemBufSize) << area;
  }
}

TEST_F(FlashTest, MissingReadFunctionPathOrWritableFile) {
  // The area holds good data, so the results below come from the path or the missing function, not
  // from the read.
  g_areas["oem"] = {0, 4, "data"};
  EXPECT_EQ(get_oem_file_from_flash(nullptr), 1);
  // A null path is refused before any area is read.
  EXPECT_TRUE(g_calls.empty());
  // The directory "missing" does not exist, so the read succeeds and opening the output fails,
  // which gives 3 and not 2.
  const std::string nowhere = dir + "/missing/vendor.zip";
  EXPECT_EQ(get_oem_file_from_flash(nowhere.c_str()), 3);
  EXPECT_FALSE(fs::exists(nowhere));
  // Drops the read made for the failed write, so the empty check below speaks for the last call
  // alone.
  g_calls.clear();
  detail::SetFlashReadFunc(nullptr);
  EXPECT_EQ(get_oem_file_from_flash((dir + "/v.zip").c_str()), 1);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_FALSE(fs::exists(dir + "/v.zip"));
}

TEST_F(FlashTest, WriteReportsFailuresOfClosing) {
  const std::string ok = dir + "/ok";
  EXPECT_EQ(write_oem_data2file(ok.c_str(), "abc", 3), 0);
  EXPECT_EQ(ReadAll(ok), "abc");
  EXPECT_EQ(write_oem_data2file(nullptr, "abc", 3), -1);
  EXPECT_EQ(write_oem_data2file(ok.c_str(), nullptr, 3), -1);
  // A small write is only buffered: the device is full when the buffer goes out at close.
  if (fs::exists("/dev/full")) {
    EXPECT_EQ(write_oem_data2file("/dev/full", "abc", 3), -1);
  }
}

TEST(FlashLibrary, MissingLibraryIsNotReady) {
  // The test program has no libflashio.so beside it: the library does not load.
  if (init_tolv_flash_handle() == 0) {
    // Found after all (a build directory on the search path): a second open is refused.
    EXPECT_EQ(init_tolv_flash_handle(), -1);
  }
  // Holds on both branches: closing a loaded library should give 0, and with nothing open the
  // result is 0 as well. The second call covers the repeated close.
  EXPECT_EQ(uninit_tolv_flash_handle(), 0);
  EXPECT_EQ(uninit_tolv_flash_handle(), 0);
}

// ---- unpacking the package over the pages ----

struct Entry {
  std::string name;
  std::string data;
  // 0 means the archive entry carries no mode; a link or directory needs its type bits here, such
  // as S_IFLNK | 0777.
  uint32_t mode = 0;
};

std::string MakeZip(const std::string& path, const std::vector<Entry>& entries) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  {
    // The inner scope ends the writer before the descriptor it writes to is closed.
    common::tolvutils::ZipWriter w(fd, path);
    for (const auto& e : entries) {
      common::tolvutils::ZipFileHeader h;
      h.Name = e.name;
      h.HasMode = e.mode != 0;
      h.Mode = e.mode;
      // These calls return an Error that is true on failure, so EXPECT_FALSE means the step
      // worked.
      EXPECT_FALSE(w.CreateHeader(h));
      EXPECT_FALSE(w.Write(e.data));
    }
    EXPECT_FALSE(w.Close());
  }
  ::close(fd);
  return path;
}

class UnpackTest : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    parent = dir + "/web";
    // a.js is the page the packages try to replace; keep.js is in none of them and must survive
    // each unpacking.
    WriteAll(parent + "/webpages/a.js", "old a");
    WriteAll(parent + "/webpages/keep.js", "keep");
  }
  // Names below parent, and the contents of the two pages.
  std::vector<std::string> Listing() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(parent)) out.push_back(fs::relative(e.path(), parent));
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string parent;
};

TEST_F(UnpackTest, WebpagesEntriesReplacePagesOthersAreSkipped) {
  // Covers names with and without a leading "pkg/", a file outside "webpages", a directory that
  // exists only through its file (css) and one with an entry of its own (img).
  auto zip = MakeZip(dir + "/v.zip", {{"pkg/webpages/a.js", "new a"},
                                      {"pkg/readme.txt", "not a page"},
                                      {"pkg/webpages/css/b.css", "b"},
                                      {"webpages/img/", "", S_IFDIR | 0755}});
  ASSERT_FALSE(unpackVendorPages(parent, zip));
  EXPECT_EQ(ReadAll(parent + "/webpages/a.js"), "new a");
  EXPECT_EQ(ReadAll(parent + "/webpages/keep.js"), "keep");
  EXPECT_EQ(ReadAll(parent + "/webpages/css/b.css"), "b");
  // The full listing also proves that readme.txt was not unpacked and that the ".oem-" staging
  // directory is gone.
  EXPECT_EQ(Listing(), (std::vector<std::string>{"webpages", "webpages/a.js", "webpages/css", "webpages/css/b.css",
                                                 "webpages/img", "webpages/keep.js"}));
}

TEST_F(UnpackTest, FaultyPackagesLeaveThePagesAsTheyWere) {
  const auto before = Listing();
  struct Case {
    const char* name;
    std::vector<Entry> entries;
  };
  // Each package starts with a good a.js, so a page already unpacked to staging must not reach
  // parent when a later entry fails. The escaping name is cut to "webpages/../../../evil.js",
  // which from staging below dir/web would end at dir/evil.js, the place checked in the loop.
  const std::vector<Case> cases = {
      {"escaping name", {{"webpages/a.js", "new a"}, {"x/webpages/../../../evil.js", "evil"}}},
      {"symbolic link", {{"webpages/a.js", "new a"}, {"webpages/link", "/etc/passwd", S_IFLNK | 0777}}},
      {"too big", {{"webpages/a.js", "new a"}, {"webpages/big.js", std::string(21 * 1024 * 1024, 'b')}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto zip = MakeZip(dir + "/v.zip", c.entries);
    EXPECT_TRUE(unpackVendorPages(parent, zip));
    EXPECT_EQ(ReadAll(parent + "/webpages/a.js"), "old a");
    EXPECT_EQ(Listing(), before);
    EXPECT_FALSE(fs::exists(dir + "/evil.js"));
  }
  // Fails as a whole, with no entry to unpack, unlike the cases above.
  WriteAll(dir + "/not.zip", "this is no archive");
  EXPECT_TRUE(unpackVendorPages(parent, dir + "/not.zip"));
  EXPECT_EQ(Listing(), before);
}

// ---- look-up and query forms ----

TEST_F(TempDir, LookUpJoinsNamesBelowEachDirectory) {
  const std::string over = dir + "/override", stat = dir + "/static";
  // a.js is in both directories with the override listed first, so the result shows the search
  // order.
  WriteAll(over + "/a.js", "override a");
  WriteAll(stat + "/a.js", "static a");
  WriteAll(stat + "/b.js", "b");
  WriteAll(stat + "/sub/c.js", "c");
  // Lies one level above both directories, exactly where "/../secret" would lead if it were joined
  // without cleaning.
  WriteAll(dir + "/secret", "secret");
  StaticController c({over, stat}, 1);
  struct Case {
    const char* name;
    std::string want;  // empty: not found
  };
  // "/../secret" and "../../secret" both clean to "/secret", which neither directory holds.
  // "/SUB/c.js" shows that the look-up respects case.
  const std::vector<Case> cases = {
      {"/a.js", over + "/a.js"},
      {"a.js", over + "/a.js"},
      {"/b.js", stat + "/b.js"},
      {"//sub//c.js", stat + "/sub/c.js"},
      {"/sub/./c.js", stat + "/sub/c.js"},
      {"/sub/../b.js", stat + "/b.js"},
      {"/../secret", ""},
      {"../../secret", ""},
      {"/SUB/c.js", ""},
      {"/missing.js", ""},
  };
  for (const auto& k : cases) {
    std::string path;
    Error err = c.patchStaticFile(k.name, path);
    if (k.want.empty()) {
      EXPECT_TRUE(err) << k.name << " gave " << path;
    } else {
      EXPECT_FALSE(err) << k.name;
      EXPECT_EQ(path, k.want) << k.name;
    }
  }
  // An absolute name never leaves the directories, even when the file exists outside.
  std::string path;
  Error err = c.patchStaticFile(dir + "/secret", path);
  EXPECT_TRUE(err) << path;
  // The error names the cleaned request, not the directories tried; dir is already clean, so the
  // text comes back unchanged.
  EXPECT_EQ(err.Text(), dir + "/secret not found");
}

TEST(StaticForms, LoginLocation) {
  // "/a/../../x/" cleans to "/x" and gets its slash back, while "//host" without one loses its
  // last part and falls back to the root.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/login.html"},           {"", "/login.html"},
      {"/index.html", "/login.html"}, {"/a/b/", "/a/b/login.html"},
      {"/a/b", "/a/login.html"},      {"//host/", "/host/login.html"},
      {"//host", "/login.html"},      {"/a/../../x/", "/x/login.html"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(loginLocation(in), want) << in;
}

TEST(StaticForms, MultiFileNames) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(multiFileNames("v=1&file=a.js&file=b.js"), (V{"a.js", "b.js"}));
  // Empty names are dropped in the middle as well as at the end.
  EXPECT_EQ(multiFileNames("&file=a.js&file=&file=b.js&file="), (V{"a.js", "b.js"}));
  EXPECT_EQ(multiFileNames("v=1&file=%2e%2e%2fa.js"), (V{"%2e%2e%2fa.js"}));
  // An empty list, not nullopt: MultiFileServe goes on with no files here, but aborts with 500 for
  // the two queries below.
  EXPECT_EQ(multiFileNames("v=1&file="), V{});
  EXPECT_FALSE(multiFileNames("file=a.js"));
  EXPECT_FALSE(multiFileNames(""));
}

}  // namespace
}  // namespace service::staticfile
