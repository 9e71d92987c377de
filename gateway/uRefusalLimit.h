// The gateway's refusal limit is the library's (logins, links, WebAuthn).
#pragma once

#include "websockets/core/protocol/qirRefusalLimit.h"

using TRefusalLimit = qir::TqirRefusalLimit;
