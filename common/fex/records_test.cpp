// The package's records without channels: error values, type-length-value decoding and result codes,
// the prompt, channel ids and address records, the cuts of a streamed NETCONF reply, and the buffer of
// a combined answer.
#include <gtest/gtest.h>

#include <cstring>

#include "common/fex/fex_glue.h"
#include "common/fex/internal.h"
#include "common/tolvutils/convert.h"
#include "ziv/core/logs/capture.h"

namespace common::fex {
namespace {

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

TEST(Errno, JsonTextIdentityFormatAndMapping) {
  EXPECT_EQ(ErrRecvConnectedTimeout().Text(), R"({"errorCode":"7005","errorMsg":"failure to new conn, recv connected timeout"})");
  const Errno* n = AsErrno(ErrOverChunkedSize());
  ASSERT_TRUE(n);
  EXPECT_EQ(n->ErrorCode, "7017");
  EXPECT_EQ(AsErrno(Error("plain")), nullptr);
  // The two 7017 values are told apart by identity, not by code.
  EXPECT_EQ(RstMapping(ErrOverChunkedSize()), 1);
  EXPECT_EQ(RstMapping(ErrChunkedUnexpected()), 5);
  EXPECT_EQ(RstMapping(ErrHttpConnClosed()), 5);
  EXPECT_EQ(RstMapping(ErrRecvTimeout()), 2);
  EXPECT_EQ(RstMapping(NewErrno("7011", "failure to send, recv timeout")), std::nullopt);
  EXPECT_EQ(RstMapping(ErrConnClosed()), std::nullopt);
  Error f = FormatErrno(ErrNewConn(), "111");
  EXPECT_EQ(f.Text(), R"({"errorCode":"7004","errorMsg":"failure to new conn, err=111"})");
  EXPECT_FALSE(f.Is(ErrNewConn()));
  EXPECT_EQ(FormatErrno(ErrSend(), "9").As<Errno>()->ErrorMsg, "failure to send, err=9");
}

TEST(Tlv, DecodingTable) {
  struct Case {
    const char* name;
    std::string bytes;
    bool truncated;
    std::vector<std::pair<uint16_t, std::string>> records;
  } cases[] = {
      {"empty", "", false, {}},
      {"one byte", B({0}), true, {}},
      {"three bytes", B({0, 70, 0}), true, {}},
      {"zero length", B({0, 9, 0, 0}), false, {{9, ""}}},
      {"two records", B({0, 70, 0, 2, 1, 2, 0xFF, 0xFF, 0, 1, 7}), false, {{70, B({1, 2})}, {0xFFFF, B({7})}}},
      {"length beyond", B({0, 70, 0, 8, 0, 0, 0, 0}), true, {}},
      {"good then short header", B({0, 1, 0, 0, 0}), true, {}},
  };
  for (auto& c : cases) {
    std::vector<TLV> out{TLV{1, 0, ""}};
    Error err = Unmarshal(c.bytes, out);
    EXPECT_EQ(err.Is(ErrTruncatedTlv()), c.truncated) << c.name;
    ASSERT_EQ(out.size(), c.records.size()) << c.name;
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].Type, c.records[i].first) << c.name;
      EXPECT_EQ(out[i].Value, c.records[i].second) << c.name;
      EXPECT_EQ(out[i].Length, c.records[i].second.size()) << c.name;
    }
  }
  // A piece beyond 65,535 bytes decodes every record.
  std::string big;
  for (int i = 0; i < 100; ++i) big += B({0, 72, 0x03, 0xE4}) + std::string(996, 'x');
  big += B({0, 70, 0, 8, 0, 0, 0, 0, 0, 0, 0, 3});
  std::vector<TLV> out;
  ASSERT_FALSE(Unmarshal(big, out));
  ASSERT_EQ(out.size(), 101u);
  uint64_t code = 0;
  ASSERT_FALSE(GetCmdResultCode(out, code));
  EXPECT_EQ(code, 3u);
}

TEST(Tlv, ResultCodeFromTheFirstType70Record) {
  auto& log = ziv::core::logs::testing::Capture();
  struct Case {
    std::vector<TLV> records;
    bool ok;
    uint64_t code;
  } cases[] = {
      {{{71, 4, B({0, 0, 0, 1})}, {70, 8, B({0, 0, 0, 0, 0, 0, 1, 2})}}, true, 258},
      {{{70, 9, B({0x80, 0, 0, 0, 0, 0, 0, 5, 9})}, {70, 8, std::string(8, '\0')}}, true, 0x8000000000000005u},
      {{{70, 8, B({0, 0, 0, 0, 0, 0, 0, 5})}, {70, 8, std::string(8, '\0')}}, true, 5},
      {{{70, 4, B({0, 0, 0, 5})}, {70, 8, std::string(8, '\0')}}, false, 0},  // a short first record decides
      {{{71, 4, B({0, 0, 0, 1})}}, false, 0},
      {{}, false, 0},
  };
  for (auto& c : cases) {
    log.Clear();
    uint64_t code = 42;
    Error err = GetCmdResultCode(c.records, code);
    EXPECT_EQ(!err, c.ok);
    if (c.ok) {
      EXPECT_EQ(code, c.code);
    } else {
      EXPECT_TRUE(err.Is(ErrCmdResult()));
      EXPECT_EQ(code, 42u);
    }
  }
  uint64_t unused = 0;
  (void)GetCmdResultCode({{71, 1, B({7})}}, unused);
  EXPECT_TRUE(log.Has("[cli]failure to get cmd result, tlv=[{71 1 [7]}]"));
  EXPECT_TRUE(HasResultRecord({{70, 0, ""}}));
}

