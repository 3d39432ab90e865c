// Kept for test folders that still include it by this name; the waits live in tests/support.
#pragma once

#include "support/eventually.h"
