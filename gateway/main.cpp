// The gateway program: no arguments are read (the watchdog passes the
// instance name, which is ignored).
#include <malloc.h>

#include <cstdio>
#include <exception>

#include "gateway/uModGateway.h"
#include "platform/runtime/StopSignal.h"

int main() {
  // Large buffers (messages, bodies) come from their own mappings and go
  // back to the system when freed, not into a heap that keeps them.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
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
