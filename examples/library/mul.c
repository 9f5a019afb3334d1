/*
 * Multiplies two ints; the product must fit, as signed overflow is undefined.
 */
#include "calc.h"
int mul(int a, int b) { return a * b; }
