// Compiled by a test with the include path of the code outside the engine: a public header is
// found there.
#include "store/kit.h"

int boundaryProbePublic() { return store::r4success; }
