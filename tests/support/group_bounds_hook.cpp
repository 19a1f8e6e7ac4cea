// The crash harness's cardq (tools/CMakeLists.txt) takes the poll cycle's group bounds from the
// environment: CQ_GROUP_REQUESTS (requests per group) and CQ_GROUP_MILLISECONDS (0 for no
// bound on time). The harness pins them, so that a drain makes the same calls in every run and
// a point it reports can be run again alone (CQ_CRASH_POINT); what ships never reads them.
#include <cstdlib>

#include "processing/poll_cycle.h"

namespace {

const bool kBoundsTaken = [] {
    processing::GroupBounds& bounds = processing::groupBounds();
    if (const char* requests = std::getenv("CQ_GROUP_REQUESTS"))
        bounds.requests = static_cast<std::size_t>(std::strtoul(requests, nullptr, 10));
    if (const char* milliseconds = std::getenv("CQ_GROUP_MILLISECONDS"))
        bounds.milliseconds = std::strtoll(milliseconds, nullptr, 10);
    if (bounds.requests == 0) bounds.requests = 1;
    return true;
}();

}  // namespace
