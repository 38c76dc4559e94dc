/*
 * Checks the utility layer with fixed tables and small scripted inputs: masking, random texts,
 * IPv4 conversion, file helpers, anomaly counters, slow-attack thresholds and the recovering task
 * starter. The random source, the anomaly counters and the thresholds are process-wide, so tests
 * that depend on them set them first. File tests build a temporary tree under /tmp and remove it
 * at the end. Tests of background tasks poll an atomic for a limited time, because the starter
 * does not wait.
 */
#include "ziv/core/utils/utils.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "ziv/core/http/http.h"
#include "ziv/core/utils/anomaly.h"
#include "ziv/core/utils/files.h"
#include "ziv/core/utils/random.h"

using namespace ziv::core::utils;

TEST(Anonymize, LengthsAndRatios) {
  struct Case {
    size_t len;
    std::optional<double> ratio;
    // Characters left readable at each end: half of what the mask leaves over, rounded down.
    // Length 100 masks 80 and keeps 10 per side. Length 30 with ratio 0.1 would mask only 3, so
    // the minimum of 24 applies and 3 stay per side. Ratios 1.0, 0.0 and -2.0 fall back to 0.8.
    size_t keep;
  } cases[] = {
      {0, {}, 0},   {24, {}, 0},   {25, {}, 0},   {26, {}, 1},    {27, {}, 1},    {30, {}, 3},
      {32, {}, 3},  {44, {}, 4},   {64, {}, 6},   {100, {}, 10},  {256, {}, 25},  {100, 0.5, 25},
      {100, 1.0, 10}, {100, 0.0, 10}, {100, -2.0, 10}, {30, 0.1, 3},
  };
  for (auto& c : cases) {
    std::string s;
    for (size_t i = 0; i < c.len; ++i) s += static_cast<char>('a' + i % 26);
    std::string m = Anonymize(s, c.ratio);
    ASSERT_EQ(m.size(), c.len);
    EXPECT_EQ(m.substr(0, c.keep), s.substr(0, c.keep)) << c.len;
    EXPECT_EQ(m.substr(c.len - c.keep), s.substr(c.len - c.keep)) << c.len;
    // An odd leftover character joins the mask: length 27 keeps 1 at each end and stars 25.
    EXPECT_EQ(m.substr(c.keep, c.len - 2 * c.keep), std::string(c.len - 2 * c.keep, '*')) << c.len;
  }
}

TEST(RandomHexString, LengthsLettersAndFailingSource) {
  std::string s;
  for (int64_t n : {0, 257, -1}) {
    EXPECT_EQ(RandomHexString(n, s).Text(), "the Length of random bytes exceeds maximum");
    EXPECT_EQ(s, "");
  }
  ASSERT_FALSE(RandomHexString(256, s));
  EXPECT_EQ(s.size(), 256u);
  for (char c : s) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)));
  // Positions 0, 25, 26, 51, 52, 60 and 61 are the edges of the three alphabet ranges. 62 wraps to
  // "a", and 255 % 62 = 7 gives "h". The explicit length 9 is needed because the first byte is
  // zero and would end a C string.
  EXPECT_EQ(EncodeToString(std::string("\x00\x19\x1a\x33\x34\x3c\x3d\x3e\xff", 9)), "azAZ190ah");
  // One byte too few counts as failure even though the source sets no error.
  SetRandomSource([](uint8_t*, size_t n, common::rt::Error&) { return n - 1; });
  EXPECT_EQ(RandomHexString(8, s).Text(), "cannot get enough length random bytes");
  // The source's own error text "x" does not come through; the caller sees the same message as for
  // a short read.
  SetRandomSource([](uint8_t*, size_t, common::rt::Error& e) { e = common::rt::Error("x"); return size_t{0}; });
  EXPECT_EQ(RandomHexString(8, s).Text(), "cannot get enough length random bytes");
  // Bytes 0, 1, 2 make the result predictable: "abc".
  SetRandomSource([](uint8_t* b, size_t n, common::rt::Error&) { for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i); return n; });
  ASSERT_FALSE(RandomHexString(3, s));
  EXPECT_EQ(s, "abc");
}

