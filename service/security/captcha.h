#pragma once
// The captcha of the login page: five characters drawn from the cryptographic source, their image
// (a 200 x 60 paletted PNG with the characters sheared, a wavy line and noise dots), and the one-time
// comparison the login makes with what the administrator typed.
//
//   std::string answer, png;
//   if (auto err = NewCaptcha(answer, png)) ...     // the source failed: no answer
//   bool ok = CheckAndClearCaptcha(session, typed);  // always clears the session's answer
#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/rt/error.h"
#include "ziv/core/router.h"
#include "ziv/core/sessions/session.h"

namespace service::security {

// Switched by the master ("0563", and the snapshot "0E9D"); off at process start.
bool CaptchaSwitch();
void SetCaptchaSwitch(bool on);

inline constexpr int kCaptchaWidth = 200;
inline constexpr int kCaptchaHeight = 60;
inline constexpr int kCaptchaColors = 20;
inline constexpr int kCaptchaLength = 5;
inline constexpr int kGlyphCols = 11;
inline constexpr int kGlyphRows = 18;

struct Glyph {
  char ch;
  std::array<uint8_t, kGlyphCols * kGlyphRows> cells;  // row after row, 1 ink
};
// The 31 glyphs: "2" to "9", "A" to "H", "J" to "N", "P", "Q", "R", "T" to "Z".
const std::vector<Glyph>& Glyphs();

// Uniform in [min, max) from the cryptographic source; on its failure logs "rand int err=%s" and
// gives 0. An empty range gives min.
int Intn(int min, int max);
// Uniform in [0, n) without bias; the source's error otherwise.
common::rt::Error CryptoUniform(uint32_t n, uint32_t& out);

// The drawing state of one image: one palette index per pixel.
class captchaPng {
 public:
  captchaPng();
  // The five pixels centre, left, right, above and below get the index; pixels outside are skipped.
  void drawCircle(int x, int y, uint8_t index);
  void writeDigist(const Glyph& g, int x, int y);
  void writeLine();
  void writeChaos();
  // The palette: entry 0 transparent, 1 to 19 opaque, each channel 30 to 149.
  void generateColor();
  uint8_t At(int x, int y) const { return pix_[static_cast<size_t>(y) * kCaptchaWidth + x]; }
  // The PNG bytes (colour type 3, depth 8, PLTE of 20, tRNS making entry 0 transparent).
  common::rt::Error Encode(std::string& png) const;

  std::array<std::array<uint8_t, 3>, kCaptchaColors> palette{};

 private:
  std::vector<uint8_t> pix_;
};

// Draws a new captcha: its answer and the PNG. Fails only when the characters cannot be drawn.
common::rt::Error NewCaptcha(std::string& answer, std::string& png);

// Compares the typed answer (upper-cased) with the session's "captchaString" and clears that in the
// same step, whatever the outcome: an answer is good for one comparison only. An empty typed or
// stored answer never matches.
bool CheckAndClearCaptcha(const ziv::core::sessions::SessionPtr& s, std::string_view typed);

// The action of GET "/captche/".
class SecurityController : public ziv::core::BaseController {
 public:
  void Captcha(ziv::core::context::Transaction& t);
};

}  // namespace service::security
