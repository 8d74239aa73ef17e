#include "measurement/input.h"
