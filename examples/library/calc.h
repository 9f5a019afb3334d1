/* Declares the integer sum and product functions that main.c calls. */
int add(int a, int b);
int mul(int a, int b);
