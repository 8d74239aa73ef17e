#include "measurement/configuration.h"
