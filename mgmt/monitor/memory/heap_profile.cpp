/*
 * Turns the allocator's heap sample into a profile text, and that text into table rows.
 * ParseHeapSample merges samples by stack, WriteHeapProfile sorts the records and prints them with
 * their named frames, ParseHeapProfile sums that text per function, and BuildMemoryRows makes the
 * rows. Writer and reader must agree on the line format: '@' marks a record line, '#' a frame
 * line, and frame lines are split at blanks, so names and paths have to be blank-free words.
 */
#include "mgmt/monitor/memory/heap_profile.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>

#include "common/rt/format.h"
#include "common/rt/text.h"
#include "mgmt/monitor/memory/lines.h"

namespace mgmt::monitor::memory {

namespace {

constexpr double kMiB = 1048576.0;
constexpr size_t kMaxLine = 64 * 1024;  // a longer line ends the reading of a profile text

bool IsIdent(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// The decimal numbers of s, in order (every run of digits).
std::vector<int64_t> Numbers(std::string_view s) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] < '0' || s[i] > '9') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    int64_t v = 0;
    // A run that ParseInt refuses stays in the list as 0, so callers that check how many numbers a
    // line holds still see the right count.
    if (!common::rt::ParseInt(s.substr(i, j - i), v)) v = 0;
    out.push_back(v);
    i = j;
  }
  return out;
}

// Blanks between two word characters become "_", other blanks go.
std::string Compact(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (!common::rt::IsSpace(s[i])) {
      out += s[i];
      continue;
    }
    size_t j = i;
    while (j + 1 < s.size() && common::rt::IsSpace(s[j + 1])) ++j;
    // Looks at the last character written and the next one to come: "operator new" gives
    // "operator_new", "int, int" gives "int,int". Blanks at either end go.
    if (!out.empty() && IsIdent(out.back()) && j + 1 < s.size() && IsIdent(s[j + 1])) out += '_';
    i = j;
  }
  return out;
}

// True when what follows a function's closing parenthesis is only cv- and ref-qualifiers.
bool OnlyQualifiers(std::string_view tail) {
  for (std::string_view f : common::rt::SplitFields(tail)) {
    std::string word;
    // Dropping '&' lets "&", "&&" and "const&" pass with the plain qualifiers.
    for (char c : f)
      if (c != '&') word += c;
    if (!word.empty() && word != "const" && word != "volatile" && word != "noexcept" && word != "transaction_safe")
      return false;
  }
  return true;
}

// Matches "operator" only as a whole word: "operator()" counts, "my_operator" and "operators" do
// not.
bool OperatorAt(std::string_view s, size_t i) {
  return s.compare(i, 8, "operator") == 0 && (i == 0 || !IsIdent(s[i - 1])) && (i + 8 >= s.size() || !IsIdent(s[i + 8]));
}

}  // namespace

std::string FrameName(std::string_view s) {
  std::string_view name = common::rt::TrimSpace(s);
  // Clones of a function (".isra.0", ".cold", ".constprop.0") are the function.
  for (size_t at; name.ends_with("]") && (at = name.rfind(" [clone ")) != std::string_view::npos;)
    name = common::rt::TrimSpace(name.substr(0, at));
  // The parameter list: the parenthesis that closes last, when only qualifiers follow it.
  if (size_t close = name.rfind(')'); close != std::string_view::npos && OnlyQualifiers(name.substr(close + 1))) {
    int depth = 0;
    // Walks back from the last ')' to the '(' that matches it, so in "operator()(int) const" only
    // "(int) const" is cut. A name that begins with that parenthesis is kept whole, as cutting
    // would leave nothing.
    for (size_t i = close + 1; i-- > 0;) {
      if (name[i] == ')') ++depth;
      if (name[i] == '(' && --depth == 0) {
        if (i > 0) name = name.substr(0, i);
        break;
      }
    }
  }
  // The return type (templates of functions carry one): everything up to the last blank outside
  // brackets that comes before the name's "operator", if any.
  size_t start = 0;
  int depth = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // Must stop here: the blank in "operator new" would otherwise pass for the end of a return
    // type, and the '<' of "operator<<" would upset the depth.
    if (depth == 0 && OperatorAt(name, i)) break;
    if (c == '(' || c == '<' || c == '[' || c == '{') ++depth;
    else if ((c == ')' || c == '>' || c == ']' || c == '}') && depth > 0) --depth;
    else if (depth == 0 && c == ' ') start = i + 1;
  }
  std::string out = Compact(name.substr(start));
  return out.empty() ? Compact(s) : out;
}

