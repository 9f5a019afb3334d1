/*
 * Returns the constant 2, which brings app.c's sum to 3.
 */
#include "part.h"
int part2(void) { return 2; }
