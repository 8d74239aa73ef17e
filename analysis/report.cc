#include "analysis/varanto.h"

#include "measurement/stat.h"

double t_student(double cl, int df) { return studentQuantile(cl, df); }

void config::compSquares(bool, unsigned) {}

void config::printOutput(double) {}
