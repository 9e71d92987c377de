// The HTTP component bases live in websockets/core (the server layer uses them too).
#pragma once

#include "websockets/core/qirHTTP_Classes.h"
