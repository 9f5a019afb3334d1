/*
 * Adds the values of both parts, 1 and 2, and prints 3.
 */
#include <stdio.h>

#include "part.h"

int main(void) {
  printf("%d\n", part1() + part2());
  return 0;
}