TEST(IPString, Conversions) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t host, net;
  } cases[] = {
      {"1.2.3.4", true, 16909060, 67305985},
      {"::ffff:1.2.3.4", true, 16909060, 67305985},
      {"0:0:0:0:0:ffff:0102:0304", true, 16909060, 67305985},
      {"255.255.255.255", true, 0xffffffff, 0xffffffff},
      {"0.0.0.0", true, 0, 0},
      {"1.2.3", false, 0, 0},
      {"01.2.3.4", false, 0, 0},
      {"1.2.3.256", false, 0, 0},
      {"1.2.3.4.", false, 0, 0},
      {" 1.2.3.4", false, 0, 0},
      {"::1", false, 0, 0},
      {"::fffe:1.2.3.4", false, 0, 0},
      {"2001:db8::1", false, 0, 0},
      {"", false, 0, 0},
      {":::ffff:1.2.3.4", false, 0, 0},
  };
  for (auto& c : cases) {
    // Starting from 7 shows that a failed conversion sets the output to zero instead of leaving it
    // as it was.
    uint32_t h = 7, n = 7;
    auto e1 = IPString2Long(c.text, h);
    auto e2 = IPString2LongNet(c.text, n);
    EXPECT_EQ(!e1, c.ok) << c.text;
    EXPECT_EQ(!e2, c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(e1.Text(), "invalid ipv4 format");
    }
    EXPECT_EQ(h, c.host) << c.text;
    EXPECT_EQ(n, c.net) << c.text;
  }
}

TEST(Files, NamesTraversalAndAnonymizer) {
  struct NameCase {
    std::string name;
    bool ok;
  } names[] = {
      {"a.txt", true}, {".hidden", false}, {"", false}, {std::string(256, 'a'), true},
      {std::string(257, 'a'), false}, {"a\nb", false}, {"\nab", true}, {"ab\n", false}, {"a..b", true},
  };
  for (auto& c : names) EXPECT_EQ(CheckFileName(c.name), c.ok) << c.name;
  // A dot directly before a slash is what gets refused, so "x./y" fails while ".." and "a/.."
  // without a following slash pass.
  for (auto p : {"a/./b", "../x", "x./y", "./"}) EXPECT_EQ(IsDirectoryTraversal(p).Text(), "Unexpected ../ ") << p;
  for (auto p : {"a.b/c", "..", "a/..", ""}) EXPECT_FALSE(IsDirectoryTraversal(p)) << p;
  EXPECT_EQ(PathAnonymize("/opt/zuvv8/home/a.cfg"), "home/a.cfg");
  EXPECT_EQ(PathAnonymize("x /usr/local/resource/y /var/mirado_restrict/tolv/z /opt/zuvv8/var"), "x kroy/y tolv/z var");
  EXPECT_EQ(ErrPathAnonymize(common::rt::Error("open /opt/zuvv8/home/f: denied")).Text(), "open home/f: denied");
  EXPECT_EQ(PathAnonymizeEx("aaa", {{"a", "bb"}}), "bbbbbb");
  FileTypeNameArrayInit();
  const auto& t = FileTypeNameArray();
  // Entries 17 and 37 differ only in letter case, so order and case are both part of the table.
  ASSERT_EQ(t.size(), 38u);
  EXPECT_EQ(t[0], ".bin");
  EXPECT_EQ(t[17], ".PAT");
  EXPECT_EQ(t[32], ".MOD");
  EXPECT_EQ(t[37], ".pat");
}

