/*
 * Checks the name copy at its size limit and the start-up registration against a recorded call
 * trace. The second test runs PatchInit through Trace, which passes a trace file and the wanted
 * failures in environment variables, collects the log in a Lines sink and returns the file's text.
 * Each case then compares both the calls made and the messages logged. The environment and the
 * sink are process-wide, so Trace sets them before PatchInit and clears them after it.
 */
#include "common/patch/patch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "ziv/core/logs/logs.h"

namespace logs = ziv::core::logs;
using common::patch::PatchInit;
using common::patch::strCopy;

namespace {

TEST(Patch, StrCopyRefusesNamesThatDoNotFit) {
  char f[32];
  std::memset(f, 'x', sizeof f);
  ASSERT_TRUE(strCopy(f, "tolv"));
  EXPECT_EQ(std::string(f, 5), std::string("tolv\0", 5));
  EXPECT_EQ(f[5], 'x');  // only the text and its terminator are written
  // 31 characters are the longest name that fits, with the terminator at index 31. With 32 the
  // copy is refused and the field keeps its x bytes.
  ASSERT_TRUE(strCopy(f, std::string(31, 'a')));
  EXPECT_EQ(f[31], '\0');
  std::memset(f, 'x', sizeof f);
  EXPECT_FALSE(strCopy(f, std::string(32, 'a')));
  EXPECT_FALSE(strCopy(f, std::string(100, 'a')));
  EXPECT_EQ(f[0], 'x');
  ASSERT_TRUE(strCopy(f, ""));
  EXPECT_EQ(f[0], '\0');
}

struct Lines : logs::LogInterface {
  std::string all;
  // The task manager's start line comes from whichever task starts it first, at any point of a test.
  void Add(const char* level, const std::string& l) {
    // Keeps the text after the first ": ", so what the logger puts in front of it does not enter
    // the comparison.
    std::string msg = l.substr(l.find(": ") + 2);
    if (msg != "start go run manager") all += level + msg + "\n";
  }
  void Debug(const std::string& l) override { Add("D ", l); }
  void Error(const std::string& l) override { Add("E ", l); }
  void Info(const std::string& l) override { Add("I ", l); }
  void Warn(const std::string& l) override { Add("W ", l); }
};

std::string Trace(const char* fail, Lines& lines) {
  char path[] = "/tmp/patch_test_XXXXXX";
  int fd = ::mkstemp(path);
  ::close(fd);
  ::setenv("TUMO_PAT_TRACE", path, 1);
  if (fail) ::setenv("TUMO_PAT_FAIL", fail, 1);
  else ::unsetenv("TUMO_PAT_FAIL");
  logs::SetSink(&lines);
  PatchInit();
  // Detaches the sink before returning, since lines belongs to the caller and ends with its loop
  // pass.
  logs::SetSink(nullptr);
  ::unsetenv("TUMO_PAT_TRACE");
  ::unsetenv("TUMO_PAT_FAIL");
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::remove(path);
  return ss.str();
}

TEST(Patch, RegistrationCallsAndOutcomes) {
  const std::string record = "module 746f6c76" + std::string(56, '0') + "\n";  // "tolv" and 28 zero bytes
  struct Case {
    const char* fail;
    std::string trace;
    std::string log;
  } cases[] = {
      {nullptr, "talex\n" + record, "I [patch]init success\n"},
      {"talex=5", "talex\n", "E [patch]talex patch init fail, ret=5\n"},
      {"module=7,restore=1", "talex\n" + record, "E [patch]tumo patch module init fail, ret=7\n"},
  };
  for (auto& c : cases) {
    Lines lines;
    EXPECT_EQ(Trace(c.fail, lines), c.trace) << (c.fail ? c.fail : "");
    EXPECT_EQ(lines.all, c.log) << (c.fail ? c.fail : "");
  }
}

}  // namespace
