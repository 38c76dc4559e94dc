#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "common/rt/chan.h"
#include "common/rt/eventually.h"
#include "common/rt/format.h"
#include "common/rt/go.h"
#include "common/rt/json_writer.h"
#include "common/rt/snapshot.h"
#include "common/rt/text.h"
#include "common/rt/timer.h"
#include "common/rt/waitgroup.h"

using namespace common::rt;
using namespace std::chrono_literals;

TEST(Format, VerbsTable) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Format("[%d] line [%d]: %s", 7, 85u, "x"), "[7] line [85]: x"},
      {Format("%v %v %v", -3, true, "s"), "-3 true s"},
      {Format("%t", false), "false"},
      {Format("%x %X", 255, 255), "ff FF"},
      {Format("%x", std::string("\x01\xab", 2)), "01ab"},
      {Format("100%%"), "100%"},
      {Format("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Format("%.2f", 3.14159), "3.14"},
      {Format("%s", Error("boom")), "boom"},
      {Format("%s", Error()), "%!s(<nil>)"},
      {Format("%d", "abc"), "%!d(string=abc)"},
      {Format("%d %d", 1), "1 %!d(MISSING)"},
      {Format("%d", 1, 2), "1%!(EXTRA int=2)"},
      {Format("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Format("%s", 12), "12"},
      {Format("trailing %"), "trailing %!(NOVERB)"},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(JsonWriter, EscapesAndOrder) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject().Key("b").String("<a&b>").Key("a").Int(-1).Key("l").BeginArray().Bool(true).Null().EndArray().EndObject();
  EXPECT_EQ(out, R"({"b":"\u003ca\u0026b\u003e","a":-1,"l":[true,null]})");
  std::string s;
  AppendJsonString(s, std::string("ok\xff\xe2\x80\xa8\x01", 7));
  EXPECT_EQ(s, R"("ok\ufffd\u2028\u0001")");
  // Plain runs go out whole; every byte that needs escaping breaks them, wherever it stands.
  struct Case {
    std::string in;
    bool html;
    std::string want;
  } cases[] = {
      {"", true, R"("")"},
      {"plain text 0-9~", true, R"("plain text 0-9~")"},
      {"\"a\\b\"", true, R"("\"a\\b\"")"},
      {"x<y>&z", false, R"("x<y>&z")"},
      {"x<y>&z", true, R"("x\u003cy\u003e\u0026z")"},
      {"tab\there\nand\r\x7f", true, "\"tab\\there\\nand\\r\x7f\""},
      {std::string("a\0b", 3), true, R"("a\u0000b")"},
      {"caf\xc3\xa9 \xe2\x82\xac!", true, "\"caf\xc3\xa9 \xe2\x82\xac!\""},
      {"end\x1f", true, R"("end\u001f")"},
  };
  for (const auto& c : cases) {
    std::string got = "[";
    AppendJsonString(got, c.in, c.html);
    EXPECT_EQ(got, "[" + c.want) << c.in;
  }
}

// Texts are scanned a word at a time: every byte value, at every place of such a word, breaks the plain
// run exactly as it does alone, in both modes; a key and a value keep their separators.
TEST(JsonWriter, LongTextsEscapeEveryByteWherever) {
  for (bool html : {true, false}) {
    for (int b = 0; b < 256; ++b) {
      const std::string one(1, static_cast<char>(b));
      std::string alone;
      AppendJsonString(alone, one, html);
      const std::string escaped = alone.substr(1, alone.size() - 2);
      // Texts up to 64 bytes are composed on the stack, longer ones scanned a word at a time.
      for (size_t len : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 63, 64, 65, 80}) {
        for (size_t at : {size_t{0}, len / 2, len - 1}) {
          std::string in(len, 'a');
          in[at] = static_cast<char>(b);
          std::string got;
          AppendJsonText(got, ',', in, ':', html);
          EXPECT_EQ(got, ",\"" + std::string(at, 'a') + escaped + std::string(len - 1 - at, 'a') + "\":")
              << b << " at " << at << " of " << len;
        }
      }
      for (size_t at : {3, 7, 8, 64, 70}) {
        std::string in(80, 'a');
        in[at] = static_cast<char>(b);
        std::string got;
        AppendJsonText(got, 0, in, 0, html);
        EXPECT_EQ(got, "\"" + std::string(at, 'a') + escaped + std::string(79 - at, 'a') + "\"") << b << " at " << at;
      }
    }
  }
  std::string out;
  JsonWriter w(out);
  const std::string longText(100, 'x');
  w.BeginArray().String("a").BeginObject().Key(longText).String("q\"").Key("k").String(longText).EndObject().EndArray();
  EXPECT_EQ(out, "[\"a\",{\"" + longText + "\":\"q\\\"\",\"k\":\"" + longText + "\"}]");
}

TEST(Chan, HandOverWaitsForReceiver) {
  Chan<int> c(0);
  EXPECT_FALSE(c.TrySend(1));  // nobody waits
  std::atomic<bool> sent{false};
  std::thread t([&] {
    c.Send(5);
    sent = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent.load());
  auto v = c.Recv();
  t.join();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 5);
}

TEST(Chan, BufferedTimedAndClose) {
  Chan<int> c(2);
  EXPECT_TRUE(c.TrySend(1));
  EXPECT_TRUE(c.TrySend(2));
  EXPECT_FALSE(c.TrySend(3));
  EXPECT_FALSE(c.SendFor(3, 10ms));
  EXPECT_EQ(*c.Recv(), 1);
  EXPECT_EQ(*c.TryRecv(), 2);
  EXPECT_FALSE(c.TryRecv());
  EXPECT_FALSE(c.RecvFor(10ms));
  c.TrySend(9);
  c.Close();
  EXPECT_FALSE(c.Send(4));
  EXPECT_EQ(*c.Recv(), 9);  // buffered values drain after close
  EXPECT_FALSE(c.Recv());
}

TEST(Timer, AfterFuncAndStop) {
  Chan<int> c(4);
  AfterFunc(5ms, [&] { c.TrySend(1); });
  auto t = AfterFunc(10s, [&] { c.TrySend(2); });
  EXPECT_TRUE(t.Stop());
  EXPECT_EQ(*c.RecvFor(2s), 1);
  EXPECT_FALSE(c.RecvFor(100ms));
}

TEST(Timer, TickerRemembersAtMostOnePeriod) {
  Ticker tk(5ms);
  ASSERT_TRUE(Eventually([&] { return tk.C().Len() == 1; }));
  std::this_thread::sleep_for(60ms);  // a dozen more periods pass unread
  EXPECT_EQ(tk.C().Len(), 1u);
  EXPECT_TRUE(tk.C().TryRecv());
}

TEST(Go, CountsByLabelAndRecovers) {
  Chan<int> gate(0), done(1);
  ASSERT_TRUE(Go("TestLabel", [&] {
    gate.Recv();
    throw std::runtime_error("fault in task");
  }));
  EXPECT_EQ(RunningTasks()["TestLabel"], 1);
  gate.Send(1);
  EXPECT_TRUE(Eventually([] { return RunningTasks().count("TestLabel") == 0; }));  // the fault ended only that task
}

namespace common::rt {
namespace {

// A finished task's thread waits parked and takes the next task: many short tasks one after another
// run on one thread, each under its own label, and a task started while all are busy gets a new one.
TEST(Go, ReusesParkedThreadsAndNamesEachTask) {
  std::set<uint64_t> ids;
  for (int i = 0; i < 50; ++i) {
    Chan<std::pair<uint64_t, std::string>> got(1);
    ASSERT_TRUE(Go("Reuse" + std::to_string(i % 3), [&] {
      char name[16] = {0};
      pthread_getname_np(pthread_self(), name, sizeof name);
      got.Send({TaskId(), name});
    }));
    auto r = got.Recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->second, "Reuse" + std::to_string(i % 3));
    ids.insert(r->first);
    // Wait until the thread is parked again, so the next Go finds it.
    ASSERT_TRUE(Eventually([] { return ParkedThreadCount() > 0; }));
  }
  EXPECT_LE(ids.size(), 2u);
  // Two tasks at once need two threads; both counted under their label while they run.
  Chan<int> gate(0);
  WaitGroup wg;
  wg.Add(2);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(Go("Pair", [&] { gate.Recv(); wg.Done(); }));
  EXPECT_TRUE(Eventually([] { return RunningTasks()["Pair"] == 2; }));
  gate.Close();
  wg.Wait();
}

// WillBlock calls the calling thread's hook only.
TEST(Go, BlockingHookIsPerThread) {
  static std::atomic<int> calls{0};
  SetThreadBlockingHook([] { ++calls; });
  Chan<int> c(0);
  EXPECT_FALSE(c.RecvFor(1ms));
  EXPECT_GE(calls.load(), 1);
  int before = calls.load();
  std::thread([&] { Chan<int> d(0); (void)d.RecvFor(1ms); }).join();
  EXPECT_EQ(calls.load(), before);
  SetThreadBlockingHook(nullptr);
}

// A parked thread that finds nothing to do for a while tells the idle hook once, on its own thread,
// and is still reused afterwards.
TEST(Go, AParkedThreadTellsTheIdleHookOnce) {
  static std::atomic<int> calls{0};
  static std::atomic<pid_t> where{0};
  SetThreadIdleHook([] {
    where = static_cast<pid_t>(::syscall(SYS_gettid));
    ++calls;
  });
  std::atomic<pid_t> ran{0};
  Chan<int> done(1);
  ASSERT_TRUE(Go("Idle", [&] {
    ran = static_cast<pid_t>(::syscall(SYS_gettid));
    done.TrySend(1);
  }));
  ASSERT_TRUE(done.RecvFor(std::chrono::seconds(30)).has_value());
  EXPECT_TRUE(Eventually([] { return where.load() != 0; }));
  EXPECT_EQ(where.load(), ran.load());
  std::this_thread::sleep_for(kThreadIdleAfter * 2);
  EXPECT_EQ(calls.load(), 1);
  SetThreadIdleHook(nullptr);
  ASSERT_TRUE(Go("Idle", [&] { done.TrySend(1); }));
  EXPECT_TRUE(done.RecvFor(std::chrono::seconds(30)).has_value());
}

std::string ThreadName() {
  char n[16] = {0};
  pthread_getname_np(pthread_self(), n, sizeof n);
  return n;
}

int CountedTasks(const std::map<std::string, int>& m) {
  int n = 0;
  for (const auto& [label, count] : m) n += count;
  return n;
}

// A long-running process starts tasks under ever new labels (one per channel): far more of them than the
// table holds, one after another, many at once (more than it holds) and from several threads at once.
// Every task runs under its own name, or the catch-all's while the table is full, the counts by label add
// up to the running count, and every place comes back when its tasks have ended.
TEST(Go, LabelsGiveTheirPlacesBackWhenTheirTasksEnd) {
  const size_t cap = TaskLabelCapacity();
  const size_t base = HeldTaskLabels();
  const int baseTasks = RunningTaskCount();
  auto settled = [&] { return HeldTaskLabels() == base && RunningTaskCount() == baseTasks; };

  for (size_t i = 0; i < 3 * cap; ++i) {
    Chan<std::string> got(1);
    std::string label = "Seq(" + std::to_string(i) + ")";
    ASSERT_TRUE(Go(label, [&] { got.Send(ThreadName()); }));
    auto name = got.Recv();
    ASSERT_TRUE(name);
    ASSERT_EQ(*name, label.substr(0, 15));
    ASSERT_TRUE(Eventually([&] { return HeldTaskLabels() == base; }));
  }
  ASSERT_TRUE(Eventually(settled));

  // More at once than the table holds: the last ones run under the catch-all.
  const size_t many = cap + 64;
  Chan<int> gate(0);
  WaitGroup started, ended;
  std::mutex mu;
  std::map<std::string, int> names;
  started.Add(static_cast<int>(many));
  ended.Add(static_cast<int>(many));
  for (size_t i = 0; i < many; ++i) {
    ASSERT_TRUE(Go("Many(" + std::to_string(i) + ")", [&] {
      {
        std::lock_guard<std::mutex> lk(mu);
        ++names[ThreadName()];
      }
      started.Done();
      gate.Recv();
      ended.Done();
    }));
  }
  started.Wait();
  EXPECT_EQ(HeldTaskLabels(), cap);
  auto running = RunningTasks();
  EXPECT_EQ(CountedTasks(running), RunningTaskCount());
  int own = 0;
  for (const auto& [label, count] : running)
    if (label.rfind("Many(", 0) == 0) own += count;
  EXPECT_EQ(own, static_cast<int>(cap - base));
  EXPECT_EQ(running["(other)"], static_cast<int>(many - (cap - base)));
  EXPECT_EQ(names["(other)"], running["(other)"]);
  gate.Close();
  ended.Wait();
  ASSERT_TRUE(Eventually(settled));
  EXPECT_EQ(RunningTasks().count("(other)"), 0u);

  // Several threads start tasks at once, under labels of their own and under shared ones, so places are
  // given back while others are taken.
  std::vector<std::thread> starters;
  std::atomic<int> ran{0}, wrongName{0};
  for (int t = 0; t < 4; ++t) {
    starters.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        WaitGroup done;
        done.Add(2);
        std::string own = "T" + std::to_string(t) + "(" + std::to_string(i) + ")";
        std::string shared = "Shared(" + std::to_string(i % 3) + ")";
        for (const std::string& label : {own, shared}) {
          if (!Go(label, [&, label] {
                if (ThreadName() != label.substr(0, 15)) ++wrongName;
                ++ran;
                done.Done();
              }))
            done.Done();
        }
        done.Wait();
      }
    });
  }
  for (auto& s : starters) s.join();
  EXPECT_EQ(ran.load(), 4 * 500 * 2);
  EXPECT_EQ(wrongName.load(), 0);
  ASSERT_TRUE(Eventually(settled));

  // Every place came back: as many new labels at once as the table holds get names of their own.
  Chan<int> gate2(0);
  WaitGroup started2, ended2;
  const size_t fit = cap - base;
  started2.Add(static_cast<int>(fit));
  ended2.Add(static_cast<int>(fit));
  for (size_t i = 0; i < fit; ++i)
    ASSERT_TRUE(Go("Again(" + std::to_string(i) + ")", [&] {
      started2.Done();
      gate2.Recv();
      ended2.Done();
    }));
  started2.Wait();
  EXPECT_EQ(HeldTaskLabels(), cap);
  EXPECT_EQ(RunningTasks().count("(other)"), 0u);
  gate2.Close();
  ended2.Wait();
  EXPECT_TRUE(Eventually(settled));
}

}  // namespace
}  // namespace common::rt

