#include "staging.h"

// Not written yet.
