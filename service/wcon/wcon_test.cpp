/*
 * Checks how console output is classified and how lines are created, without a device: the text
 * tests feed strings to the classifier, and the line tests replace the channel layer with a
 * lineOpener that counts how often it is asked for a channel. The line tests share the
 * process-wide table with the rest of the program, so they remove the keys they add.
 */
#include "service/wcon/wcon_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace service::wcon {
namespace {

const std::string kBanner =
    "If you want to enter more than this, use banner file instead.Input banner text, and quit with the character '%'.";

TEST(WconOutput, PromptsAtTheEndOfTheText) {
  struct Case {
    const char* text;
    bool prompt;
  } cases[] = {
      {"<sim>", true},
      {"display version\r\nSimulated\r\n<sim>", true},
      {"[sim]", true},
      {"[sim-ui-vty0]", true},
      {"<sim> ", false},
      {"<sim>\r\n", false},
      {"<sim\r\n>", false},            // the prompt is within one line
      {"<a\nb>", false},
      {"x <a> y >", true},             // "<" and ">" at the end on the last line
      {"[sim]\r\nmore", false},
      {"", false},
      {"Password:", false},
      {"<\xff\xfe>", true},            // any bytes between
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(endsAtPrompt(c.text), c.prompt);
  }
}

TEST(WconOutput, AnswersAndFlagsByFirstRuleThatApplies) {
  // Each case starts from a new line whose recvFinish is false, so a false in a "5" row shows that
  // the flag was left alone.
  struct Case {
    std::string text;
    char answer;
    bool recvFinish, onBannerText;
  } cases[] = {
      {"\r\nSimulated Device Software, Version 1.0\r\n<sim>", '0', true, false},
      {"Continue? [Y/N]:", '1', true, false},
      {"Continue? [y/n]:", '1', true, false},
      {"Continue? [y/n]", '0', true, false},  // a question ending in "]" reads as a "[...]" prompt
      {"Enter Password:", '1', true, false},
      {"password:", '1', true, false},
      {"please enter the password", '1', true, false},
      {"Username:", '1', true, false},
      {"User(admin):", '1', true, false},
      {"Input the bits in the modulus[default = 2048]:", '1', true, false},
      {"more line 1\r\n  ---- More ----", '1', true, false},
      {"Press CTRL+K to abort", '1', true, false},
      {"Overwrite? [Yes/All/No/Cancel]:", '1', true, false},
      {kBanner, '1', true, true},
      {"Info: The terminal is locked.", '1', true, false},
      {"timeout", '1', true, false},
      {"timeout\r\n", '5', false, false},
      {"endless line 3\r\n", '5', false, false},
      {"display version\r", '5', false, false},
      {"", '5', false, false},
      {"Password: <sim>", '0', true, false},  // a prompt wins over a question
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    lineConnection l;
    l.onBannerText = true;  // cleared by a prompt, set by a question as it says
    std::string a = classifyOutput(l, c.text);
    // Stops here on an empty answer, since a[0] and substr(1) below need at least one character.
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a[0], c.answer);
    EXPECT_EQ(a.substr(1), c.text);
    EXPECT_EQ(l.recvFinish.load(), c.recvFinish);
    // Running output, "timeout" and the lock notice do not touch onBannerText; it would still be
    // true from above and not match the row.
    if (c.answer != '5' && c.text != "timeout" && c.text.find("locked") == std::string::npos) {
      EXPECT_EQ(l.onBannerText.load(), c.onBannerText);
    }
  }
}

TEST(WconLines, ConcurrentConnectsOfOnePageOpenOneChannel) {
  // Many connects of one key at once, and of other keys: every key gets exactly one channel; the
  // later connects of a key open nothing and are told the line exists.
  std::atomic<int> opened{0};
  // The count stays 0 against a limit of 100, so only the check of the key can refuse a connect.
  lineOpener o{
      [](int64_t& open) {
        open = 0;
        return true;
      },
      [&opened](common::fex::ConnPtr& out) {
        ++opened;
        // Widens the gap between the check of the key and the insertion, so that connects not
        // serialized by the creation lock would open several channels for one key.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        out = std::make_shared<common::fex::Conn>();
        return Error();
      },
  };
  constexpr int kKeys = 4, kPerKey = 8;
  std::atomic<int> made{0}, already{0};
  std::vector<std::thread> threads;
  // 32 threads, with i % 4 spreading them so that each of "race0" to "race3" gets eight.
  for (int i = 0; i < kKeys * kPerKey; ++i) {
    threads.emplace_back([&, i] {
      linePtr l;
      std::string r = createLineConnect("race" + std::to_string(i % kKeys), 100, o, l);
      if (r.empty()) ++made;
      else if (r == kAlreadyConnected) ++already;
    });
  }
  for (auto& t : threads) t.join();
  // Of the 32 connects 4 open a channel and succeed, and the other 4 * 7 = 28 find the line
  // present.
  EXPECT_EQ(opened, kKeys);
  EXPECT_EQ(made, kKeys);
  EXPECT_EQ(already, kKeys * (kPerKey - 1));
  for (int k = 0; k < kKeys; ++k) {
    linePtr l = lineTable().get("race" + std::to_string(k));
    ASSERT_TRUE(l);
    EXPECT_TRUE(l->recvFinish);
    EXPECT_FALSE(l->recvTheFirst);
    // l still owns the record here, so the key passed by reference stays valid while the entry is
    // erased.
    lineTable().del(l->key);
  }
}

TEST(WconLines, RefusalsOpenNothing) {
  std::atomic<int> opened{0};
  int64_t openNow = 0;
  bool pool = true;
  Error openErr;
  // Both functions capture by reference, so each case changes their behaviour by setting the
  // variables above.
  lineOpener o{
      [&](int64_t& open) {
        open = openNow;
        return pool;
      },
      [&](common::fex::ConnPtr& out) {
        // Counted before the error is returned, so the "no channel" case expects one attempt
        // although no line results.
        ++opened;
        if (openErr) return openErr;
        out = std::make_shared<common::fex::Conn>();
        return Error();
      },
  };
  // The rows cover a full pool, a limit of zero, no pool, a failed opening and the last free
  // place; opens tells whether the opener was reached.
  struct Case {
    int64_t open, max;
    bool pool;
    const char* err;
    std::string_view answer;
    int opens;
  } cases[] = {
      {2, 2, true, nullptr, kTooManyConnections, 0},
      {0, 0, true, nullptr, kTooManyConnections, 0},
      {0, 2, false, nullptr, kConnectionFailed, 0},
      {0, 2, true, "no channel", kConnectionFailed, 1},
      {1, 2, true, nullptr, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.answer));
    opened = 0;
    openNow = c.open;
    pool = c.pool;
    openErr = c.err ? Error(c.err) : Error();
    linePtr l;
    EXPECT_EQ(createLineConnect("refused", c.max, o, l), c.answer);
    EXPECT_EQ(opened, c.opens);
    // The table must hold the key exactly when the answer is empty, so a refusal leaves no entry
    // behind.
    EXPECT_EQ(lineTable().get("refused") != nullptr, c.answer.empty());
    lineTable().del("refused");
  }
}

}  // namespace
}  // namespace service::wcon
