// secretBuf lives in core (the server reads secret request bodies into one).
#pragma once

#include "core/secretbuf.h"
