/*
 * Exercises the ZIP writer and the unpacker on real files in a temporary directory. Most unpacking
 * tests build an archive with MakeZip, run UnZip into dest and look at the error and at what is on
 * disk. Archives from ZipFileCompress are read back through libzip, so the writer is not judged by
 * this program's own reading code. The fixture fixes the umask and gives each test a fresh
 * directory.
 */
#include "common/tolvutils/zip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <atomic>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;
using namespace common::tolvutils;

namespace {

// Describes one entry for MakeZip. A nonzero mode is written with its type bits, which is how the
// tests make directory and link entries.
struct Item {
  std::string name;
  std::string data;
  uint16_t method = kZipDeflate;
  uint32_t mode = 0;  // 0: no mode recorded
};

std::string ReadAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void WriteAll(const std::string& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

class ZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters of this array, so it must be writable.
    char tmpl[] = "/tmp/zip_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // Only the path is set. The directory is left out so that tests can see whether UnZip creates
    // it and with which permissions.
    dest = dir + "/out";
    // Permission results depend on the umask, so it is pinned for the test and put back in
    // TearDown.
    oldMask = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask);
    fs::remove_all(dir);
  }

  // Writes an archive with the given entries through our own writer.
  std::string MakeZip(const std::vector<Item>& items, const std::string& name = "in.zip") {
    std::string path = dir + "/" + name;
    // O_TRUNC lets a test build several archives under the same default name.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    {
      ZipWriter w(fd, path);
      for (const Item& it : items) {
        ZipFileHeader h;
        h.Name = it.name;
        h.Method = it.method;
        h.HasMode = it.mode != 0;
        h.Mode = it.mode;
        EXPECT_FALSE(w.CreateHeader(h));
        EXPECT_FALSE(w.Write(it.data));
      }
      EXPECT_FALSE(w.Close());
    }
    ::close(fd);
    return path;
  }

  // Names and contents of an archive, read back with libzip.
  std::vector<std::pair<std::string, std::string>> ReadZip(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> out;
    int code = 0;
    // ZIP_CHECKCONS makes libzip compare the local headers with the central directory, which a
    // plain open does not do so strictly.
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    EXPECT_NE(za, nullptr) << code;
    if (!za) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
      zip_stat_t st;
      zip_stat_index(za, i, 0, &st);
      std::string data(st.size, '\0');
      zip_file_t* f = zip_fopen_index(za, i, 0);
      // The buffer has the declared size, so a shorter entry shows up as a lower count.
      EXPECT_EQ(zip_fread(f, data.data(), data.size()), static_cast<zip_int64_t>(data.size()));
      zip_fclose(f);
      out.push_back({st.name, data});
    }
    zip_discard(za);
    return out;
  }

  // Directory iteration has no fixed order, so the names are sorted before tests compare them. A
  // missing root gives an empty list.
  std::vector<std::string> Listing(const std::string& root) {
    std::vector<std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root));
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir, dest;
  mode_t oldMask = 0;
};

// ---------------------------------------------------------------- ZipFileCompress

TEST_F(ZipTest, CompressFilesAndBuffers) {
  fs::create_directories(dir + "/src/sub");
  WriteAll(dir + "/src/a.cfg", "alpha");
  ::chmod((dir + "/src/a.cfg").c_str(), 0640);
  const std::string archive = dir + "/diag.zip";
  // Of the three paths one is missing and one is a directory. Both are skipped without an error,
  // which leaves one file and two buffers, with the file first.
  Error err = ZipFileCompress(archive, {dir + "/src/a.cfg", dir + "/src/missing", dir + "/src/sub"},
                              {{std::string(100000, 'x'), "logs/b.txt"}, {"", "empty"}});
  ASSERT_FALSE(err) << err.Text();
  struct stat st;
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto entries = ReadZip(archive);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], (std::pair<std::string, std::string>{"a.cfg", "alpha"}));
  EXPECT_EQ(entries[1], (std::pair<std::string, std::string>{"logs/b.txt", std::string(100000, 'x')}));
  EXPECT_EQ(entries[2], (std::pair<std::string, std::string>{"empty", ""}));

  int code = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &code);
  ASSERT_NE(za, nullptr);
  zip_stat_t zs;
  zip_stat_index(za, 0, 0, &zs);
  EXPECT_EQ(zs.comp_method, ZIP_CM_STORE);
  zip_stat_index(za, 1, 0, &zs);
  EXPECT_EQ(zs.comp_method, ZIP_CM_DEFLATE);
  // Shows that the data was really compressed, as 100000 equal bytes shrink to less than 1000.
  EXPECT_LT(zs.comp_size, 1000u);
  zip_discard(za);

  // The same archive unpacks with the file's permission bits.
  ASSERT_FALSE(UnZip(dest, archive, [](const ZipEntry& e) -> std::optional<std::string> {
    // Skips logs/b.txt, so a.cfg and the empty entry are unpacked.
    if (e.Name.find('/') != std::string::npos) return std::nullopt;
    return e.Name;
  }));
  EXPECT_EQ(ReadAll(dest + "/a.cfg"), "alpha");
  ASSERT_EQ(::stat((dest + "/a.cfg").c_str(), &st), 0);
  // The umask 022 takes nothing away from 0640, nor from the 0750 of the created destination
  // below.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  struct stat ds;
  ASSERT_EQ(::stat(dest.c_str(), &ds), 0);
  EXPECT_EQ(ds.st_mode & 0777, 0750u);
}

