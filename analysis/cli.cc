#include "analysis/varanto.h"

int varantoMain(int, char**) { return 1; }
