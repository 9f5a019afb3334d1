/*
 * Prints the areas of four sample shapes to two decimals, each followed by UNIT.
 */
#include <stdio.h>

#include "shapes.h"
#include "units.h"

int main(void) {
  printf("square   %8.2f %s\n", square_area(2), UNIT);
  printf("circle   %8.2f %s\n", circle_area(1), UNIT);
  printf("triangle %8.2f %s\n", triangle_area(3, 4), UNIT);
  printf("ring     %8.2f %s\n", ring_area(2, 1), UNIT);
  return 0;
}
