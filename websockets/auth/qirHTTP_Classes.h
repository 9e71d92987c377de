// The HTTP component bases live in websockets/core (the server layer uses them too).
#pragma once

#include "websockets/core/websocket/qirHTTP_Classes.h"
