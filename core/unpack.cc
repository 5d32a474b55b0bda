#include "unpack.h"

// Not written yet.
