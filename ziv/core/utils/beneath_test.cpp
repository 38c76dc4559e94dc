/*
 * Runs the same path-resolution checks twice, with the fallback walk forced and not forced, and
 * expects identical results and errno values. Each test builds temporary trees on disk, one
 * holding the root and one standing for the outside, and joins them with symbolic links. The
 * fixture sets the process-wide switch before a test and clears it afterwards.
 */
#include "ziv/core/utils/beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

#include "ziv/core/utils/files.h"

namespace {

namespace fs = std::filesystem;
using namespace ziv::core::utils;

// mkdtemp replaces the X's in the local array, and root keeps a copy. The destructor removes the
// tree with an error_code, so a failed removal does not throw.
struct TempTree {
  TempTree() {
    char tmpl[] = "/tmp/beneath_test.XXXXXX";
    root = ::mkdtemp(tmpl);
  }
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void File(const std::string& rel, size_t size) {
    fs::create_directories(fs::path(root + "/" + rel).parent_path());
    // The temporary stream closes at the end of the statement, so the size is on disk before any
    // check.
    std::ofstream(root + "/" + rel) << std::string(size, 'x');
  }
  void Link(const std::string& target, const std::string& rel) {
    fs::create_directories(fs::path(root + "/" + rel).parent_path());
    ASSERT_EQ(::symlink(target.c_str(), (root + "/" + rel).c_str()), 0);
  }
  Fd Open() const { return Fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)); }
  std::string root;
};

// The kernel's resolution and the element-by-element one give the same answers.
class Beneath : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { ziv::core::utils::detail::ForceManualResolve(GetParam()); }
  // The switch outlives the fixture, so leaving it on would affect later tests in the process.
  void TearDown() override { ziv::core::utils::detail::ForceManualResolve(false); }
};

TEST_P(Beneath, LinksInsideWorkLinksOutAndLoopsFail) {
  TempTree outside;
  outside.File("secret", 7);
  TempTree t;
  t.File("a/f.log", 3);
  t.Link("a", "in_dir");                      // a folder inside
  t.Link("../a/f.log", "b/up_inside");        // climbs, but stays inside
  t.Link(outside.root, "out_abs");            // absolute: leads out
  // root starts with "/", which gives a doubled separator that resolution ignores. The link is
  // relative, so it is the climbing that gets refused, not an absolute target.
  t.Link("../../../../../../../" + outside.root, "out_rel");  // climbs out
  // symlink() does not check its target, so loop1 can be made before loop2 exists.
  t.Link("loop2", "loop1");
  t.Link("loop1", "loop2");
  t.Link(".", "self");
  Fd root = t.Open();
  ASSERT_TRUE(root);
  struct stat st;
  ASSERT_TRUE(StatBeneath(root.get(), "in_dir/f.log", st));
  EXPECT_EQ(st.st_size, 3);
  ASSERT_TRUE(StatBeneath(root.get(), "b/up_inside", st));
  EXPECT_EQ(st.st_size, 3);
  ASSERT_TRUE(StatBeneath(root.get(), "", st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // A link to "." stays where it is, so repeating it must not change the result.
  ASSERT_TRUE(StatBeneath(root.get(), "self/self/a/f.log", st));
  Fd f(OpenBeneath(root.get(), "in_dir/f.log", O_RDONLY));
  ASSERT_TRUE(f);
  char buf[8] = {};
  EXPECT_EQ(::read(f.get(), buf, sizeof buf), 3);

  // Each case pins the errno as well as the failure. "a/f.log/x" gives ENOTDIR because a regular
  // file stands where a directory is needed.
  struct Refused {
    const char* rel;
    int err;
  } refused[] = {
      {"out_abs/secret", EXDEV}, {"out_abs", EXDEV}, {"out_rel/secret", EXDEV}, {"../x", EXDEV},
      {"loop1", ELOOP},          {"missing", ENOENT}, {"a/f.log/x", ENOTDIR},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.rel);
    // Cleared first so that a value left by the previous case cannot satisfy the check.
    errno = 0;
    EXPECT_LT(OpenBeneath(root.get(), r.rel, O_RDONLY), 0);
    EXPECT_EQ(errno, r.err);
  }
}

// Covers the overload that takes the directory as a path and opens it itself.
TEST_P(Beneath, ByDirectoryPath) {
  TempTree outside;
  outside.File("secret", 7);
  TempTree t;
  t.File("a/f.log", 3);
  t.Link(outside.root + "/secret", "out");
  int fd = OpenBeneath(t.root, "a/f.log");
  ASSERT_GE(fd, 0);
  ::close(fd);
  errno = 0;
  EXPECT_LT(OpenBeneath(t.root, "out"), 0);
  EXPECT_EQ(errno, EXDEV);
  EXPECT_LT(OpenBeneath(t.root, "/etc/passwd"), 0);
  EXPECT_EQ(errno, EXDEV);
}

// On a kernel without openat2 the "Kernel" runs also end up in the fallback walk.
INSTANTIATE_TEST_SUITE_P(Resolve, Beneath, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "Manual" : "Kernel"; });

}  // namespace
