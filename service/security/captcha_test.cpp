/*
 * Checks captcha drawing, random numbers and answer checking from the outside. The glyph table,
 * the dot drawing and the random range are each tested directly, while whole captchas are
 * generated and their PNG bytes decoded again with libpng, so size, palette and pixels are judged
 * as a viewer would get them. The last two tests put an answer into a real session over an
 * in-memory store and show that one comparison uses it up, even when two threads compare at once.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <sys/random.h>

#include <atomic>
#include <set>
#include <thread>

#include "common/rt/error.h"
#include "service/security/captcha.h"
#include "ziv/core/sessions/db/database.h"
#include "ziv/core/http/testing.h"
#include "ziv/core/sessions/manager.h"
#include "ziv/core/utils/random.h"

using namespace service::security;
using ziv::core::sessions::Value;

namespace {

const std::string kAlphabet = "23456789ABCDEFGHJKLMNPQRTUVWXYZ";

// What a PNG decodes to.
struct Decoded {
  png_uint_32 width = 0, height = 0;
  int depth = 0, colorType = 0, paletteSize = 0, transCount = 0;
  std::vector<png_color> palette;
  // Holds just the entries the tRNS chunk lists, so it may be shorter than the palette; PNG treats
  // the palette entries after them as opaque.
  std::vector<uint8_t> alpha;
  std::vector<uint8_t> pixels;  // one index per pixel
};

struct Reader {
  const std::string* data;
  size_t pos = 0;
  static void Read(png_structp p, png_bytep out, png_size_t n) {
    auto* r = static_cast<Reader*>(png_get_io_ptr(p));
    // png_error does not return: it jumps to the setjmp point in Decode, so truncated data never
    // reaches the memcpy.
    if (r->pos + n > r->data->size()) png_error(p, "short");
    memcpy(out, r->data->data() + r->pos, n);
    r->pos += n;
  }
};

bool Decode(const std::string& bytes, Decoded& d) {
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  Reader r{&bytes};
  // libpng reports a failure in the calls below by jumping back here with a non-zero value; the
  // read structures are then freed and the caller gets false.
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_read_struct(&p, &info, nullptr);
    return false;
  }
  png_set_read_fn(p, &r, &Reader::Read);
  // The identity transform leaves palette indices unexpanded, so at depth 8 a row is exactly width
  // bytes, which the row copy below relies on.
  png_read_png(p, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_get_IHDR(p, info, &d.width, &d.height, &d.depth, &d.colorType, nullptr, nullptr, nullptr);
  png_colorp plte = nullptr;
  png_get_PLTE(p, info, &plte, &d.paletteSize);
  d.palette.assign(plte, plte + d.paletteSize);
  png_bytep trans = nullptr;
  png_get_tRNS(p, info, &trans, &d.transCount, nullptr);
  if (trans) d.alpha.assign(trans, trans + d.transCount);
  png_bytepp rows = png_get_rows(p, info);
  for (png_uint_32 y = 0; y < d.height; ++y) d.pixels.insert(d.pixels.end(), rows[y], rows[y] + d.width);
  png_destroy_read_struct(&p, &info, nullptr);
  return true;
}


std::shared_ptr<ziv::core::sessions::SessionManager> Manager() {
  static ziv::core::config::SessionConfig conf;  // the managers keep a reference
  ziv::core::sessions::ManagerOptions o;
  o.db = std::make_shared<ziv::core::sessions::db::MemDB>();
  o.startGC = false;
  std::shared_ptr<ziv::core::sessions::SessionManager> m;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and would not compile in a
  // function that returns one.
  EXPECT_FALSE(ziv::core::sessions::NewSessionManager("memory", conf, m, o));
  return m;
}

}  // namespace

TEST(Captcha, GlyphTableHoldsTheAlphabetInOrderWithTheGivenTwo) {
  const auto& g = Glyphs();
  ASSERT_EQ(g.size(), 31u);
  std::string chars;
  // Equal drawings collapse in the set, so 31 shapes for 31 glyphs means no two characters look
  // the same.
  std::set<std::array<uint8_t, kGlyphCols * kGlyphRows>> shapes;
  for (const auto& x : g) {
    chars.push_back(x.ch);
    shapes.insert(x.cells);
    int ink = 0;
    for (auto c : x.cells) ink += c;
    EXPECT_GT(ink, 30) << x.ch;
  }
  EXPECT_EQ(chars, kAlphabet);
  EXPECT_EQ(shapes.size(), 31u);
  // "2", row 0, row 3 and row 17.
  auto row = [&](int r) {
    std::string s;
    for (int c = 0; c < kGlyphCols; ++c) s.push_back(g[0].cells[r * kGlyphCols + c] ? 'X' : '.');
    return s;
  };
  EXPECT_EQ(row(0), "...XXXX....");
  EXPECT_EQ(row(3), ".X......XX.");
  EXPECT_EQ(row(16), "XXXXXXXXXXX");
}

// A new captcha: five characters of the alphabet, and a 200 x 60 PNG of palette type with 20 entries,
// entry 0 transparent, the others opaque colours of channels 30 to 149, and ink of those entries.
TEST(Captcha, ImageDecodesBack) {
  std::set<std::string> answers;
  for (int i = 0; i < 20; ++i) {
    std::string answer, png;
    ASSERT_FALSE(NewCaptcha(answer, png));
    ASSERT_EQ(answer.size(), 5u);
    for (char c : answer) EXPECT_NE(kAlphabet.find(c), std::string::npos) << answer;
    answers.insert(answer);
    Decoded d;
    ASSERT_TRUE(Decode(png, d));
    EXPECT_EQ(d.width, 200u);
    EXPECT_EQ(d.height, 60u);
    EXPECT_EQ(d.depth, 8);
    EXPECT_EQ(d.colorType, PNG_COLOR_TYPE_PALETTE);
    // ASSERT, since the loop below indexes the palette up to 19.
    ASSERT_EQ(d.paletteSize, 20);
    ASSERT_EQ(d.alpha, std::vector<uint8_t>{0});
    for (int k = 1; k < 20; ++k) {
      for (int ch : {d.palette[k].red, d.palette[k].green, d.palette[k].blue}) {
        EXPECT_GE(ch, 30);
        EXPECT_LE(ch, 149);
      }
    }
    size_t ink = 0;
    for (uint8_t px : d.pixels) {
      EXPECT_LT(px, 19);  // noise uses 1 to 18
      ink += px != 0;
    }
    EXPECT_GT(ink, 300u);
  }
  // There are 31^5 = 28,629,151 possible answers, so repeats among 20 are rare; a stuck generator
  // would leave a single one.
  EXPECT_GT(answers.size(), 15u);
}

// Dots are clipped at every edge, never wrapped into the next row or column.
TEST(Captcha, DotsAtTheEdgesAreClipped) {
  captchaPng img;
  img.drawCircle(199, 30, 3);
  img.drawCircle(0, 0, 4);
  img.drawCircle(100, 59, 5);
  img.drawCircle(200, 10, 6);  // outside: only its left neighbour lies inside
  img.drawCircle(-2, -2, 7);   // wholly outside
  EXPECT_EQ(img.At(199, 30), 3);
  EXPECT_EQ(img.At(198, 30), 3);
  EXPECT_EQ(img.At(199, 29), 3);
  EXPECT_EQ(img.At(199, 31), 3);
  EXPECT_EQ(img.At(0, 31), 0);  // x 200 of row 30 would be x 0 of row 31
  EXPECT_EQ(img.At(0, 30), 0);
  EXPECT_EQ(img.At(0, 0), 4);
  EXPECT_EQ(img.At(1, 0), 4);
  EXPECT_EQ(img.At(0, 1), 4);
  EXPECT_EQ(img.At(199, 59), 0);  // x -1 of row 0 would wrap to the end of the image
  EXPECT_EQ(img.At(100, 59), 5);
  EXPECT_EQ(img.At(100, 0), 0);  // y 60 of x 100 would wrap to the top
  EXPECT_EQ(img.At(199, 10), 6);
  EXPECT_EQ(img.At(0, 11), 0);
  // Counts the whole image to catch stray pixels that the probes above miss. A dot is its centre
  // and four direct neighbours: (199,30) and (100,59) lose one each and keep 4, (0,0) loses two
  // and keeps 3, and (200,10) keeps only (199,10).
  int set = 0;
  for (int y = 0; y < kCaptchaHeight; ++y)
    for (int x = 0; x < kCaptchaWidth; ++x) set += img.At(x, y) != 0;
  EXPECT_EQ(set, 4 + 3 + 4 + 1);
}

TEST(Captcha, IntnStaysInRangeAndFailsToZero) {
  std::set<int> seen;
  for (int i = 0; i < 2000; ++i) {
    int v = Intn(-1, 1);
    EXPECT_TRUE(v == -1 || v == 0);
    int w = Intn(15, 27);
    EXPECT_GE(w, 15);
    EXPECT_LT(w, 27);
    seen.insert(w);
  }
  // The upper bound is excluded, so 15 to 26 gives 12 values, and 2000 draws practically surely
  // hit each.
  EXPECT_EQ(seen.size(), 12u);
  EXPECT_EQ(Intn(5, 5), 5);
  // This source stays in force until the last line of the test restores the system one. The checks
  // between are EXPECT, so a failing one cannot return early and leave later tests without
  // randomness.
  ziv::core::utils::SetRandomSource([](uint8_t*, size_t, common::rt::Error& err) -> size_t {
    err = common::rt::Error("no entropy");
    return 0;
  });
  EXPECT_EQ(Intn(15, 27), 0);
  // Starts non-empty to show that a failed call clears the old answer.
  std::string answer = "old", png;
  EXPECT_TRUE(NewCaptcha(answer, png));
  EXPECT_TRUE(answer.empty());
  ziv::core::utils::SetRandomSource(&ziv::core::utils::OsRandom);
}

// The comparison: upper-cased input against the stored answer, which every comparison clears.
TEST(Captcha, CompareClearsTheAnswer) {
  auto m = Manager();
  ziv::core::http::testing::TestRequest r("GET", "/");
  ziv::core::http::testing::RecordingWriter w;
  ziv::core::sessions::SessionPtr s;
  ASSERT_FALSE(m->Start(w, r.req, s));
  struct Case {
    const char* stored;
    const char* typed;
    bool ok;
  } cases[] = {{"AB3CD", "ab3cd", true}, {"AB3CD", "AB3CD", true}, {"AB3CD", "AB3CE", false},
               {"AB3CD", "", false},     {"", "", false},            {nullptr, "", false}};
  for (const auto& c : cases) {
    // The nullptr case stores nothing and so meets the answer already cleared by the case before;
    // empty input must not match that.
    if (c.stored) s->Set("captchaString", Value::Text(c.stored));
    EXPECT_EQ(CheckAndClearCaptcha(s, c.typed), c.ok) << (c.stored ? c.stored : "-") << "/" << c.typed;
    EXPECT_FALSE(CheckAndClearCaptcha(s, c.typed));  // never twice
    std::string left;
    EXPECT_FALSE(s->Get("captchaString")->ReadText(left));
    EXPECT_EQ(left, "");
  }
  EXPECT_FALSE(CheckAndClearCaptcha(nullptr, "AB3CD"));
}

// Two logins racing on one answer: exactly one passes.
TEST(Captcha, TwoThreadsCannotBothPassOneAnswer) {
  auto m = Manager();
  for (int round = 0; round < 200; ++round) {
    ziv::core::http::testing::TestRequest r("GET", "/");
    ziv::core::http::testing::RecordingWriter w;
    ziv::core::sessions::SessionPtr s;
    ASSERT_FALSE(m->Start(w, r.req, s));
    s->Set("captchaString", Value::Text("XY7ZQ"));
    std::atomic<int> passed{0};
    // Holds both threads until both exist, so that their comparisons overlap as closely as
    // possible.
    std::atomic<bool> go{false};
    std::thread a([&] {
      while (!go) {}
      passed += CheckAndClearCaptcha(s, "xy7zq");
    });
    std::thread b([&] {
      while (!go) {}
      passed += CheckAndClearCaptcha(s, "XY7ZQ");
    });
    go = true;
    // Both joins come before the ASSERT: returning with a joinable thread would terminate the
    // process, and the threads use this round's locals by reference.
    a.join();
    b.join();
    ASSERT_EQ(passed.load(), 1) << round;
  }
}
