/*
 * Prints one greeting line; GREETING must be a string literal to join the format.
 */
#include <stdio.h>

#include "greet.h"
#include "style.h"

void greet(const char *who) { printf(GREETING ", %s\n", who); }