TEST(Text, ParseIntTable) {
  struct Case {
    const char* in;
    bool ok;
    int64_t want;
  } cases[] = {
      {"0", true, 0},
      {"42", true, 42},
      {"+3", true, 3},
      {"-3", true, -3},
      {"007", true, 7},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"99999999999999999999", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"+-3", false, 0},
      {" 3", false, 0},
      {"3 ", false, 0},
      {"3a", false, 0},
      {"1_000", false, 0},
      {"0x10", false, 0},
  };
  for (const auto& c : cases) {
    int64_t v = -77;
    EXPECT_EQ(ParseInt(c.in, v), c.ok) << c.in;
    EXPECT_EQ(v, c.ok ? c.want : -77) << c.in;
  }
}

// Every length on both sides of the register copies' bounds, into a separate buffer and onto the
// source itself shifted either way, gives what memmove gives.
TEST(Text, MoveBytesMatchesMemmove) {
  std::string src(80, 0);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<char>('!' + i);
  for (size_t n = 0; n <= 40; ++n) {
    for (int shift : {0, -3, -1, 1, 5, 9, 17}) {
      std::string got = src, want = src;
      const size_t from = 20, to = static_cast<size_t>(20 + shift);
      MoveBytes(got.data() + to, got.data() + from, n);
      std::memmove(want.data() + to, want.data() + from, n);
      EXPECT_EQ(got, want) << n << " by " << shift;
    }
    std::string out(50, '.');
    MoveBytes(out.data() + 2, src.data(), n);
    EXPECT_EQ(out, std::string(2, '.') + src.substr(0, n) + std::string(48 - n, '.')) << n;
  }
}

