#include "analysis/varanto.h"

void config::compEffects(bool, bool, unsigned) {}