std::vector<HeapRecord> ParseHeapSample(std::string_view text, int64_t* period) {
  *period = 0;
  std::vector<HeapRecord> records;
  // Maps a stack to its index in records. An index stays valid when the vector grows; a pointer or
  // reference would not.
  std::map<std::vector<uintptr_t>, size_t> byStack;
  bool first = true;
  ForEachLine(text, [&](std::string_view line) {
    if (line.starts_with("MAPPED_LIBRARIES:")) return false;
    const size_t at = line.find('@');
    if (first && line.starts_with("heap profile:")) {
      first = false;
      // Only the text after the last '/' is read, so that the 2 in "heap_v2/524288" is not taken
      // for a number. Anything but exactly one number there leaves the period 0.
      if (size_t slash = line.rfind('/'); slash != std::string_view::npos && at != std::string_view::npos) {
        auto n = Numbers(line.substr(slash + 1));
        if (n.size() == 1) *period = n[0];
      }
      return true;
    }
    if (at == std::string_view::npos) return true;
    const auto counts = Numbers(line.substr(0, at));
    // A record has four counts before '@'; other lines with an '@' are skipped.
    if (counts.size() != 4) return true;
    std::vector<uintptr_t> stack;
    for (std::string_view f : common::rt::SplitFields(line.substr(at + 1))) {
      std::string pc(f);
      char* end = nullptr;
      const unsigned long long v = std::strtoull(pc.c_str(), &end, 16);
      // A word that is not hexadecimal to its end is left out of the stack, and the rest of the
      // record still counts.
      if (end != pc.c_str() + pc.size()) continue;
      stack.push_back(static_cast<uintptr_t>(v));
    }
    // emplace copies the stack into the key, so moving it into the new record afterwards leaves
    // the key intact. A known stack yields its old index: two 64-byte samples of one stack become
    // 2 objects and 128 bytes.
    auto [it, fresh] = byStack.emplace(stack, records.size());
    if (fresh) records.push_back(HeapRecord{0, 0, 0, 0, std::move(stack)});
    HeapRecord& r = records[it->second];
    r.inUseObjects += counts[0];
    r.inUseBytes += counts[1];
    r.allocObjects += counts[2];
    r.allocBytes += counts[3];
    return true;
  });
  return records;
}

std::vector<HeapFrame> ShownFrames(const std::vector<uintptr_t>& stack, const Symbolizer& sym) {
  std::vector<HeapFrame> all;
  all.reserve(stack.size());
  for (uintptr_t pc : stack) all.push_back(sym(pc));
  // Each end is trimmed only up to its first unmarked frame, so an allocator frame between two
  // program frames stays.
  size_t begin = 0, end = all.size();
  while (begin < end && all[begin].allocator) ++begin;
  while (end > begin && all[end - 1].entry) --end;
  if (begin == end) return all;
  return std::vector<HeapFrame>(all.begin() + static_cast<ptrdiff_t>(begin), all.begin() + static_cast<ptrdiff_t>(end));
}

void BufferedWriter::Write(std::string_view s) {
  if (n_ + s.size() > sizeof buf_) Flush();
  // A piece as large as the buffer bypasses it. The buffer is empty by now, through the flush
  // above or because nothing was in it, so the order of the output holds.
  if (s.size() >= sizeof buf_) {
    out_.append(s);
    return;
  }
  std::copy(s.begin(), s.end(), buf_ + n_);
  n_ += s.size();
}

void BufferedWriter::Flush() {
  out_.append(buf_, n_);
  n_ = 0;
}

