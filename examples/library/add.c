/*
 * Adds two ints, whose sum must fit: signed overflow is undefined.
 */
#include "calc.h"
int add(int a, int b) { return a + b; }
