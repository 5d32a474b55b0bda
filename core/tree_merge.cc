#include "tree_merge.h"

// Not written yet.
