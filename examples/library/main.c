/*
 * Prints the results of add and mul for 2 and 3 on one line.
 */
#include <stdio.h>

#include "calc.h"

int main(void) {
  printf("%d %d\n", add(2, 3), mul(2, 3));
  return 0;
}
