/*
 * Subtracts the inner circle's area from the outer's; negative if inner is larger.
 */
#include "shapes.h"
double ring_area(double outer, double inner) {
  return circle_area(outer) - circle_area(inner);
}
