// The application's tests use the shared test support (temp_dir.h) under their own namespace.
#pragma once

#include "temp_dir.h"

namespace app_testing {
using testing_support::readFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::writeFile;
}  // namespace app_testing
