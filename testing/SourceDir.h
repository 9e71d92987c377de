// Where tests find the source tree's data and peer scripts: $QIR_SOURCE_DIR
// when set (CTest sets it), else the source folder the build was configured
// from, so that a test binary also runs by hand from any folder.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#ifndef QIR_SOURCE_ROOT
#error "QIR_SOURCE_ROOT is defined for test targets by cmake/qir.cmake"
#endif

namespace plat::testkit {

inline std::string source_dir() {
  const char* env = std::getenv("QIR_SOURCE_DIR");
  return env && *env ? std::string(env) : std::string(QIR_SOURCE_ROOT);
}

// A path below the source tree ("tests/x.py").
inline std::string source_path(std::string_view relative) { return source_dir() + "/" + std::string(relative); }

}  // namespace plat::testkit
