/* Declares the two parts that app.c sums; neither takes arguments. */
int part1(void);
int part2(void);
