// Compiled by a test with the include path of the code outside the engine: the engine's record
// file header is not found there, so this must fail to compile (the test expects exactly that).
#include "store/table/data4.h"

int boundaryProbeInternal() { return 0; }
