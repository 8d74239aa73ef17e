#include "measurement/measure.h"