// The vector scan finds the byte a byte-by-byte scan finds: every byte value, placed at every offset
// of texts on both sides of the vector's width, one of the excepted bytes or a bound among them.
TEST(Text, FirstOutsideRangeFindsTheFirstByteOneByOneWould) {
  const auto oneByOne = [](std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 || c > 0x7e || c == '"' || c == ';' || c == '\\') return i;
    }
    return s.size();
  };
  for (size_t len : {0, 1, 7, 15, 16, 17, 31, 32, 33, 47, 64, 70}) {
    const std::string plain(len, 'a');
    const char* end = plain.data() + plain.size();
    const char* stop = FirstOutsideRange<'"', ';', '\\'>(plain.data(), end, 0x20, 0x7e);
    EXPECT_EQ(stop, end) << len;
    for (size_t at = 0; at < len; ++at) {
      for (int b = 0; b < 256; ++b) {
        std::string s = plain;
        s[at] = static_cast<char>(b);
        if (at + 1 < len) s[len - 1] = ';';  // a later stop never hides the first
        const char* got = FirstOutsideRange<'"', ';', '\\'>(s.data(), s.data() + s.size(), 0x20, 0x7e);
        ASSERT_EQ(static_cast<size_t>(got - s.data()), oneByOne(s)) << len << " " << at << " " << b;
      }
    }
  }
  // No excepted bytes: the range alone; its bounds are in it.
  const std::string r = "!~\x7f";
  EXPECT_EQ(FirstOutsideRange(r.data(), r.data() + r.size(), '!', '~'), r.data() + 2);
}

