// Heap allocations through operator new in this process so far. A program that links
// allocation_count.cpp has the global allocation functions replaced by counting ones; the
// others keep the standard ones. Shared by the benchmarks and the idle-pass allocation test.
#pragma once

#include <cstdint>

namespace bench {
std::uint64_t allocationCount();
}  // namespace bench
