/*
 * Returns the constant 1, the first term of app.c's sum.
 */
#include "part.h"
int part1(void) { return 1; }
