#include "analysis/varanto.h"

void config::saveVerifyData(std::string, std::string, bool, unsigned) {}