std::string WriteHeapProfile(std::vector<HeapRecord> records, int64_t rate, const Symbolizer& sym) {
  // Largest first is also what lets the writing loop stop early; equal sizes keep the order of the
  // sample.
  std::stable_sort(records.begin(), records.end(),
                   [](const HeapRecord& a, const HeapRecord& b) { return a.inUseBytes > b.inUseBytes; });
  int64_t objects = 0, bytes = 0, allocObjects = 0, allocBytes = 0;
  for (const HeapRecord& r : records) {
    objects += r.inUseObjects;
    bytes += r.inUseBytes;
    allocObjects += r.allocObjects;
    allocBytes += r.allocBytes;
  }
  std::string text;
  {
    // The inner block ends the writer's life before text is returned; its destructor flushes what
    // is still buffered.
    BufferedWriter w(text);
    w.Write(common::rt::Format("heap profile: %d: %d [%d: %d] @ heap/%d\n", objects, bytes, allocObjects, allocBytes, rate));
    for (const HeapRecord& r : records) {
      // Records with nothing in use come last and are not written, though their allocation counts
      // are already in the header line.
      if (r.inUseBytes == 0) break;
      w.Write(common::rt::Format("%d: %d [%d: %d] @\n", r.inUseObjects, r.inUseBytes, r.allocObjects, r.allocBytes));
      for (const HeapFrame& f : ShownFrames(r.stack, sym)) {
        // A nameless frame gets a line of two fields, which the reader takes as a frame without a
        // name.
        if (f.function.empty()) {
          w.Write(common::rt::Format("#\t%#x\n", static_cast<uint64_t>(f.pc)));
          continue;
        }
        // Every field one blank-free word: the reading splits the line at blanks.
        w.Write(common::rt::Format("#\t%#x\t%s+%#x\t%s:%d\n", static_cast<uint64_t>(f.pc), Compact(f.function),
                                   static_cast<uint64_t>(f.offset), f.file.empty() ? std::string("?") : Compact(f.file), f.line));
      }
      w.Write("\n");
    }
  }
  return text;
}

memoryManager ParseHeapProfile(std::string_view text) {
  // Compiled for each reading: the display is rare and keeps nothing.
  const RE2 header(R"(^heap profile: ([\d]*): ([\d]*) \[([\d]*): ([\d]*)] @ heap/([\d]*)$)");
  const RE2 record(R"(^([\d]*): ([\d]*) \[([\d]*): ([\d]*)] @.*$)");
  memoryManager m;
  // Counts of the record being read. They outlive a line because the frame lines that follow carry
  // no counts themselves.
  int64_t objects = 0, bytes = 0, allocObjects = 0, allocBytes = 0, cum = 0;
  bool firstFrame = false;
  size_t lineNo = 0;
  ForEachLine(text, [&](std::string_view line) {
    if (line.size() >= kMaxLine) return false;
    // The first line is used up as the header even when it does not match. The totals are set only
    // after all five numbers parse, so they are filled together or stay 0.
    if (++lineNo == 1) {
      std::string a, b, c, d, e;
      int64_t n[5];
      if (RE2::FullMatch(line, header, &a, &b, &c, &d, &e) && common::rt::ParseInt(a, n[0]) &&
          common::rt::ParseInt(b, n[1]) && common::rt::ParseInt(c, n[2]) && common::rt::ParseInt(d, n[3]) &&
          common::rt::ParseInt(e, n[4])) {
        m.totalInUseObjects = n[0];
        m.totalInUseBytes = n[1];
        m.totalAllocObjects = n[2];
        m.totalAllocBytes = n[3];
        m.memProfileRate = n[4] / 2;
      }
      return true;
    }
    // A line with '@' that fails the pattern still starts a new stack, with the counts of the
    // record before it.
    if (line.find('@') != std::string_view::npos) {
      std::string a, b, c, d;
      if (RE2::FullMatch(line, record, &a, &b, &c, &d)) {
        // An empty count reads as 0.
        auto num = [](const std::string& s) {
          int64_t v = 0;
          return common::rt::ParseInt(s, v) ? v : 0;
        };
        objects = num(a);
        bytes = num(b);
        allocObjects = num(c);
        allocBytes = num(d);
        cum = bytes;
      }
      firstFrame = true;
      return true;
    }
    if (line.find('#') == std::string_view::npos) return true;
    const auto f = common::rt::SplitFields(line);
    std::string name;
    // Four fields are "#", address, name with offset, and file with line; "f+0x10" gives "f". Any
    // other number of fields leaves the name empty.
    if (f.size() == 4) name = std::string(f[2].substr(0, f[2].find('+')));
    // The innermost shown frame owns the record's bytes, even under an empty name, so that they
    // are not lost from the sums.
    if (firstFrame) {
      firstFrame = false;
      funcObject& o = m.funcNode[name];
      o.inUseObjects += objects;
      o.inUseBytes += bytes;
      o.allocObjects += allocObjects;
      o.allocBytes += allocBytes;
      o.cumInUserBytes += cum;
      return true;
    }
    // Callers get cumulative bytes only. A function met twice among them is credited twice: 3072
    // bytes become 6144.
    if (name.empty() || name == "=") return true;
    m.funcNode[name].cumInUserBytes += bytes;
    return true;
  });
  return m;
}

