// The test kits live in testing/.
#pragma once

#include "testing/FrameTestKit.h"
