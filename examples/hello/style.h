/* Holds the greeting that becomes part of greet's printf format, so % is special. */
#define GREETING "hello"
