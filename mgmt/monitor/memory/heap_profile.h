#pragma once
// The heap profile behind the per-function memory table: the allocator's sampled allocation records,
// the profile text the monitor writes from them (every frame named by function, offset, file and line)
// and reads back, and the rows of the table built from what it read.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ziv/core/throttle.h"

namespace mgmt::monitor::memory {

// One sampled allocation stack: what its sampled objects add up to, and the stack (return addresses,
// innermost first).
struct HeapRecord {
  int64_t inUseObjects = 0, inUseBytes = 0, allocObjects = 0, allocBytes = 0;
  std::vector<uintptr_t> stack;
};

// One frame of a stack as the profile text shows it.
struct HeapFrame {
  uintptr_t pc = 0;       // the return address less one: inside the call
  std::string function;   // empty: no function known (the line is "#\t<pc>")
  uintptr_t offset = 0;   // of pc from the function's start
  std::string file;       // "?" when the line is not known
  int line = 0;
  bool allocator = false;  // a frame of the allocator itself
  bool entry = false;      // a thread's start in the C library, the program's start, or an address of no object
};
using Symbolizer = std::function<HeapFrame(uintptr_t pc)>;

// The records of the allocator's heap sample text: a header "heap profile: ... @ heap_v2/<period>",
// one line "<objects>: <bytes> [<objects>: <bytes>] @ <pc> <pc> ..." per sampled object, then the
// mapped libraries. Stacks met more than once give one record with their sums. *period: the sampling
// period in bytes (0 when the header does not give one).
std::vector<HeapRecord> ParseHeapSample(std::string_view text, int64_t* period);

// The frames shown for a stack: the allocator's own frames at the innermost end and the entry frames
// at the outermost end are left out; the whole stack when that would leave nothing.
std::vector<HeapFrame> ShownFrames(const std::vector<uintptr_t>& stack, const Symbolizer& sym);

// A function's name as the profile text writes it, from its demangled name: without its return type,
// parameter list, qualifiers and clone suffixes, blanks between two words made "_" and other blanks
// dropped, so that the name is one blank-free field ("std::vector<int,std::allocator<int>>::push_back",
// "ns::(anonymous_namespace)::F").
std::string FrameName(std::string_view demangled);

// Bytes written in 4096-byte pieces to a text.
class BufferedWriter {
 public:
  explicit BufferedWriter(std::string& out) : out_(out) {}
  ~BufferedWriter() { Flush(); }
  void Write(std::string_view s);
  void Flush();

 private:
  std::string& out_;
  char buf_[4096];
  size_t n_ = 0;
};

// The profile text of the records (sorted by in-use bytes, largest first) with the sampling rate in
// bytes; each record's frames named through sym.
std::string WriteHeapProfile(std::vector<HeapRecord> records, int64_t rate, const Symbolizer& sym);

struct funcObject {
  int64_t inUseObjects = 0, inUseBytes = 0, allocObjects = 0, allocBytes = 0, cumInUserBytes = 0;
};

// The profile text as read back.
struct memoryManager {
  std::map<std::string, funcObject> funcNode;
  int64_t totalInUseObjects = 0, totalInUseBytes = 0, totalAllocObjects = 0, totalAllocBytes = 0;
  int64_t memProfileRate = 0;
};

// Reads a profile text line by line (a line longer than 64 KiB ends the reading).
memoryManager ParseHeapProfile(std::string_view text);

// What the allocator itself says of the heap: the objects it holds and the bytes in use.
struct AllocatorFigures {
  int64_t objects = 0;
  int64_t heapBytes = 0;
};

// The table: the general row, one row per function holding more than 0.5 % of the profile's in-use
// bytes (largest first), then "others" for the rest.
std::vector<ziv::core::MemUsageInfo> BuildMemoryRows(const memoryManager& m, const AllocatorFigures& a);

// The live objects that sampled records stand for: each sampled object of size s counts
// 1 / (1 - e^(-s/period)), the chance of its being sampled; every object once when period is 0.
int64_t EstimatedObjects(const std::vector<HeapRecord>& records, int64_t period);

// v with exactly two decimals, correctly rounded, followed by suffix ("0.00" for a negative zero).
std::string Fixed2(double v, std::string_view suffix);

}  // namespace mgmt::monitor::memory
