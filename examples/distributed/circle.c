/*
 * Multiplies pi by the radius squared; ring_area calls this twice.
 */
#include "shapes.h"
double circle_area(double radius) { return 3.14159265358979 * radius * radius; }
