/*
 * Calls greet once, which prints "hello, world", then exits with 0.
 */
#include "greet.h"

int main(void) {
  greet("world");
  return 0;
}