TEST(Files, ExistenceSearchReadSync) {
  // mkdtemp writes the final name into its argument, so this has to be a writable array.
  char dir[] = "/tmp/utilstestXXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string d = dir;
  ASSERT_EQ(mkdir((d + "/a").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((d + "/b").c_str(), 0700), 0);
  std::ofstream(d + "/b/f.txt") << "hello";
  std::ofstream(d + "/a/g.txt") << "x";
  EXPECT_TRUE(FileExists(d + "/b/f.txt"));
  EXPECT_FALSE(FileExists(d + "/nope"));
  EXPECT_TRUE(IsDir(d + "/a"));
  EXPECT_FALSE(IsDir(d + "/b/f.txt"));
  EXPECT_FALSE(IsDir(d + "/nope"));
  std::string p;
  // Directories are tried in the order given: "/a" has no f.txt, and the doubled slash of "//b/"
  // is cleaned out of the resulting path.
  EXPECT_FALSE(SearchFile("f.txt", {d + "/a", d + "//b/", d}, p));
  EXPECT_EQ(p, d + "/b/f.txt");
  EXPECT_FALSE(SearchFile("../b/f.txt", {d + "/a/./"}, p));
  EXPECT_EQ(p, d + "/b/f.txt");
  // A failed search also clears the path, so the earlier hit does not linger in p.
  EXPECT_EQ(SearchFile("f.txt", {}, p).Text(), "f.txt not found");
  EXPECT_EQ(p, "");
  EXPECT_EQ(CleanPath("a//b/./../c/"), "a/c");
  // ".." above the root is dropped, whereas a relative path keeps its leading ".." parts.
  EXPECT_EQ(CleanPath("/../x"), "/x");
  EXPECT_EQ(CleanPath("../../x"), "../../x");

  std::string got;
  Writer w = [&](std::string_view data, common::rt::Error&) { got += data; return true; };
  common::rt::Error err;
  struct stat st;
  EXPECT_EQ(ReadFile(w, d + "/b/f.txt", &st, err), 5);
  EXPECT_FALSE(err);
  EXPECT_EQ(got, "hello");
  // A directory gives -1 without an error and a missing file gives -1 with one, so callers have to
  // test the result as well as err.
  EXPECT_EQ(ReadFile(w, d + "/a", &st, err), -1);
  EXPECT_FALSE(err);
  EXPECT_EQ(ReadFile(w, d + "/nope", &st, err), -1);
  EXPECT_TRUE(err);
  Writer refuse = [](std::string_view, common::rt::Error& e) { e = common::rt::Error("full"); return false; };
  // A refusal by the writer ends the read, and the writer's own error is what the caller gets.
  EXPECT_EQ(ReadFile(refuse, d + "/b/f.txt", &st, err), -1);
  EXPECT_EQ(err.Text(), "full");

  EXPECT_EQ(FdataSync(-1).Text(), "file is nil ");
  int fd = open((d + "/b/f.txt").c_str(), O_RDWR);
  EXPECT_FALSE(FdataSync(fd));
  close(fd);
  int64_t a = 0, t = 0, u = 0;
  EXPECT_FALSE(GetFsInfo(d, a, t, u));
  EXPECT_GT(t, 0);
  EXPECT_LE(a, t);
  EXPECT_TRUE(GetFsInfo(d + "/nope", a, t, u));
  EXPECT_EQ(t, 0);
  std::system(("rm -rf " + d).c_str());
}

TEST(Anomaly, CountResetListAndJson) {
  ResetStaticInfos();
  EXPECT_EQ(GetStaticInfos(), std::nullopt);
  EXPECT_EQ(StaticInfosJson(GetStaticInfos()), "null");
  AnomalyStatics("WLOAD", 25);  // totals only
  EXPECT_EQ(AnomalySum(), 1);
  EXPECT_EQ(AnomalyNum("WLOAD"), 1);
  EXPECT_EQ(GetStaticInfos(), std::nullopt);
  // An empty name or a negative exit point is ignored, so the sum stays at 1.
  AnomalyStatics("", 1);
  AnomalyStatics("X", -1);
  EXPECT_EQ(AnomalySum(), 1);
  for (int i = 0; i < 3; ++i) AnomalyStatics("X", 3);
  AnomalyStatics("X", 19);
  EXPECT_EQ(StaticInfosJson(GetStaticInfos()),
            R"([{"FuncName":"X","ExitPoint":3,"HitTime":3},{"FuncName":"X","ExitPoint":19,"HitTime":1}])");
  // The sum was 1 + 3 + 1 = 5; dropping the three hits of exit point 3 leaves 2.
  ResetOneExitPoint("X", 3);
  EXPECT_EQ(AnomalyNum("X"), 1);
  EXPECT_EQ(AnomalySum(), 2);
  ResetOneExitPoint("X", 20);
  ResetOneExitPoint("nobody", 1);
  EXPECT_EQ(AnomalySum(), 2);
  EXPECT_EQ(StaticInfosJson(GetStaticInfos()), R"([{"FuncName":"X","ExitPoint":19,"HitTime":1}])");
  // An absent list prints as "null" and a present but empty one as "[]".
  EXPECT_EQ(StaticInfosJson(std::vector<FuncStaticInfo>{}), "[]");

  // Counting from many tasks while the map grows and is listed.
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([t] {
      const char* names[] = {"N0", "N1", "N2", "N3", "N4", "N5", "N6"};
      // Seven shared names make the tasks insert and count the same entries at once.
      for (int i = 0; i < 1000; ++i) AnomalyStatics(names[i % 7], t);
    });
  for (int i = 0; i < 20; ++i) (void)GetStaticInfos();
  for (auto& t : ts) t.join();
  // The 2 hits left from above plus 4 tasks of 1000 calls; a lost update would make this smaller.
  EXPECT_EQ(AnomalySum(), 4002);
  ResetStaticInfos();
  EXPECT_EQ(AnomalySum(), 0);
  EXPECT_EQ(GetStaticInfos(), std::nullopt);
}

TEST(SlowAttack, ContentLengthTable) {
  SetSlowAttackSettings(kDefaultSlowContentLen, kDefaultSlowPayloadLen, kDefaultSlowPacketNum);
  struct Case {
    const char* value;
    // The threshold itself is not large, only values above it. The twenty-digit value does not fit
    // 64 bits and is treated like text that is no number.
    bool large;
  } cases[] = {{"10000", false}, {"10001", true}, {"+10001", true}, {"abc", false}, {"", false},
               {"-5", false}, {"99999999999999999999", false}, {"1e5", false}, {"-", false}};
  for (auto& c : cases) {
    ziv::core::http::Request r;
    if (*c.value) r.Header.Set("content-length", c.value);
    EXPECT_EQ(IsContentLengthLarge(r), c.large) << c.value;
  }
  ziv::core::http::Request none;
  EXPECT_FALSE(IsContentLengthLarge(none));
  // No range check applies, so a threshold of 0 makes a length of 1 large.
  SetSlowAttackSettings(0, 1, 2);
  ziv::core::http::Request one;
  one.Header.Set("Content-Length", "1");
  EXPECT_TRUE(IsContentLengthLarge(one));
  EXPECT_EQ(SlowAttackPayloadLen(), 1);
  EXPECT_EQ(SlowAttackPacketNum(), 2);
  // Puts the defaults back for whatever runs later in this process.
  SetSlowAttackSettings(kDefaultSlowContentLen, kDefaultSlowPayloadLen, kDefaultSlowPacketNum);
  EXPECT_EQ(ErrSlowAttack().Text(), "SlowAttack Find ");
  EXPECT_TRUE(ErrSlowAttack().Is(ErrSlowAttack()));
  CloseConn(nullptr);  // left alone
}

TEST(GoRecover, FaultGoesToHandler) {
  std::atomic<int> state{0};
  std::string fault;
  // The plain string is written before the atomic state, and read only once state is seen as 1, so
  // the two tasks do not race on it.
  ASSERT_TRUE(GoRecover([] { throw std::runtime_error("boom"); }, [&](const std::string& f) { fault = f; state = 1; }));
  for (int i = 0; i < 500 && state == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(state.load(), 1);
  EXPECT_NE(fault.find("boom"), std::string::npos);
  std::atomic<bool> ran{false};
  // An int is thrown to show that faults outside std::exception are caught too, here without a
  // handler.
  ASSERT_TRUE(GoRecover([&] { ran = true; throw 42; }));
  for (int i = 0; i < 500 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ran.load());
}

TEST(Files, OpenBeneathStaysInsideItsDirectory) {
  char tmpl[] = "/tmp/beneath-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const std::string root = tmpl, dir = root + "/d";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0700), 0);
  std::ofstream(dir + "/f.txt") << "in";
  std::ofstream(root + "/outside.txt") << "out";
  ASSERT_EQ(::symlink("f.txt", (dir + "/in").c_str()), 0);
  ASSERT_EQ(::symlink("../f.txt", (dir + "/sub/up").c_str()), 0);
  ASSERT_EQ(::symlink(root.c_str(), (dir + "/abs").c_str()), 0);
  ASSERT_EQ(::symlink("../outside.txt", (dir + "/out").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir + "/zero").c_str()), 0);
  // Links and ".." are accepted as long as the target stays below dir. The content "in" tells
  // f.txt from outside.txt.
  for (const char* ok : {"f.txt", "in", "sub/up", "sub/../f.txt"}) {
    int fd = OpenBeneath(dir, ok);
    EXPECT_GE(fd, 0) << ok;
    char c[2] = {};
    EXPECT_EQ(::read(fd, c, 2), 2) << ok;
    EXPECT_EQ(std::string(c, 2), "in") << ok;
    ::close(fd);
  }
  // These leave dir by a relative link, a link to a device, an absolute link, a plain ".." and an
  // absolute path.
  for (const char* refused : {"out", "zero", "abs/outside.txt", "../outside.txt", "/etc/hostname"}) {
    EXPECT_EQ(OpenBeneath(dir, refused), -1) << refused;
  }
  EXPECT_EQ(OpenBeneath(dir, "none"), -1);
  // The cause stays readable in errno, which has to be looked at before another call changes it.
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(OpenBeneath(root + "/nodir", "f.txt"), -1);
  std::system(("rm -rf " + root).c_str());
}
