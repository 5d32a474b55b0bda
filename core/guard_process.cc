#include "guard_process.h"

// Not written yet.
