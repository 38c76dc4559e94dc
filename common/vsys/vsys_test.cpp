#include "common/vsys/vsys.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

using namespace common::vsys;

namespace {

// No database service answers in these tests: a look-up that reaches the database fails, so the
// cases that pass show what is answered without it.
class Vsys : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QODB_HUB", "vsys_test_nobody_listens", 1);
    vsys_lib_release();
  }
  void TearDown() override { vsys_lib_release(); }
};

TEST_F(Vsys, WithoutTheLibraryEverythingIsPublic) {
  ASSERT_NE(vsys_lib_init("libdb_fwd_absent.so"), 0);
  ASSERT_EQ(LoadedVrfApi(), nullptr);
  for (uint16_t id : {0, 1, 4095, 65535}) {
    std::string name;
    EXPECT_FALSE(GetVsysNameByVsysId(id, name)) << id;
    EXPECT_EQ(name, "public");
  }
  for (const char* n : {"public", "red", "", "a-name-of-more-than-thirty-two-bytes"}) {
    uint16_t id = 9;
    EXPECT_FALSE(GetVsysIdByVsysName(n, id)) << n;
    EXPECT_EQ(id, 0) << n;
    EXPECT_FALSE(IsExistentByName(n)) << n;
  }
}

// The libraries by path: under AddressSanitizer dlopen does not search the program's RUNPATH (the
// black-box tests show the product finding "libdb_fwd.so" by name).
TEST_F(Vsys, WithTheLibraryOnlyTheRootIsAnsweredWithoutTheDatabase) {
  ASSERT_EQ(vsys_lib_init(VSYS_TEST_FWD_LIB), 0);
  ASSERT_NE(LoadedVrfApi(), nullptr);
  EXPECT_EQ(vsys_lib_init("another.so"), 0);  // loaded once
  std::string name;
  EXPECT_FALSE(GetVsysNameByVsysId(0, name));
  EXPECT_EQ(name, "public");
  EXPECT_EQ(GetVsysNameByVsysId(3, name).Text(), "GetVsysNameByVsysId error");
  uint16_t id = 9;
  EXPECT_FALSE(GetVsysIdByVsysName("public", id));
  EXPECT_EQ(id, 0);
  EXPECT_TRUE(IsExistentByName("public"));
  struct Case {
    std::string name;
    int glue;  // the glue's result (-1: refused before the database)
  } cases[] = {
      {std::string(31, 'n'), 180001},  // fits: goes to the database, which is not there
      {std::string(32, 'n'), -1},
      {std::string(40, 'n'), -1},
      {"red", 180001},
  };
  for (auto& c : cases) {
    uint16_t got = 7;
    EXPECT_EQ(vsys_db_get_vrfid_by_name(c.name.c_str(), &got), c.glue) << c.name;
    id = 7;
    EXPECT_EQ(GetVsysIdByVsysName(c.name, id).Text(), "GetVsysIdByVsysName error! ");
    EXPECT_EQ(id, 0);
    EXPECT_FALSE(IsExistentByName(c.name));
  }
  // A C look-up would stop at the NUL and find "public".
  const std::string withNul("public\0x", 8);
  EXPECT_EQ(GetVsysIdByVsysName(withNul, id).Text(), "GetVsysIdByVsysName error! ");
  EXPECT_FALSE(IsExistentByName(withNul));
  char small[4];
  EXPECT_EQ(vsys_db_get_vrfname_by_id(0, small, sizeof small), -1);  // "public" does not fit
  EXPECT_EQ(vsys_db_get_vrfname_by_id(0, small, 0), -1);
  EXPECT_EQ(vsys_db_get_vrfid_by_name(nullptr, &id), -1);
}

TEST_F(Vsys, ALibraryLackingACallIsNotUsed) {
  ASSERT_NE(vsys_lib_init(VSYS_TEST_FIXTURE_LIB), 0);
  EXPECT_EQ(LoadedVrfApi(), nullptr);
  uint16_t id = 9;
  EXPECT_FALSE(GetVsysIdByVsysName("red", id));
  EXPECT_EQ(id, 0);
  EXPECT_FALSE(IsExistentByName("public"));
  // The real library can still be opened afterwards.
  EXPECT_EQ(vsys_lib_init(VSYS_TEST_FWD_LIB), 0);
}

}  // namespace
