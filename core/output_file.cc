#include "output_file.h"

// Not written yet.
