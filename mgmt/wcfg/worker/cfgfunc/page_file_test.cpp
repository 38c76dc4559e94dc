/*
 * Builds a small real directory tree for each test, points the static directory at it and compares
 * the rows of PageFileDis. The tree has equal names in two directories and links that would loop
 * or leave it, and captured log lines tell apart the failures that all give no rows.
 */
#include "mgmt/wcfg/worker/cfgfunc/page_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "service/staticfile/staticfile_service.h"
#include "ziv/core/logs/capture.h"

using namespace mgmt::wcfg::worker::cfgfunc;
using ziv::core::logs::testing::Capture;

namespace {

// A static directory with basic_service/{b.js, a/{x.html, in.png}, c/x.html, loop -> ., up -> /}.
class PageFileTest : public ::testing::Test {
 protected:
  // mkdtemp gives each test its own directory by filling in the X characters of tmpl in place,
  // hence the writable array.
  void SetUp() override {
    char tmpl[] = "/tmp/pagefile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string b = dir_ + "/basic_service";
    for (const auto& d : {b, b + "/a", b + "/c"}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    File(b + "/b.js", 3);
    File(b + "/a/x.html", 10);
    File(b + "/a/in.png", 0);
    File(b + "/c/x.html", 7);
    ASSERT_EQ(::symlink(".", (b + "/loop").c_str()), 0);
    ASSERT_EQ(::symlink("/", (b + "/up").c_str()), 0);
    service::staticfile::SetStaticDir(dir_);
  }
  void TearDown() override {
    // The static directory is process-wide; it is cleared so that no later test looks into the
    // removed tree.
    service::staticfile::SetStaticDir("");
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void File(const std::string& path, size_t size) {
    std::ofstream(path) << std::string(size, 'x');
  }
  std::string dir_;
};

// Joins name, size and type, leaving out the time, which differs from run to run.
std::vector<std::string> Names(const std::vector<PageInfo>& rows) {
  std::vector<std::string> r;
  for (const auto& p : rows) r.push_back(p.FileName + ":" + std::to_string(p.FileSize) + ":" + p.FileType);
  return r;
}

}  // namespace

TEST_F(PageFileTest, WalkInByteOrderWithoutFollowingLinks) {
  // Depth first, names in byte order; links are entries of their own (never followed).
  auto rows = PageFileDis(5, "");
  // "a" sorts before "b.js", so its two files come first. Each link shows size 1, the length of
  // its target text "." or "/".
  EXPECT_EQ(Names(rows), (std::vector<std::string>{"in.png:0:Origin", "x.html:10:Origin", "b.js:3:Origin", "x.html:7:Origin",
                                                   "loop:1:Origin", "up:1:Origin"}));
  // The time itself is not fixed, so only the length of "YYYY-MM-DD hh:mm:ss" is checked.
  for (const auto& r : rows) EXPECT_EQ(r.DateTime.size(), 19u) << r.DateTime;
  // A name in two directories: both rows; the file type changes nothing.
  EXPECT_EQ(Names(PageFileDis(0, "x.html")), (std::vector<std::string>{"x.html:10:Origin", "x.html:7:Origin"}));
  EXPECT_TRUE(PageFileDis(1, "none").empty());
  EXPECT_EQ(PageInfosJson({}), "[]");
  EXPECT_EQ(PageInfosJson({{"2024-01-02 03:04:05", 7, "Origin", "a<b"}}),
            R"([{"DateTime":"2024-01-02 03:04:05","FileSize":7,"FileType":"Origin","FileName":"a\u003cb"}])");
}

TEST_F(PageFileTest, MissingRootAndNoStaticDirectoryGiveNoRows) {
  auto& cap = Capture();
  cap.Clear();
  service::staticfile::SetStaticDir(dir_ + "/nothing");
  EXPECT_TRUE(PageFileDis(5, "").empty());
  EXPECT_EQ(cap.LevelOf("Find StaticFile Error lstat " + dir_ + "/nothing/basic_service: No such file or directory"), "Error");
  service::staticfile::SetStaticDir("");
  EXPECT_TRUE(PageFileDis(5, "").empty());
  EXPECT_EQ(cap.LevelOf("Find StaticFile Error static directory is not set"), "Error");
}

TEST_F(PageFileTest, UnreadableDirectoryEndsTheWalkKeepingEarlierRows) {
  // Root passes permission checks, so chmod 0 would not produce the error this test needs.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  ASSERT_EQ(::chmod((dir_ + "/basic_service/c").c_str(), 0), 0);
  auto rows = PageFileDis(5, "");
  ::chmod((dir_ + "/basic_service/c").c_str(), 0755);
  // "c" fails after "a" and "b.js" were visited, and "loop" and "up" behind it are never reached.
  // The mode is restored first so that TearDown can delete the contents of "c".
  EXPECT_EQ(Names(rows), (std::vector<std::string>{"in.png:0:Origin", "x.html:10:Origin", "b.js:3:Origin"}));
}
