#include "analysis/varanto.h"
