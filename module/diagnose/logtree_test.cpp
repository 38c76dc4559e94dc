/*
 * Exercises the log tree's path mapping, directory reading, request checks, filters, sorting and
 * paging, then the file walk and ownership rules of the download-all queue. TempTree supplies real
 * files, folders and links under /tmp, so directory reading and the walk meet a real file system.
 * Queue puts a settable clock and a list of missing files behind the queue, so timeouts pass
 * without waiting. The tables compare exact error texts and answers.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/rt/duration.h"
#include "module/diagnose/diagnose.h"

namespace {

namespace fs = std::filesystem;
using namespace module::diagnose;

// A directory of its own for each test.
struct TempTree {
  TempTree() {
    // A writable array, because mkdtemp replaces the X's in place; root then copies the text and
    // outlives the buffer.
    char tmpl[] = "/tmp/diagnose_test.XXXXXX";
    root = ::mkdtemp(tmpl);
  }
  ~TempTree() {
    std::error_code ec;
    // Takes an error code, as an exception must not leave a destructor. Links are removed as
    // links, so a target in another tree stays.
    fs::remove_all(root, ec);
  }
  void File(const std::string& rel, size_t size, int64_t mtime = 0) {
    fs::create_directories(fs::path(root + "/" + rel).parent_path());
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // utimes runs. A later write would reset the modification time.
    std::ofstream(root + "/" + rel) << std::string(size, 'x');
    // An mtime of 0 keeps the time of writing; any other value sets access and modification time
    // in whole seconds.
    if (mtime) {
      struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
      ::utimes((root + "/" + rel).c_str(), tv);
    }
  }
  void Dir(const std::string& rel) { fs::create_directories(root + "/" + rel); }
  // The target is stored as given: it may be missing, and a relative one counts from the link's
  // own folder.
  void Link(const std::string& target, const std::string& rel) {
    fs::create_directories(fs::path(root + "/" + rel).parent_path());
    ASSERT_EQ(::symlink(target.c_str(), (root + "/" + rel).c_str()), 0);
  }
  // O_PATH gives a descriptor that only marks the starting directory for lookups beneath it.
  Fd Open() const { return Fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)); }
  std::string root;
};

TEST(LogTree, PathMappingTable) {
  struct Case {
    const char* virt;
    const char* err;  // "" for a mapping
    const char* real;
    const char* base;
    const char* rel;
  } cases[] = {
      {"/log", "", "/opt/zuvv8/var/log", "/opt/zuvv8/var/log", ""},
      {"/logfile/a/b.log", "", "/opt/zuvv8/home/logfile/a/b.log", "/opt/zuvv8/home/logfile", "a/b.log"},
      {"/key_kpi/x", "", "/opt/zuvv8/home/key_kpi/x", "/opt/zuvv8/home/key_kpi", "x"},
      {"/full_kpi", "", "/opt/zuvv8/home/full_kpi", "/opt/zuvv8/home/full_kpi", ""},
      {"", "failure to get root folder", "", "", ""},
      {"log", "failure to get root folder", "", "", ""},
      {"/", "invalid root folder", "", "", ""},
      {"/var", "invalid root folder", "", "", ""},
      {"/LOG", "invalid root folder", "", "", ""},
      {"/logfile/", "invalid path", "", "", ""},
      {"/logfile/../../../etc", "invalid path", "", "", ""},
      {"/logfile/a/../b", "invalid path", "", "", ""},
      {"/logfile/./a", "invalid path", "", "", ""},
      {"/logfile//a", "invalid path", "", "", ""},
      {"/logfile/..", "invalid path", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.virt);
    BoundedPath p;
    Error err = getCompletePath(c.virt, p);
    EXPECT_EQ(err.Text(), c.err);
    // A row with an error text has no mapping to compare.
    if (*c.err) continue;
    EXPECT_EQ(p.real, c.real);
    EXPECT_EQ(p.base, c.base);
    EXPECT_EQ(p.rel, c.rel);
    // The real path alone must lead back to the same split, so for "/logfile/a/b.log" base ends in
    // "logfile" and rel is "a/b.log" both ways.
    BoundedPath back;
    ASSERT_TRUE(boundOfRealPath(p.real, back));
    EXPECT_EQ(back.base, p.base);
    EXPECT_EQ(back.rel, p.rel);
  }
  BoundedPath nul;
  // The explicit length 12 keeps the zero byte and the "b" after it; without it the string would
  // end at "/logfile/a", a valid path.
  EXPECT_EQ(getCompletePath(std::string("/logfile/a\0b", 12), nul).Text(), "invalid path");
  // The diagnostic-information file is bounded by its own directory; nothing else outside the roots.
  BoundedPath diag;
  ASSERT_TRUE(boundOfRealPath("/opt/zuvv8/home/diagnostic_information.zip", diag));
  EXPECT_EQ(diag.base, "/opt/zuvv8/home");
  EXPECT_EQ(diag.rel, "diagnostic_information.zip");
  EXPECT_FALSE(boundOfRealPath("/opt/zuvv8/home/other.zip", diag));
  // "logfilex" begins with the text of a root but is another folder, so a match has to end at a
  // path separator.
  EXPECT_FALSE(boundOfRealPath("/opt/zuvv8/home/logfilex/a", diag));
  EXPECT_FALSE(boundOfRealPath("/opt/zuvv8/home/logfile/../x", diag));
}

class Beneath : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter selects the way paths are resolved, so each Beneath test runs under both and
  // must give the same results.
  void SetUp() override { ziv::core::utils::detail::ForceManualResolve(GetParam()); }
  // Puts the setting back so that it does not carry over into later tests; the framework calls
  // this after a failed assertion too.
  void TearDown() override { ziv::core::utils::detail::ForceManualResolve(false); }
};

TEST_P(Beneath, DirectoryEntriesShowWhatInsideLinksLeadTo) {
  // A second tree, so that link_out has an existing target beyond the root being read.
  TempTree outside;
  outside.File("big", 5000);
  TempTree t;
  t.File("z.log", 10, 1000);
  t.File("a.log", 20, 2000);
  t.Dir("sub");
  t.Link("a.log", "link_in");
  t.Link(outside.root + "/big", "link_out");
  t.Link("nowhere", "dangling");
  Fd root = t.Open();
  std::vector<DirEntry> entries;
  ASSERT_TRUE(ReadDirBeneath(root.get(), "", entries));
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.log", "dangling", "link_in", "link_out", "sub", "z.log"}));
  // Index 2 is link_in in name order. Its shown status is that of a.log (20 bytes, time 2000),
  // while IsLink still reads the link's own status.
  EXPECT_EQ(entries[2].shown.st_size, 20);
  EXPECT_EQ(entries[2].shown.st_mtim.tv_sec, 2000);
  EXPECT_TRUE(entries[2].IsLink());
  // Leading out: its own figures (the link's length), never the outside file's.
  EXPECT_NE(entries[3].shown.st_size, 5000);
  EXPECT_TRUE(S_ISLNK(entries[3].shown.st_mode));
  EXPECT_TRUE(S_ISLNK(entries[1].shown.st_mode));
  EXPECT_TRUE(entries[4].IsDir());
  // A plain file and a missing name both fail instead of giving an empty listing.
  EXPECT_FALSE(ReadDirBeneath(root.get(), "a.log", entries));
  EXPECT_FALSE(ReadDirBeneath(root.get(), "missing", entries));
}

INSTANTIATE_TEST_SUITE_P(Resolve, Beneath, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "Manual" : "Kernel"; });

TEST(LogTree, RequestChecksInOrder) {
  // A request that passes every check. The cases alter it, so a failure comes from the altered
  // field; its page size of 100 is also the largest accepted, as the 101 row shows.
  auto ok = [] {
    LogFileReq r;
    r.Path = "/log";
    r.Sort = "name";
    r.Order = "asc";
    r.PageIndex = 1;
    r.PageSize = 100;
    return r;
  };
  struct Case {
    const char* name;
    std::function<void(LogFileReq&)> change;
    const char* why;
  } cases[] = {
      {"fine", [](LogFileReq&) {}, ""},
      {"no path", [](LogFileReq& r) { r.Path.clear(); }, "[logFetch]empty path"},
      {"sort", [](LogFileReq& r) { r.Sort = "Name"; }, "[logFetch]invalid sort"},
      {"order", [](LogFileReq& r) { r.Order = "ASC"; }, "[logFetch]invalid order"},
      {"query 128", [](LogFileReq& r) { r.Query = std::string(128, 'q'); }, ""},
      {"query 129", [](LogFileReq& r) { r.Query = std::string(129, 'q'); }, "[logFetch]invalid query str"},
      {"begin after end", [](LogFileReq& r) { r.BeginTime = 2; r.EndTime = 1; }, "[logFetch]invalid time range"},
      {"page 0", [](LogFileReq& r) { r.PageIndex = 0; }, "[logFetch]invalid page index"},
      {"size 0", [](LogFileReq& r) { r.PageSize = 0; }, "[logFetch]invalid page size"},
      {"size 101", [](LogFileReq& r) { r.PageSize = 101; }, "[logFetch]invalid page size"},
      {"first failure wins", [](LogFileReq& r) { r.Order = "x"; r.PageSize = 0; }, "[logFetch]invalid order"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogFileReq r = ok();
    c.change(r);
    // The whole log line is compared, which also fixes the order: with a bad order and a page size
    // of 0, only the order is reported.
    EXPECT_EQ(checkLogFileReq(r), c.why);
  }
  LogFileReq r;
  std::string err;
  // Only the outer spaces of the query go; the one between the words stays. 2147483647 is the
  // largest int32_t, and one more is refused below instead of wrapping.
  ASSERT_TRUE(DecodeLogFileReq(R"({"path":"/log","query":"  A b  ","pageIndex":2147483647})", r, err));
  EXPECT_EQ(r.Query, "A b");
  EXPECT_EQ(r.PageIndex, 2147483647);
  // Numbers are not converted from text, nor is a fraction such as 1.5 rounded.
  EXPECT_FALSE(DecodeLogFileReq(R"({"pageIndex":"1"})", r, err));
  EXPECT_FALSE(DecodeLogFileReq(R"({"pageIndex":2147483648})", r, err));
  EXPECT_FALSE(DecodeLogFileReq(R"({"pageSize":1.5})", r, err));
  EXPECT_FALSE(DecodeLogFileReq("", r, err));
  EXPECT_FALSE(DecodeLogFileReq("[1]", r, err));
}

TEST(LogTree, FiltersSortsAndPages) {
  LogFileReq r;
  r.Query = "LOG";
  // The query matches anywhere in the name without regard to case: "LOG" is found in "app.Log.1".
  // The braces give name, size and update time.
  EXPECT_TRUE(queryFilter(r, {"app.Log.1", 1, 5}));
  EXPECT_FALSE(queryFilter(r, {"app.txt", 1, 5}));
  r.Query.clear();
  r.EndTime = 5;  // begin 0: up to 5, both ends included
  EXPECT_TRUE(queryFilter(r, {"a", 1, 5}));
  EXPECT_TRUE(queryFilter(r, {"a", 1, 0}));
  EXPECT_FALSE(queryFilter(r, {"a", 1, 6}));
  r.BeginTime = r.EndTime = 0;  // no time filter
  EXPECT_TRUE(queryFilter(r, {"a", 1, 999999}));

  // Names, sizes and times each rank the files differently, so sorting by the wrong key shows up:
  // sizes 3, 2, 1 descending give "bca", times 10, 20, 30 ascending give "cab".
  std::vector<LogFile> files{{"b", 3, 30}, {"a", 1, 20}, {"c", 2, 10}};
  auto names = [&] {
    std::string s;
    for (auto& f : files) s += f.FileName;
    return s;
  };
  sortLogFiles(files, "name", "asc");
  EXPECT_EQ(names(), "abc");
  sortLogFiles(files, "size", "desc");
  EXPECT_EQ(names(), "bca");
  sortLogFiles(files, "time", "asc");
  EXPECT_EQ(names(), "cab");

  // Page 4 of 10 files at 3 a page starts at (4-1)*3 = 9 and ends at 10, not 12. Page 5 would
  // start at 12 and is cut to 10, an empty range. The row with index 2147483647 and size 100 has a
  // product far beyond 32 bits.
  struct Page {
    size_t n;
    int32_t index, size;
    size_t begin, end;
  } pages[] = {
      {10, 1, 3, 0, 3}, {10, 4, 3, 9, 10}, {10, 5, 3, 10, 10}, {0, 1, 100, 0, 0},
      {10, 2147483647, 100, 10, 10}, {10, 1, 100, 0, 10},
  };
  for (const auto& p : pages) {
    // 99 appears in no expected result, so a bound that pageBounds leaves unset fails the
    // comparison.
    size_t b = 99, e = 99;
    pageBounds(p.n, p.index, p.size, b, e);
    EXPECT_EQ(b, p.begin) << p.index;
    EXPECT_EQ(e, p.end) << p.index;
  }
}

TEST(DownloadAllQueue, FilesDepthFirstInNameOrderLinksAreFiles) {
  TempTree t;
  t.File("b.log", 1);
  t.File("a/z.log", 1);
  t.File("a/c/y.log", 1);
  t.File("a/b.log", 1);
  t.File("c.log", 1);
  t.Link(".", "a/self");  // a link to its own folder: one file, the walk stays finite
  BoundedPath folder{t.root, "", t.root};
  std::vector<downloadFile> out;
  // With subfolders included, files and folders share one name order: "a" is walked in full before
  // "b.log", and inside it "c" comes between "b.log" and "self".
  collectAllFilePaths(folder, "/logfile", true, out);
  std::vector<std::string> got;
  for (auto& f : out) got.push_back(f.displayPath);
  EXPECT_EQ(got, (std::vector<std::string>{"/logfile/a/b.log", "/logfile/a/c/y.log", "/logfile/a/self",
                                           "/logfile/a/z.log", "/logfile/b.log", "/logfile/c.log"}));
  EXPECT_EQ(out[0].realPath, t.root + "/a/b.log");
  out.clear();
  // Without subfolders, "a" is skipped whole and only b.log and c.log remain.
  collectAllFilePaths(folder, "/logfile", false, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].displayPath, "/logfile/b.log");
}

TEST(DownloadAllQueue, DeepTreeIsWalkedWithoutRecursion) {
  TempTree t;
  std::string rel;
  // Builds "d/d/.../d" with 300 names and 299 slashes, 599 characters, short enough for Linux to
  // take as one path when File creates the leaf.
  for (int i = 0; i < 300; ++i) rel += (i ? "/d" : "d");
  t.File(rel + "/leaf", 1);
  std::vector<downloadFile> out;
  collectAllFilePaths(BoundedPath{t.root, "", t.root}, "/log", true, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].displayPath, "/log/" + rel + "/leaf");
}

// The owner rules, on a queue with an injected clock; the files exist unless listed as gone.
struct Queue {
  // now and gone are declared before q because its callbacks read them through this: they exist
  // before the queue is built and are destroyed after it.
  std::atomic<int64_t> now{1'000'000'000'000};
  std::set<std::string> gone;
  // The second callback answers from the set alone, so a file counts as present without being on
  // disk.
  DownloadAll q{[this] { return now.load(); }, [this](const downloadFile& f) { return !gone.count(f.realPath); }};
  void Advance(double seconds) { now += common::rt::Seconds(seconds).count(); }
};

TEST(DownloadAllQueue, OwnerTakeOverAndRelease) {
  TempTree t;
  t.File("logs/a.log", 1);
  t.File("logs/b.log", 1);
  // Begin maps virtual paths onto the device's roots; drive the rules on the files directly.
  Queue k;
  EXPECT_TRUE(k.q.takeOwner("s1"));
  EXPECT_TRUE(k.q.takeOwner("s1"));   // the owner again
  EXPECT_FALSE(k.q.takeOwner("s2"));  // busy
  k.Advance(2.9);
  EXPECT_FALSE(k.q.takeOwner("s2"));
  // Makes 3.1 s since s1 last took the queue. The refused attempts of s2 must neither renew the
  // hold of s1 nor restart the wait.
  k.Advance(0.2);
  EXPECT_TRUE(k.q.takeOwner("s2"));  // abandoned for more than 3 s
  EXPECT_EQ(k.q.Owner(), "s2");
  EXPECT_EQ(k.q.Query("s1", R"({"file":""})"), kDownloadAllFailure);  // no longer the owner
  // Nothing was queued, so the owner's first query finishes and frees the slot; after that even s2
  // gets the failure answer.
  EXPECT_EQ(k.q.Query("s2", R"({"file":""})"), DownloadResp(kCodeFinished, ""));  // empty: released
  EXPECT_EQ(k.q.Owner(), "");
  EXPECT_TRUE(k.q.SlotFree());
  EXPECT_EQ(k.q.Query("s2", R"({"file":""})"), kDownloadAllFailure);
}

TEST(DownloadAllQueue, BeginFailuresLeaveTheQueueUnowned) {
  Queue k;
  struct Case {
    const char* param;
    std::string answer;
  } cases[] = {
      {"", kDownloadAllFailure},
      {"{", kDownloadAllFailure},
      {R"({"paths":"/log"})", kDownloadAllFailure},
      {R"({"paths":["/log"],"includeChild":1})", kDownloadAllFailure},
      {R"({"paths":[]})", "\"empty paths\""},
      {R"({})", "\"empty paths\""},
      {R"({"paths":["log"]})", kDownloadAllFailure},
      {R"({"paths":["/logfile/../x"]})", kDownloadAllFailure},
  };
  // One queue serves all rows with the same session, and ownership is checked after each, so a
  // failed Begin that kept the slot is caught at its own row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.param);
    EXPECT_EQ(k.q.Begin("s1", c.param), c.answer);
    EXPECT_EQ(k.q.Owner(), "");
    EXPECT_TRUE(k.q.SlotFree());
  }
}

}  // namespace
