// TEMPORARY until the main-thread queue lands.
#include "websockets/core/qirBase_Timer.h"
namespace qir {
void TimerPostToMainThread(std::function<void()> fn) { fn(); }
}
