/*
 * Runs the sender against a simulated hub process and checks the request JSON, the returned codes
 * and concurrent calls. The order of the steps matters: the refused call comes before the
 * simulator starts, and the code set for "export" is still expected by the threads at the end.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "devsim/testing/sim_process.h"
#include "v8_fileop.h"

namespace {

using devsim::testing::BuildPath;
using devsim::testing::SimProcess;

// A hub name of this test process (abstract names are shared by the network namespace).
struct FileopHub {
  // The process id keeps parallel test runs from meeting on one name; the final 1 replaces a value
  // already in the environment.
  FileopHub() { ::setenv("V8_FILEOP_HUB", ("v8fileop_test_" + std::to_string(::getpid())).c_str(), 1); }
};

TEST(V8FileOp, RequestsAnswersAndErrors) {
  FileopHub hub;
  EXPECT_EQ(send_v8_file_op_msg(1, "upload", "t", "f"), V8_FILEOP_ERR_REFUSED);
  SimProcess sim({BuildPath("bin/fileopsim")});
  ASSERT_FALSE(sim.Wait([](const auto& e) { return e.at("ev") == "ready"; }).empty());
  EXPECT_EQ(send_v8_file_op_msg(7, "upload", "uploadSysFile", "x.bin"), 0);
  auto recv = sim.Wait([](const auto& e) { return e.at("ev") == "recv"; });
  EXPECT_EQ(boost::json::serialize(recv.at("req")),
            R"({"op":"fileop","index":7,"operation":"upload","type":"uploadSysFile","file":"x.bin"})");
  // Bytes that are not UTF-8 travel as U+FFFD.
  EXPECT_EQ(send_v8_file_op_msg(-3, "delete", "t", "a\xff" "b"), 0);
  recv = sim.Wait([](const auto& e) { return e.at("ev") == "recv"; }, std::chrono::seconds(30), 1);
  EXPECT_EQ(recv.at("req").at("file").as_string(), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(recv.at("req").at("index").as_int64(), -3);
  sim.Cmd("code export 42");
  EXPECT_EQ(send_v8_file_op_msg(1, "export", "t", "f"), 42);
  // The code set for "export" must not leak into another operation.
  EXPECT_EQ(send_v8_file_op_msg(1, "upload", "t", "f"), 0);
  EXPECT_EQ(send_v8_file_op_msg(1, nullptr, "t", "f"), V8_FILEOP_ERR_INVALID);
  EXPECT_EQ(send_v8_file_op_msg(1, "upload", "t", nullptr), V8_FILEOP_ERR_INVALID);
  // Calls from many threads at once each get their own answer.
  std::vector<std::thread> ts;
  // Each thread writes its own element and the vector isn't resized, so no lock is needed. A call
  // that returned anything but 42 fails the last loop.
  std::vector<int> rets(8, -1);
  for (int i = 0; i < 8; ++i) ts.emplace_back([&rets, i] { rets[i] = send_v8_file_op_msg(i, "export", "t", "f"); });
  for (auto& t : ts) t.join();
  for (int r : rets) EXPECT_EQ(r, 42);
}

}  // namespace
