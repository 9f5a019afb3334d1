/* Supplies the unit as a string, printed through %s after each area. */
#define UNIT "cm^2"
