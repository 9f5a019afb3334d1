/*
 * Squares the side, so a side of 2 gives 4.
 */
#include "shapes.h"
double square_area(double side) { return side * side; }