std::string Fixed2(double v, std::string_view suffix) {
  // Room for the longest double in this form: a sign, 309 digits, the point and two decimals.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  // Compares the printed text, since a small negative such as -0.001 becomes "-0.00" only by
  // rounding.
  std::string out = std::string_view(buf) == "-0.00" ? std::string("0.00") : std::string(buf);
  out += suffix;
  return out;
}

std::vector<ziv::core::MemUsageInfo> BuildMemoryRows(const memoryManager& m, const AllocatorFigures& a) {
  std::vector<ziv::core::MemUsageInfo> rows;
  rows.push_back({std::to_string(a.objects), Fixed2(static_cast<double>(a.heapBytes) / kMiB, "MB"),
                  Fixed2(static_cast<double>(m.totalInUseBytes) / kMiB, "MB"), "", "", ""});
  const double total = static_cast<double>(m.totalInUseBytes) / kMiB;
  // Guards the divisions by total below.
  if (total == 0) return rows;

  struct Entry {
    // Points at a key of m.funcNode, which outlives the entries.
    const std::string* name;
    int64_t bytes;
    double flat, cum;
  };
  std::vector<Entry> entries;
  for (const auto& [name, o] : m.funcNode) {
    const double flat = static_cast<double>(o.inUseBytes) / kMiB;
    // With 10485760 bytes in use, a function holding 44304 has 0.42 % and gets no row of its own.
    if (flat / total > 0.005) entries.push_back({&name, o.inUseBytes, flat, static_cast<double>(o.cumInUserBytes) / kMiB});
  }
  // Equal sizes keep the order of their names.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) { return x.flat > y.flat; });
  double sum = 0, listed = 0;
  int64_t listedBytes = 0;
  for (const Entry& e : entries) {
    listedBytes += e.bytes;
    const double per = e.flat / total * 100;
    sum += per;
    listed += e.flat;
    rows.push_back({Fixed2(e.flat, "MB"), Fixed2(per, "%"), Fixed2(sum, "%"), Fixed2(e.cum, "MB"),
                    Fixed2(e.cum / total * 100, "%"), *e.name});
  }
  // "others" holds what no row lists: with every byte listed, shares that add up to a hair below 100
  // in floating point give no empty "others" row.
  if (sum < 100 && listedBytes < m.totalInUseBytes) {
    // With 10 MB in total and rows of 6.00 and 3.96 MB, 0.04 MB is left, or 0.42 %. The running
    // share is written as a fixed 100.00%.
    const double rest = total - listed;
    rows.push_back({Fixed2(rest, "MB"), Fixed2(100 - sum, "%"), "100.00%", Fixed2(rest, "MB"),
                    Fixed2(rest / total * 100, "%"), "others"});
  }
  return rows;
}

int64_t EstimatedObjects(const std::vector<HeapRecord>& records, int64_t period) {
  double n = 0;
  for (const HeapRecord& r : records) {
    // Also keeps the mean size below from dividing by zero.
    if (r.inUseObjects <= 0) continue;
    const double objects = static_cast<double>(r.inUseObjects);
    if (period <= 0) {
      n += objects;
      continue;
    }
    const double size = static_cast<double>(r.inUseBytes) / objects;
    // expm1 keeps its precision for sizes tiny beside the period: 64 bytes at 524288 give about
    // 0.000122, so one sampled object stands for about 8192. A size of 0 gives chance 0, and the
    // objects then count once.
    const double chance = -std::expm1(-size / static_cast<double>(period));
    n += chance > 0 ? objects / chance : objects;
  }
  // Rounded once over the whole sum, so that fractions of single records are not lost.
  return static_cast<int64_t>(std::llround(n));
}

}  // namespace mgmt::monitor::memory
