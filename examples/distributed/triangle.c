/*
 * Halves base times height in floating point: 3 and 4 give 6.
 */
#include "shapes.h"
double triangle_area(double base, double height) { return base * height / 2; }
