/*
 * Passes the command line to varantoMain, whose result is the exit status.
 */
#include "analysis/varanto.h"

int main(int argc, char** argv) { return varantoMain(argc, argv); }
