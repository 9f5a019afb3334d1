// Process entry point.
#include "main.h"

int main(int argc, char **argv, char **envp) { return tund_main(argc, argv, envp); }
