/* Declares the area functions that areas.c calls, each defined in its own source. */
double square_area(double side);
double circle_area(double radius);
double triangle_area(double base, double height);
double ring_area(double outer, double inner);
