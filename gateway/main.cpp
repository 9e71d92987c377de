// The gateway program: no arguments are read (the watchdog passes the
// instance name, which is ignored), except -h/--help.
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "gateway/uModGateway.h"
#include "platform/runtime/Paths.h"
#include "platform/runtime/StopSignal.h"

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::printf(
        "usage: gateway [instance name]\n"
        "The gateway server; the watchdog zelkor starts it from the program folder and\n"
        "it runs while zelkor holds its lock. Settings come from gateway.ini beside the\n"
        "program, the log goes to gateway.log there. The instance name is ignored.\n");
    return 0;
  }
  // Large buffers (messages, bodies) come from their own mappings and go
  // back to the system when freed, not into a heap that keeps them.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  plat::StopSignal::install();
  try {
    static TModGateway gateway;  // lives until the process ends
    gateway.runGateway();
    // It returns only when the gateway lock of this folder is taken.
    std::fprintf(stderr, "gateway: Second gateway instance denied: a gateway runs from %s already\n",
                 plat::program_folder().c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gateway: start failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