TEST(Records, PromptChannelIdAndAddressRecords) {
  EXPECT_TRUE(HasPrompt("Info: banner\r\n<sim>"));
  EXPECT_TRUE(HasPrompt("x<>"));
  EXPECT_FALSE(HasPrompt("<sim\n>"));
  EXPECT_FALSE(HasPrompt("[sim]"));
  EXPECT_FALSE(HasPrompt(">sim<"));

  EXPECT_EQ(fex_generate_channel_id(1, NetConf), 0x80008020u);
  EXPECT_EQ(fex_generate_channel_id(1, WebCLI), 0x80008020u);
  EXPECT_EQ(fex_generate_channel_id(1, WebConsole), 0x80010020u);
  EXPECT_EQ(fex_generate_channel_id(1023, NetConf), 0x8000FFE0u);
  EXPECT_EQ(fex_generate_channel_id(1023, WebConsole), 0x80017FE0u);
  EXPECT_EQ(fex_generate_channel_id(1024 + 3, WebCLI), fex_generate_channel_id(3, WebCLI));

  uint8_t rec[24];
  std::memset(rec, 0x55, sizeof rec);
  fex_fill_ip_record("127.0.0.1", rec);
  uint32_t v;
  std::memcpy(&v, rec, 4);
  EXPECT_EQ(v, 0x7F000001u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec + 4), 20), std::string(20, '\0'));
  fex_fill_ip_record("::1", rec);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec), 4), std::string(4, '\0'));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec + 4), 16), std::string(15, '\0') + '\1');
  EXPECT_EQ(rec[20], 1);
  fex_fill_ip_record("", rec);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec), 24), std::string(24, '\0'));
  fex_fill_ip_record("not an address", rec);
  std::memcpy(&v, rec, 4);
  EXPECT_EQ(v, 0xFFFFFFFFu);
  EXPECT_EQ(rec[20], 0);
  fex_fill_ip_record("zz::", rec);
  EXPECT_EQ(rec[20], 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec + 4), 16), std::string(16, '\0'));
}

// Small answers grow as any text does; one that outgrows its room past 1 MiB takes room for the limit in
// one step and is never moved again, so no earlier copy of it is left behind, whatever its size.
TEST(Combining, AnAnswerPastOneMiBIsMovedOnce) {
  const std::string piece(192 << 10, 'x');
  std::string answer;
  while (answer.size() + piece.size() <= (1u << 20)) AppendToAnswer(answer, piece);
  EXPECT_LE(answer.capacity(), 2u << 20);
  while (answer.size() <= (2u << 20)) AppendToAnswer(answer, piece);
  ASSERT_GE(answer.capacity(), kMaxCombined);
  const char* held = answer.data();
  while (answer.size() + piece.size() <= kMaxCombined) AppendToAnswer(answer, piece);
  AppendToAnswer(answer, std::string_view(piece).substr(0, kMaxCombined - answer.size()));
  EXPECT_EQ(answer.data(), held);
  EXPECT_EQ(answer.size(), kMaxCombined);
  EXPECT_EQ(answer.find_first_not_of('x'), std::string::npos);
}

TEST(Streaming, IncompleteUtf8TailTable) {
  struct Case {
    std::string s;
    size_t tail;
  } cases[] = {
      {"", 0},
      {"abc", 0},
      {"a\xC3", 1},                      // 2-byte lead
      {"a\xC3\xA9", 0},
      {"a\xE2", 1},                      // 3-byte lead
      {"a\xE2\x82", 2},
      {"a\xE2\x82\xAC", 0},
      {"\xF0", 1},                       // 4-byte lead
      {"\xF0\x9F", 2},
      {"\xF0\x9F\x98", 3},
      {"\xF0\x9F\x98\x80", 0},
      {"a\x80", 0},                      // a stray continuation byte never completes
      {"a\xFF", 0},
      {"\x80\x80\x80", 0},
  };
  for (auto& c : cases) EXPECT_EQ(IncompleteUtf8Tail(c.s), c.tail) << c.s.size();
}

TEST(Streaming, NetConfCutsMakeOneJsonString) {
  auto enc = [](std::string_view s) {
    std::string e;
    EXPECT_FALSE(common::tolvutils::XmlJsonEncode(s, e));
    return e;
  };
  // Three pieces: opening quote and first text; the middle without quotes; the last with the
  // closing quote and a line feed.
  std::string joined = NetConfCut(enc("<a>\"q\""), false, false) + NetConfCut(enc("mid"), false, true) +
                       NetConfCut(enc("</a>"), true, true);
  EXPECT_EQ(joined, enc("<a>\"q\"mid</a>"));
  // The only piece is the whole encoding; an empty first piece still opens the string once.
  EXPECT_EQ(NetConfCut(enc("x"), true, false), "\"x\"\n");
  EXPECT_EQ(NetConfCut(enc(""), false, false) + NetConfCut(enc("y"), true, true), "\"y\"\n");
}

}  // namespace
}  // namespace common::fex
