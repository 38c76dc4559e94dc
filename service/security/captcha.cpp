/*
 * Draws captcha images and checks what was typed against the answer kept in the session. A request
 * picks the characters, paints them as palette indices on a pixel grid, adds a line and dots, and
 * encodes the grid as PNG; the answer is stored under "captchaString". The check swaps that entry
 * out before comparing, so a new image is needed after each attempt. The glyph table is built once
 * and shared, while each image has its own drawing state.
 */
#include "service/security/captcha.h"

#include <png.h>

#include <cmath>
#include <csetjmp>
#include <numbers>

#include "common/rt/json_writer.h"
#include "common/rt/text.h"
#include "common/tolvutils/base64.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/utils/random.h"

namespace service::security {

namespace logs = ziv::core::logs;
using common::rt::Error;
using ziv::core::sessions::Value;

namespace {

std::atomic<bool> g_captchaSwitch{false};

constexpr int kCentreY = kCaptchaHeight / 2;

// The glyphs other than "2" are drawn on a grid of 5 x 9 and doubled in both directions (strokes two
// cells thick), the eleventh column left empty.
struct SmallGlyph {
  char ch;
  const char* rows[9];
};
constexpr SmallGlyph kSmall[] = {
    {'3', {".###.", "#...#", "....#", "....#", "..##.", "....#", "....#", "#...#", ".###."}},
    {'4', {"...#.", "..##.", ".#.#.", "#..#.", "#..#.", "#####", "...#.", "...#.", "...#."}},
    {'5', {"#####", "#....", "#....", "####.", "....#", "....#", "....#", "#...#", ".###."}},
    {'6', {"..##.", ".#...", "#....", "####.", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'7', {"#####", "....#", "...#.", "...#.", "..#..", "..#..", ".#...", ".#...", ".#..."}},
    {'8', {".###.", "#...#", "#...#", "#...#", ".###.", "#...#", "#...#", "#...#", ".###."}},
    {'9', {".###.", "#...#", "#...#", "#...#", ".####", "....#", "....#", "...#.", ".##.."}},
    {'A', {"..#..", ".#.#.", "#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'B', {"####.", "#...#", "#...#", "#...#", "####.", "#...#", "#...#", "#...#", "####."}},
    {'C', {".###.", "#...#", "#....", "#....", "#....", "#....", "#....", "#...#", ".###."}},
    {'D', {"####.", "#...#", "#...#", "#...#", "#...#", "#...#", "#...#", "#...#", "####."}},
    {'E', {"#####", "#....", "#....", "#....", "####.", "#....", "#....", "#....", "#####"}},
    {'F', {"#####", "#....", "#....", "#....", "####.", "#....", "#....", "#....", "#...."}},
    {'G', {".###.", "#...#", "#....", "#....", "#.###", "#...#", "#...#", "#...#", ".###."}},
    {'H', {"#...#", "#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#", "#...#"}},
    {'J', {"..###", "...#.", "...#.", "...#.", "...#.", "...#.", "#..#.", "#..#.", ".##.."}},
    {'K', {"#...#", "#..#.", "#.#..", "##...", "##...", "#.#..", "#..#.", "#...#", "#...#"}},
    {'L', {"#....", "#....", "#....", "#....", "#....", "#....", "#....", "#....", "#####"}},
    {'M', {"#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#", "#...#", "#...#"}},
    {'N', {"#...#", "##..#", "##..#", "#.#.#", "#.#.#", "#..##", "#..##", "#...#", "#...#"}},
    {'P', {"####.", "#...#", "#...#", "#...#", "####.", "#....", "#....", "#....", "#...."}},
    {'Q', {".###.", "#...#", "#...#", "#...#", "#...#", "#...#", "#.#.#", "#..#.", ".##.#"}},
    {'R', {"####.", "#...#", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#", "#...#"}},
    {'T', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}},
    {'U', {"#...#", "#...#", "#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'V', {"#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", ".#.#.", "..#..", "..#.."}},
    {'W', {"#...#", "#...#", "#...#", "#...#", "#.#.#", "#.#.#", "#.#.#", "##.##", "#...#"}},
    {'X', {"#...#", "#...#", ".#.#.", ".#.#.", "..#..", ".#.#.", ".#.#.", "#...#", "#...#"}},
    {'Y', {"#...#", "#...#", ".#.#.", ".#.#.", "..#..", "..#..", "..#..", "..#..", "..#.."}},
    {'Z', {"#####", "....#", "...#.", "...#.", "..#..", ".#...", ".#...", "#....", "#####"}},
};

// "2" as drawn on the full grid.
constexpr const char* kTwo[kGlyphRows] = {
    "...XXXX....", ".XXXXXXXX..", "XXX....XXX.", ".X......XX.", "........XX.", "........XX.",
    "........XX.", ".......XX..", ".......XX..", "......XX...", ".....XX....", "....XXX....",
    "...XXX.....", "..XXX......", ".XXX.......", ".XX........", "XXXXXXXXXXX", "XXXXXXXXXXX"};

// The "2" is copied cell for cell and gets index 0; the others follow in table order. Halving row
// and column doubles each small cell: cell (5, 3) comes from row 2, column 1. The loop stops
// before the eleventh column, which would halve to 5, past the small grid, and stays blank from
// the zero initialisation.
std::vector<Glyph> MakeGlyphs() {
  std::vector<Glyph> g;
  Glyph two{'2', {}};
  for (int r = 0; r < kGlyphRows; ++r)
    for (int c = 0; c < kGlyphCols; ++c) two.cells[r * kGlyphCols + c] = kTwo[r][c] == 'X';
  g.push_back(two);
  for (const auto& s : kSmall) {
    Glyph x{s.ch, {}};
    for (int r = 0; r < kGlyphRows; ++r)
      for (int c = 0; c < kGlyphCols - 1; ++c) x.cells[r * kGlyphCols + c] = s.rows[r / 2][c / 2] == '#';
    g.push_back(x);
  }
  return g;
}

// Collects the encoder's output: libpng hands the bytes over in pieces, and each is appended to
// the string.
struct PngOut {
  std::string* out;
  static void Write(png_structp p, png_bytep data, png_size_t n) {
    static_cast<PngOut*>(png_get_io_ptr(p))->out->append(reinterpret_cast<const char*>(data), n);
  }
  // Nothing needs flushing, but a null function would make libpng use its stdio default, which
  // takes the pointer for a FILE.
  static void Flush(png_structp) {}
};

}  // namespace

bool CaptchaSwitch() { return g_captchaSwitch.load(); }
void SetCaptchaSwitch(bool on) { g_captchaSwitch.store(on); }

const std::vector<Glyph>& Glyphs() {
  // Built on first use, with concurrent first calls waiting for each other, and never freed, so
  // references stay valid during process exit.
  static const auto* g = new std::vector<Glyph>(MakeGlyphs());
  return *g;
}

Error CryptoUniform(uint32_t n, uint32_t& out) {
  if (n == 0) return Error("empty range");
  // Draws at or above the largest multiple of n are drawn again, so every value is equally likely.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % n;
  for (;;) {
    uint32_t v = 0;
    Error err;
    size_t got = ziv::core::utils::ReadRandom(reinterpret_cast<uint8_t*>(&v), sizeof v, err);
    if (err) return err;
    // A short read would leave some bytes of v at zero and spoil the distribution, so it counts as
    // a failure; out is written only on success.
    if (got != sizeof v) return Error("cannot get enough length random bytes");
    if (v < limit) {
      out = v % n;
      return {};
    }
  }
}

int Intn(int min, int max) {
  if (max <= min) return min;
  uint32_t v = 0;
  if (Error err = CryptoUniform(static_cast<uint32_t>(max - min), v)) {
    logs::Error("rand int err=%s", err);
    // This 0 can lie outside [min, max), so callers that divide by the result must guard against
    // it.
    return 0;
  }
  return min + static_cast<int>(v);
}

// ---- drawing ----

captchaPng::captchaPng() : pix_(static_cast<size_t>(kCaptchaWidth) * kCaptchaHeight, 0) {}

void captchaPng::drawCircle(int x, int y, uint8_t index) {
  const int pts[5][2] = {{x, y}, {x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}};
  for (const auto& p : pts) {
    // Callers may pass centres at or beyond the edge; without this test a pixel would land in the
    // neighbouring row or outside the buffer.
    if (p[0] < 0 || p[0] >= kCaptchaWidth || p[1] < 0 || p[1] >= kCaptchaHeight) continue;
    pix_[static_cast<size_t>(p[1]) * kCaptchaWidth + p[0]] = index;
  }
}

// Each inked cell becomes a small cross, with centres two pixels apart so that neighbours join
// into solid strokes; a glyph is about 22 pixels wide and 36 high. Each row shifts by skew, from
// -0.70 to 0.69: with x = 20 and -0.70, row 17 starts at 20 - 11.9, cut to 8. With y = 26 the last
// row can fall on 60, just below the image, where drawCircle clips it.
void captchaPng::writeDigist(const Glyph& g, int x, int y) {
  const double skew = Intn(-70, 70) / 100.0;
  y += Intn(-1, 1);
  for (int row = 0; row < kGlyphRows; ++row) {
    const int left = row == 0 ? x : static_cast<int>(std::trunc(x + row * skew));
    for (int col = 0; col < kGlyphCols; ++col) {
      if (g.cells[row * kGlyphCols + col]) drawCircle(left + 2 * col, y + 2 * row, 1);
    }
  }
}

void captchaPng::writeLine() {
  const int a = Intn(5, 8);
  const int p = Intn(80, 120);
  // The period is 0 when the random source failed, and the fallback to 1 avoids dividing by it.
  const double d = 2 * std::numbers::pi / (p > 0 ? p : 1);
  const int dx = static_cast<int>(std::trunc(a * std::cos(30 * d)));
  for (int x = 0; x < kCaptchaWidth; ++x) {
    // The wave swings around the middle row. With a = 7 and p = 80, dx is -4, and x = 20 is a
    // quarter period, so the pixel is at (16, 37). It uses the ink index of the characters, so
    // colour does not set it apart.
    drawCircle(x + dx, kCentreY + static_cast<int>(std::trunc(a * std::sin(x * d))), 1);
  }
}

void captchaPng::writeChaos() {
  for (int i = 0; i < 20; ++i) {
    const int x = Intn(0, kCaptchaWidth);
    const int y = Intn(0, kCaptchaHeight - 1);
    // Upper bounds are exclusive, so the dots use indices 1 to 18.
    drawCircle(x, y, static_cast<uint8_t>(Intn(1, kCaptchaColors - 1)));
  }
}

// Must run before Encode, as the palette starts out all black.
void captchaPng::generateColor() {
  palette[0] = {0, 0, 0};
  for (int i = 1; i < kCaptchaColors; ++i) {
    for (auto& c : palette[i]) c = static_cast<uint8_t>(30 + Intn(0, 120));
  }
}

Error captchaPng::Encode(std::string& png) const {
  png.clear();
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!p) return Error("png: cannot start the encoder");
  png_infop info = png_create_info_struct(p);
  if (!info) {
    png_destroy_write_struct(&p, nullptr);
    return Error("png: cannot start the encoder");
  }
  PngOut out{&png};
  // Made before setjmp, so that an error jump does not skip the vector's construction or leave its
  // memory unreleased.
  std::vector<png_bytep> rows(kCaptchaHeight);
  for (int y = 0; y < kCaptchaHeight; ++y) {
    rows[y] = const_cast<png_bytep>(pix_.data() + static_cast<size_t>(y) * kCaptchaWidth);
  }
  png_color plte[kCaptchaColors];
  for (int i = 0; i < kCaptchaColors; ++i) plte[i] = {palette[i][0], palette[i][1], palette[i][2]};
  // One alpha value covers entry 0 alone; PNG treats palette entries beyond the list as opaque.
  png_byte alpha[1] = {0};
  // libpng reports errors by jumping back here, which the null error handlers above leave as the
  // default. Both structures are then freed and the partial output is dropped.
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_write_struct(&p, &info);
    png.clear();
    return Error("png: encoding failed");
  }
  png_set_write_fn(p, &out, &PngOut::Write, &PngOut::Flush);
  // The header goes in before the palette and the palette before the transparency, which refers to
  // its entries; the rows must be set before png_write_png.
  png_set_IHDR(p, info, kCaptchaWidth, kCaptchaHeight, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_PLTE(p, info, plte, kCaptchaColors);
  png_set_tRNS(p, info, alpha, 1, nullptr);
  png_set_rows(p, info, rows.data());
  png_write_png(p, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&p, &info);
  return {};
}

Error NewCaptcha(std::string& answer, std::string& png) {
  const auto& glyphs = Glyphs();
  int picked[kCaptchaLength];
  answer.clear();
  for (int& i : picked) {
    uint32_t v = 0;
    // The characters go through CryptoUniform directly because Intn hides a failure behind 0,
    // which would make the answer predictable. On error the partial answer is cleared.
    if (Error err = CryptoUniform(static_cast<uint32_t>(glyphs.size()), v)) {
      answer.clear();
      return err;
    }
    i = static_cast<int>(v);
    answer.push_back(glyphs[i].ch);
  }
  captchaPng img;
  img.generateColor();
  int x = Intn(15, 45);
  int y = Intn(15, 27);
  for (int i : picked) {
    img.writeDigist(glyphs[i], x, y);
    // Steps of 27 to 29 pixels leave a few pixels between glyphs 22 wide, before their slant.
    x += Intn(27, 30);
    y = Intn(15, 27);
  }
  // The line and the dots come last because they overwrite pixels of the characters.
  img.writeLine();
  img.writeChaos();
  return img.Encode(png);
}

bool CheckAndClearCaptcha(const ziv::core::sessions::SessionPtr& s, std::string_view typed) {
  if (!s) return false;
  // The swap comes before any comparison, so a wrong or empty attempt also uses up the answer.
  std::optional<Value> old = s->Swap("captchaString", Value::Text(""));
  std::string want;
  if (!old || old->ReadText(want) || want.empty() || typed.empty()) return false;
  // Answers hold digits and capitals, so raising the typed text is enough: "7kq2m" matches
  // "7KQ2M".
  return common::rt::ToUpper(typed) == want;
}

void SecurityController::Captcha(ziv::core::context::Transaction& t) {
  const auto& s = t.GetSession();
  if (!s) {
    logs::Error("[security]can't find session in request");
    // The code below uses s without another check and so relies on Abort not returning.
    t.Abort(400);
  }
  std::string image;
  // While the switch is off, the reply still has an "image" member, but empty, and the session's
  // answer is left as it was.
  if (CaptchaSwitch()) {
    std::string answer, png;
    if (Error err = NewCaptcha(answer, png)) {
      // No answer may stay usable when no new one could be drawn.
      s->Set("captchaString", Value::Text(""));
      logs::Error("[security]failure to draw captcha, err=%s", err);
      t.Abort(500);
    }
    // Stored only after the image was encoded, so the session does not hold an answer whose
    // picture was never made.
    s->Set("captchaString", Value::Text(std::move(answer)));
    image = common::tolvutils::Base64StdEncode(png);
  }
  std::string body;
  common::rt::JsonWriter(body).BeginObject().Key("image").String(image).EndObject();
  t.Output.SetHeader("Content-Type", "application/json; charset=utf-8");
  (void)t.WriteBody(body);
}

}  // namespace service::security