// Links count by where they lead: one inside the directory is taken, one to its parent or to an
// absolute path is not.
TEST_F(ZipTest, CompressTakesOnlyRegularFilesOfTheirDirectory) {
  fs::create_directories(dir + "/col");
  WriteAll(dir + "/col/a.log", "aaaa");
  WriteAll(dir + "/outside.log", "secret");
  ASSERT_EQ(::symlink("a.log", (dir + "/col/in.log").c_str()), 0);
  ASSERT_EQ(::symlink("../outside.log", (dir + "/col/out.log").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir + "/col/zero.log").c_str()), 0);
  // Nothing ever writes to this FIFO, so an open that waited for a writer would hang the test.
  ASSERT_EQ(::mkfifo((dir + "/col/fifo.log").c_str(), 0600), 0);
  const std::string archive = dir + "/col.zip";
  std::vector<std::string> files;
  for (const char* n : {"a.log", "in.log", "out.log", "zero.log", "fifo.log"}) files.push_back(dir + "/col/" + n);
  ASSERT_FALSE(ZipFileCompress(archive, files, {}));
  auto entries = ReadZip(archive);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (std::pair<std::string, std::string>{"a.log", "aaaa"}));
  // The entry has the name of the link and the content of the file it points to.
  EXPECT_EQ(entries[1], (std::pair<std::string, std::string>{"in.log", "aaaa"}));
  // A file that grows while it is copied is taken up to the size it had when opened.
  WriteAll(dir + "/col/grow.log", std::string(200000, 'g'));
  std::atomic<bool> stop{false};
  // Appends 'h' blocks during the compression. The start is all 'g', so the data shows which part
  // was copied.
  std::thread writer([&] {
    while (!stop) {
      std::ofstream(dir + "/col/grow.log", std::ios::app) << std::string(65536, 'h');
    }
  });
  Error err = ZipFileCompress(archive, {dir + "/col/grow.log"}, {});
  stop = true;
  writer.join();
  ASSERT_FALSE(err) << err.Text();
  entries = ReadZip(archive);
  ASSERT_EQ(entries.size(), 1u);
  // The thread may append before the file is opened, so 200000 is a lower bound and not the exact
  // size.
  EXPECT_GE(entries[0].second.size(), 200000u);
  EXPECT_LT(entries[0].second.size(), fs::file_size(dir + "/col/grow.log") + 1);
  // Appended bytes can only follow the first 200000, so an earlier 'h' would mean mixed-up data.
  EXPECT_EQ(entries[0].second.find('h') == std::string::npos || entries[0].second.find('h') >= 200000u, true);
  // Nothing is left beside the archive.
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

TEST_F(ZipTest, CompressFailures) {
  Error err = ZipFileCompress(dir + "/no/such/dir/x.zip", {}, {});
  ASSERT_TRUE(err);
  // The message names the archive that was asked for, not the temporary file that could not be
  // created.
  EXPECT_NE(err.Text().find("no/such/dir/x.zip"), std::string::npos);

  // Only a regular file is replaced: a device or a directory of that name stays as it is.
  fs::create_directories(dir + "/adir");
  err = ZipFileCompress(dir + "/adir", {}, {{"data", "a.txt"}});
  ASSERT_TRUE(err);
  EXPECT_TRUE(fs::is_directory(dir + "/adir"));
  // Runs only where the process may write to the device, since elsewhere a refusal would prove
  // little.
  if (::access("/dev/null", W_OK) == 0) {
    err = ZipFileCompress("/dev/null", {}, {{"data", "a.txt"}});
    ASSERT_TRUE(err);
    struct stat st;
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
  }
}

// ---------------------------------------------------------------- UnZip limits

