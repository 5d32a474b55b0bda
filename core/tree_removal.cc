#include "tree_removal.h"

// Not written yet.
