// The gateway program: no arguments are read (the watchdog passes the
// instance name, which is ignored).
#include <cstdio>
#include <exception>

#include "gateway/uModGateway.h"
#include "platform/runtime/StopSignal.h"

int main() {
  plat::StopSignal::install();
  try {
    static TModGateway gateway;  // lives until the process ends
    gateway.runGateway();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gateway: start failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