TEST_F(ZipTest, EntryCountLimit) {
  // 1023 is the highest count accepted, and one more entry is refused.
  for (int n : {1023, 1024}) {
    std::vector<Item> items;
    for (int i = 0; i < n; ++i) items.push_back({std::to_string(i) + ".f", "x", kZipStore});
    const std::string archive = MakeZip(items);
    fs::remove_all(dest);
    Error err = UnZip(dest, archive);
    if (n == 1023) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(Listing(dest).size(), 1023u);
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Is(ErrUnzipTooManyFile()));
      EXPECT_EQ(err.Text(), "unzip file has too many file");
      // The count is checked before the destination is created, so not even an empty directory
      // appears.
      EXPECT_FALSE(fs::exists(dest));
    }
  }
}

// Covers the limit for a single file on both sides: exactly 20971520 bytes unpack and one byte
// more does not.
TEST_F(ZipTest, EntrySizeLimit) {
  const std::string exact = MakeZip({{"page.bin", std::string(kUnzipMaxFileSize, 'z')}}, "exact.zip");
  ASSERT_FALSE(UnZip(dest, exact));
  EXPECT_EQ(fs::file_size(dest + "/page.bin"), kUnzipMaxFileSize);

  // A refused entry leaves the page it would have replaced in place.
  WriteAll(dest + "/index.html", "old page");
  const std::string over =
      MakeZip({{"ok.txt", "fine"}, {"index.html", std::string(kUnzipMaxFileSize + 1, 'z')}}, "over.zip");
  Error err = UnZip(dest, over);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrZipFileTooBig()));
  // The size is checked before the existing target is removed, so the old page survives the
  // refusal.
  EXPECT_EQ(ReadAll(dest + "/index.html"), "old page");
  EXPECT_EQ(ReadAll(dest + "/ok.txt"), "fine");  // entries before the failure stay
}

TEST_F(ZipTest, TotalSizeLimit) {
  std::vector<Item> items;
  // Ten files of 20971520 bytes add up to 209715200, exactly the total limit, so each file and the
  // sum are still accepted.
  for (int i = 0; i < 10; ++i) items.push_back({std::to_string(i) + ".p", std::string(kUnzipMaxFileSize, '\0')});
  items.push_back({"d/", "", kZipStore, S_IFDIR | 0755});  // directories count nothing
  const std::string full = MakeZip(items, "full.zip");
  ASSERT_FALSE(UnZip(dest, full));
  // One more byte makes 209715201. The entry itself is tiny, so only the sum can cause the
  // refusal.
  items.push_back({"last", "1"});
  const std::string over = MakeZip(items, "over.zip");
  fs::remove_all(dest);
  Error err = UnZip(dest, over);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrZipFileTooBig()));
  EXPECT_FALSE(fs::exists(dest + "/last"));
}

TEST_F(ZipTest, FilterSelectsRenamesAndCountsOnlyKeptEntries) {
  const std::string archive = MakeZip({{"pkg/page.html", "<p>"},
                                       {"pkg/huge.bin", std::string(kUnzipMaxFileSize + 1, '\0')},
                                       {"pkg/style_page.css", "css"}});
  fs::create_directories(dest);
  Error err = UnZip(dest, archive, [](const ZipEntry& e) -> std::optional<std::string> {
    // huge.bin is over the limit for one file, but it is dropped here before the limits apply. The
    // others lose the four characters of "pkg/".
    if (e.Name.find("page") == std::string::npos) return std::nullopt;
    return e.Name.substr(4);
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Listing(dest), (std::vector<std::string>{"page.html", "style_page.css"}));
  EXPECT_EQ(ReadAll(dest + "/page.html"), "<p>");
}

// ---------------------------------------------------------------- UnZip safety

TEST_F(ZipTest, NamesLeavingTheDestinationAreRefused) {
  // "a/../b" would end up inside the destination and is refused all the same. In the last case the
  // stored name is harmless and the filter returns the bad one, which shows that the check comes
  // after the filter.
  struct Case {
    std::string name;
    bool viaFilter;
  } cases[] = {
      {"../evil", false}, {"/evil", false}, {"a/../../evil", false}, {"a/../b", false},
      {"..", false},      {"../", false},   {"ok", true},
  };
  for (const Case& c : cases) {
    fs::remove_all(dest);
    const std::string archive = MakeZip({{"first", "1"}, {c.viaFilter ? "ok" : c.name, "x"}});
    UnZipFilter filter;
    if (c.viaFilter) filter = [](const ZipEntry& e) -> std::optional<std::string> {
      return e.Name == "ok" ? "../../evil" : e.Name;
    };
    // The destination lies two levels below dir, so a file that climbed out by one or two levels
    // would still appear in the listing.
    Error err = UnZip(dest + "/inner", archive, filter);
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.Text().find("leaves the destination"), std::string::npos) << err.Text();
    EXPECT_EQ(Listing(dir), (std::vector<std::string>{"in.zip", "out", "out/inner", "out/inner/first"})) << c.name;
  }
}

