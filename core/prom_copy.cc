#include "prom_copy.h"

// Not written yet.
