/*
 * Checks the building blocks of the transfer pipeline directly, with no server or session running:
 * name, suffix and path rules, result codes, XML text, polling times, and the tables that uploads
 * share. Each table test builds its own object, so no claim, reservation or token leaks from one
 * test into another. Inside such a test the steps build on each other, and moving one changes what
 * the later ones expect. The two tests that check suffixes call FileTypeNameArrayInit first. Two
 * tests also start threads and look at the totals only after joining them.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "service/wload/wload.h"
#include "ziv/core/utils/files.h"

namespace service::wload {
namespace {

// Pins both sides of the length limit (256 bytes pass, 257 fail) and the refused bytes: control
// characters, 0x7f and an embedded zero. Bytes of a multi-byte UTF-8 name are accepted. The
// explicit length 10 keeps the zero and the ".cfg" after it in the string; without it the
// constructor would stop at "x.bin".
TEST(Wload, NameChecks) {
  const struct {
    std::string name;
    bool valid;
  } names[] = {
      {"x.bin", true},
      {".x", false},
      {"", false},
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      {std::string("x.bin\0.cfg", 10), false},  // C calls would see "x.bin"
      {"a\tb", false},
      {"a\x7f", false},
      {"a\nb", false},
      {"\xe4\xb8\xad.bin", true},
  };
  for (const auto& n : names) EXPECT_EQ(ValidFileName(n.name), n.valid) << n.name;
  // CutName cuts after the last separator of either kind, so a client's Windows path loses its
  // directories too, and a trailing separator leaves an empty name.
  EXPECT_EQ(CutName("C:\\Users\\me\\x.bin"), "x.bin");
  EXPECT_EQ(CutName("dir/sub\\x.bin"), "x.bin");
  EXPECT_EQ(CutName("dir/"), "");
  EXPECT_EQ(LastElement("dir/sub/x.bin"), "x.bin");
  // Unlike CutName, LastElement drops trailing slashes before it cuts, so "dir/sub//" gives "sub".
  // A path of slashes alone gives "/".
  EXPECT_EQ(LastElement("dir/sub//"), "sub");
  EXPECT_EQ(LastElement("///"), "/");
  EXPECT_EQ(LastElement(""), "");
}

TEST(Wload, SuffixRules) {
  ziv::core::utils::FileTypeNameArrayInit();
  // Suffixes match by exact spelling, not by folding case: ".PAT" and ".pat" both pass for a patch
  // while ".Pat" fails. An earlier dot does no harm, as "u.tar.ccx" shows.
  const struct {
    const char* type;
    const char* name;
    bool ok;
  } cases[] = {
      {"uploadSysFile", "x.bin", true},        {"uploadSysFile", "x.BIN", false},
      {"uploadSysFile", "x.cc", true},         {"uploadSysFile", "x", false},
      {"uploadPatchFile", "p.PAT", true},      {"uploadPatchFile", "p.pat", true},
      {"uploadPatchFile", "p.Pat", false},     {"uploadIndustryComplianceFile", "m.MOD", true},
      {"uploadIndustryComplianceFile", "m.mod", false},
      {"uploadConfigFile", "c.cfg", true},     {"uploadConfigFile", "c.dat", true},
      {"uploadConfigFile", "c.zip", true},     {"uploadConfigFile", "c.bin", false},
      {"uploadUrlFile", "u.ccx", true},        {"uploadUkwFile", "u.tar.ccx", true},
      {"uploadUnknownKind", "anything", true},  // the default rule admits every name
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkFileSuffix(c.name, UploadRule(c.type).FileLimitType), c.ok) << c.type << " " << c.name;
  }
  // Even the mask that admits every suffix refuses an empty name.
  EXPECT_FALSE(checkFileSuffix("", kAllSuffixes));
  EXPECT_EQ(UploadRule("uploadIndustryComplianceFile").dirPrefix, "$_install_mod/");
  EXPECT_TRUE(UploadRule("uploadUrlFile").validate);
  EXPECT_FALSE(UploadRule("uploadSysFile").validate);
  // The limits are 800 * 1024 * 1024 and 256 * 1024 * 1024.
  EXPECT_EQ(UploadRule("uploadSysFile").FileLimitSize, 838860800);
  EXPECT_EQ(UploadRule("uploadConfigFile").FileLimitSize, 268435456);
}

TEST(Wload, ResultCodesAndSessionIndex) {
  EXPECT_EQ(UploadErrCode(kSuccess), "515");
  // Lack of space and excess size share one code, so a client can't tell them apart by it.
  EXPECT_EQ(UploadErrCode(kNoSpace), "513");
  EXPECT_EQ(UploadErrCode(kTooBig), "513");
  EXPECT_EQ(UploadErrCode(kSameName), "518");
  EXPECT_EQ(UploadErrCode(kNoToken), "580");
  EXPECT_EQ(UploadErrCode(kInvalidFile), "599");
  EXPECT_EQ(UploadErrCode(kReqClosed), "517");
  EXPECT_EQ(SessionIndexOf("abcdefghijklmnopqrstuvwxyz012345"), 24);
  EXPECT_EQ(SessionIndexOf("abc*"), 0);  // decoding stops at the fault
}

TEST(Wload, XmlEscapingKeepsTheMessageWhole) {
  EXPECT_EQ(XmlEscape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
  // Each ">" is escaped, so the sequence "]]>" can't appear raw in the message.
  EXPECT_EQ(XmlEscape("a]]>]]>b.ccx"), "a]]&gt;]]&gt;b.ccx");
  // The byte 0xff is never valid in UTF-8 and becomes U+FFFD (EF BF BD); the valid pair C3 A9
  // passes unchanged.
  EXPECT_EQ(XmlEscape("\xff\xc3\xa9"), "\xEF\xBF\xBD\xc3\xa9");
  EXPECT_EQ(CheckSoftwareXml("$_install_mod/m&.MOD", 42),
            "<rpc xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\" message-id=\"42\"><codesign:check-software "
            "xmlns:codesign=\"urn:norvex:yang:norvex-codesign\"><codesign:name>$_install_mod/m&amp;.MOD</codesign:name>"
            "</codesign:check-software></rpc>");
}

// A claim is tied to a path, a session and an upload number. The session decides who may take
// over; the number decides who holds the path and may release it.
TEST(Wload, ClaimTable) {
  ClaimTable c;
  using O = ClaimTable::Outcome;
  EXPECT_EQ(c.Claim("/u/x.bin", "s1", 1), O::kClaimed);
  // Another session is refused at once, whatever the holder is doing.
  EXPECT_EQ(c.Claim("/u/x.bin", "s2", 2), O::kRefused);
  // The same session takes over while the holder writes; the older holder no longer holds it.
  EXPECT_EQ(c.Claim("/u/x.bin", "s1", 3), O::kTakenOver);
  EXPECT_FALSE(c.Holds("/u/x.bin", 1));
  EXPECT_TRUE(c.Holds("/u/x.bin", 3));
  // The older one's release does not free the newer claim.
  c.Release("/u/x.bin", 1);
  EXPECT_TRUE(c.Holds("/u/x.bin", 3));
  // Once written, the same session is refused too.
  c.Written("/u/x.bin", 3);
  EXPECT_EQ(c.Claim("/u/x.bin", "s1", 4), O::kRefused);
  EXPECT_EQ(c.Claim("/u/y.bin", "s1", 5), O::kClaimed);
  // Released with number 3, because the refused claim 4 never became the holder.
  c.Release("/u/x.bin", 3);
  c.Release("/u/y.bin", 5);
  EXPECT_EQ(c.Size(), 0u);
  EXPECT_EQ(c.Claim("/u/x.bin", "s2", 6), O::kClaimed);
}

TEST(Wload, SpaceReservations) {
  SpaceBook b;
  // The arguments are the file system, its free bytes and the bytes wanted. The first call books
  // 60 of 100; the second would need 60 + 60 = 120 and is refused without booking anything.
  EXPECT_TRUE(b.Reserve(7, 100, 60));
  // Each upload alone fits; together they do not.
  EXPECT_FALSE(b.Reserve(7, 100, 60));
  EXPECT_TRUE(b.Reserve(8, 100, 60));  // another file system
  b.Written(7, 30);
  // 60 booked less 30 written leaves 30. With 70 bytes now free, 30 + 40 fits exactly, and one
  // byte more does not.
  EXPECT_EQ(b.Announced(7), 30);
  // The free bytes seen now already lack what was written.
  EXPECT_TRUE(b.Reserve(7, 70, 40));
  EXPECT_FALSE(b.Reserve(7, 70, 1));
  b.Written(7, 1000);  // never below nothing
  EXPECT_EQ(b.Announced(7), 0);
  EXPECT_TRUE(b.Reserve(7, 0, 0));
}

TEST(Wload, StatusMapKeepsTheNewestPerSession) {
  StatusMap m;
  // Flags 0 to 99 go in and the oldest fall out, so 36 to 99 remain, which is 64 entries.
  for (int i = 0; i < 100; ++i) m.Store("s1", std::to_string(i), std::string("r").append(std::to_string(i)));
  m.Store("s2", "0", "other");
  EXPECT_EQ(m.Count("s1"), StatusMap::kPerSession);
  EXPECT_FALSE(m.Find("s1", "35"));
  EXPECT_EQ(m.Find("s1", "36"), "r36");
  EXPECT_EQ(m.Find("s1", "99"), "r99");
  // A rewritten flag becomes the newest.
  m.Store("s1", "36", "again");
  // Flag 36 was just rewritten, so 37 is now the oldest and makes room for 100.
  m.Store("s1", "100", "r100");
  EXPECT_EQ(m.Find("s1", "36"), "again");
  EXPECT_FALSE(m.Find("s1", "37"));
  m.Forget("s1");
  EXPECT_EQ(m.Count("s1"), 0u);
  EXPECT_EQ(m.Find("s2", "0"), "other");
}

TEST(Wload, SessionFiles) {
  SessionFiles f;
  f.Add("s1", "/u/x.bin.uploadtemp1");
  f.Add("s1", "/u/y.bin.uploadtemp2");
  f.Add("s1", "noslash.uploadtemp3");
  f.Add("s2", "/u/x.bin.uploadtemp4");
  // The name is what lies between the last "/" and the last ".".
  EXPECT_EQ(f.TakeByName("s1", "x.bin"), "/u/x.bin.uploadtemp1");
  EXPECT_EQ(f.TakeByName("s1", "x.bin"), "");
  // A path without "/" can't be found by name, yet it stays listed and TakeAll below still returns
  // it.
  EXPECT_EQ(f.TakeByName("s1", "noslash"), "");
  EXPECT_EQ(f.TakeByName("s3", "x.bin"), "");
  f.Remove("s1", "/u/y.bin.uploadtemp2");
  // Removing a path that was never added changes nothing.
  f.Remove("s1", "/u/never");
  EXPECT_EQ(f.TakeAll("s1"), std::vector<std::string>{"noslash.uploadtemp3"});
  EXPECT_TRUE(f.TakeAll("s1").empty());
  // Many uploads of one session at once lose no entry.
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&f, i] {
      for (int k = 0; k < 100; ++k) f.Add("s2", "/u/" + std::to_string(i) + "_" + std::to_string(k) + ".t");
    });
  for (auto& t : ts) t.join();
  // 8 threads times 100 entries, plus the one added for s2 at the start.
  EXPECT_EQ(f.TakeAll("s2").size(), 801u);
}

TEST(Wload, TokensFollowTheCurrentCapacity) {
  TokenQueue q;
  EXPECT_TRUE(q.Take(2));
  EXPECT_TRUE(q.Take(2));
  EXPECT_FALSE(q.Take(2));
  // A smaller capacity applies to the next taker; those holding tokens keep them.
  q.Give();
  // One of the two tokens is still out, which already fills a capacity of 1.
  EXPECT_FALSE(q.Take(1));
  q.Give();
  EXPECT_TRUE(q.Take(0));  // below 1 counts as 1
  q.Give();
  // Many takers at once never exceed the capacity.
  std::atomic<int> got{0};
  std::vector<std::thread> ts;
  // The takers keep their tokens, so exactly four of the sixteen succeed in whatever order they
  // run. The Give above brought the count back to zero first.
  for (int i = 0; i < 16; ++i) ts.emplace_back([&] { got += q.Take(4) ? 1 : 0; });
  for (auto& t : ts) t.join();
  EXPECT_EQ(got.load(), 4);
  EXPECT_EQ(q.Taken(), 4);
}

TEST(Wload, ExportPollingNeverRunsWithoutRest) {
  struct Case {
    int64_t interval, expire, pause, deadline;
  };
  // Zero or negative settings fall back to a 3 second pause and a 300 second deadline; positive
  // ones are kept, even 1. A pause of zero would make the polling loop spin.
  for (const Case& c : {Case{0, 0, 3, 300}, Case{-5, -1, 3, 300}, Case{1, 1, 1, 1}, Case{7, 3600, 7, 3600}}) {
    const PollTiming t = ExportPollTiming(c.interval, c.expire);
    EXPECT_EQ(t.pauseSeconds, c.pause) << c.interval;
    EXPECT_EQ(t.deadlineSeconds, c.deadline) << c.expire;
  }
}

TEST(Wload, DownloadPathsMustBeAbsoluteAndClean) {
  ziv::core::utils::FileTypeNameArrayInit();
  for (const char* bad : {"", "x/y.zip", "/a/../b.zip", "/a//b.zip", "/a/./b.zip", "/a/b/", "."}) {
    EXPECT_EQ(checkAfterGenerateFile(bad, kAllSuffixes).Text(), "download file name is invalid") << bad;
  }
  // An empty error means the path is accepted, hence EXPECT_FALSE for success.
  EXPECT_FALSE(checkAfterGenerateFile("/a/b.zip", kAllSuffixes));
  EXPECT_FALSE(checkAfterGenerateFile("/a/b.zip", int64_t{1} << 25));  // ".zip"
  EXPECT_EQ(checkAfterGenerateFile("/a/b.ZIP", int64_t{1} << 25).Text(),
            "download file does not exist or download file is not supported");
  // A mask of 0 admits no suffix at all.
  EXPECT_TRUE(checkAfterGenerateFile("/a/b.zip", 0));
  EXPECT_EQ(NetconfDownloadDir("currentconfig"), "/opt/zuvv8/home/kiv/download/");
  EXPECT_EQ(NetconfDownloadDir("downloadIndustryComplianceFile"), "/opt/zuvv8/home/$_install_mod/");
  EXPECT_EQ(NetconfDownloadDir("downloadSysFile"), "/opt/zuvv8/home/");
}

}  // namespace
}  // namespace service::wload