TEST_F(ZipTest, NoSymbolicLinksAreCreatedOrFollowed) {
  const std::string outside = dir + "/outside.txt";
  WriteAll(outside, "keep");
  // A link entry is refused.
  std::string archive = MakeZip({{"link", outside, kZipStore, S_IFLNK | 0777}});
  // UnZip creates dest before it reaches the refused entry, and the link placed there next relies
  // on that.
  Error err = UnZip(dest, archive);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("symbolic link"), std::string::npos);
  EXPECT_FALSE(fs::is_symlink(dest + "/link"));

  // A link already at the target is replaced by a file; what it pointed at stays untouched.
  fs::create_symlink(outside, dest + "/page.html");
  archive = MakeZip({{"page.html", "new"}});
  ASSERT_FALSE(UnZip(dest, archive));
  EXPECT_FALSE(fs::is_symlink(dest + "/page.html"));
  EXPECT_EQ(ReadAll(dest + "/page.html"), "new");
  EXPECT_EQ(ReadAll(outside), "keep");
}

TEST_F(ZipTest, PermissionBitsAreMasked) {
  // The set-user-id, set-group-id and sticky bits are dropped: 01755 and 06755 both become 0755.
  // The last entry records no mode, so it gets 0666, and the umask 022 makes that 0644.
  const std::string archive = MakeZip({{"d/", "", kZipStore, S_IFDIR | 01755},
                                       {"d/run", "#!", kZipStore, S_IFREG | 06755},
                                       {"plain", "p", kZipStore, 0}});
  ASSERT_FALSE(UnZip(dest, archive));
  struct stat st;
  ASSERT_EQ(::stat((dest + "/d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((dest + "/d/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((dest + "/plain").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// An entry whose data disagrees with its header (size or checksum) is refused and leaves no file.
TEST_F(ZipTest, LyingEntriesAreRefused) {
  // The offsets follow the order in which Close writes the header: 16 bytes precede the checksum,
  // then come 4 bytes of checksum and 4 of compressed size, which puts the uncompressed size at
  // 24.
  struct Case {
    const char* name;
    size_t offset;  // field of the central directory header to patch
    uint32_t value;
  } cases[] = {
      {"declares fewer bytes than it holds", 24, 100},
      {"declares more bytes than it holds", 24, 2000000},
      {"wrong checksum", 16, 0x12345678},
  };
  for (const Case& c : cases) {
    fs::remove_all(dest);
    const std::string archive = MakeZip({{"bomb.bin", std::string(1000000, '\0')}});
    std::string bytes = ReadAll(archive);
    size_t cd = bytes.find(std::string("PK\x01\x02", 4));
    ASSERT_NE(cd, std::string::npos);
    // Patches the field in little-endian order. The false sizes stay far below the limit for one
    // file, so it is the comparison during the copy that must fail.
    for (int k = 0; k < 4; ++k) bytes[cd + c.offset + k] = static_cast<char>((c.value >> (8 * k)) & 0xff);
    WriteAll(archive, bytes);
    Error err = UnZip(dest, archive);
    EXPECT_TRUE(err) << c.name;
    // In the case with too large a size and the one with a wrong checksum, data has been written
    // before the error shows, so this also tests the removal of the partial file.
    EXPECT_FALSE(fs::exists(dest + "/bomb.bin")) << c.name;
  }
}

// A missing file and one that is no archive both fail at the opening, which comes before the
// destination is created.
TEST_F(ZipTest, UnreadableArchive) {
  Error err = UnZip(dest, dir + "/missing.zip");
  ASSERT_TRUE(err);
  WriteAll(dir + "/junk.zip", "not an archive");
  EXPECT_TRUE(UnZip(dest, dir + "/junk.zip"));
  EXPECT_FALSE(fs::exists(dest));
}

// Works on the text alone, so none of these paths need exist. A ".." at the root is dropped, while
// one that leads out of a relative path is kept, as in "a/../../b" giving "../b".
TEST(CleanPath, Lexical) {
  struct Case {
    const char *in, *want;
  } cases[] = {{"", "."}, {"a//b/./c/", "a/b/c"}, {"/../a/..", "/"}, {"a/../../b", "../b"}, {"/x/y/../z", "/x/z"}};
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