TEST(Text, CaseAndTrimTouchOnlyAscii) {
  EXPECT_EQ(ToLower("Content-TYPE /A\xC3\x89"), "content-type /a\xC3\x89");
  EXPECT_EQ(ToUpper("get\xc3\xa9"), "GET\xc3\xa9");
  EXPECT_TRUE(EqualFold("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(EqualFold("\xc3\xa9", "\xc3\x89"));  // non-ASCII bytes compare exactly
  EXPECT_FALSE(EqualFold("a", "ab"));
  EXPECT_FALSE(EqualFold("[", "{"));  // 0x5b and 0x7b differ by the case bit but are no letters
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fx y\t \n"), "x y");
  EXPECT_EQ(TrimSpace("\xc2\xa0x"), "\xc2\xa0x");  // no-break space is not ASCII white space
  EXPECT_EQ(TrimSpace("   "), "");
  std::string reused = "a much longer buffer";
  ToLowerInto("AbC", reused);
  EXPECT_EQ(reused, "abc");
}

TEST(Text, ReplaceAllScansLeftToRight) {
  EXPECT_EQ(ReplaceAll("a<b<<c", "<", "&lt;"), "a&lt;b&lt;&lt;c");
  EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");   // no overlapping matches
  EXPECT_EQ(ReplaceAll("abab", "ab", "ab!"), "ab!ab!");  // the replacement is not scanned again
  EXPECT_EQ(ReplaceAll("x", "", "y"), "x");
  EXPECT_EQ(ReplaceAll(std::string_view("a\0b\0", 4), std::string_view("\0", 1), "-"), "a-b-");
}

// EraseAll in place gives what ReplaceAll with nothing gives, and keeps the buffer.
TEST(Text, EraseAllInPlaceAsReplaceAll) {
  for (std::string s : {"", "xx", "axxbxxxc", "xxxx", "xaxxb", "no match", "xx xx  x"}) {
    std::string t = s;
    const char* buf = t.data();
    EraseAll(t, "xx");
    EXPECT_EQ(t, ReplaceAll(s, "xx", "")) << s;
    EXPECT_EQ(t.data(), buf);
  }
  std::string same = "abc";
  EraseAll(same, "");
  EXPECT_EQ(same, "abc");
}

TEST(Snapshot, ReadersKeepWholeValuesWhileWritersPublish) {
  Snapshot<std::vector<int>> s(std::vector<int>{1});
  auto old = s.Load();
  EXPECT_EQ(s.Update([](std::vector<int>& v) {
    v.push_back(2);
    return v.size();
  }),
            2u);
  EXPECT_EQ(*old, std::vector<int>{1});  // a reader's copy never changes under it
  EXPECT_EQ(*s.Load(), (std::vector<int>{1, 2}));
  s.Store({});
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      auto v = s.Load();
      for (size_t i = 0; i < v->size(); ++i) ASSERT_EQ((*v)[i], static_cast<int>(i));
    }
  });
  std::vector<std::thread> writers;
  for (int k = 0; k < 3; ++k) {
    writers.emplace_back([&] {
      for (int n = 0; n < 300; ++n) s.Update([](std::vector<int>& v) { v.push_back(static_cast<int>(v.size())); });
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(s.Load()->size(), 900u);  // no update lost
}
