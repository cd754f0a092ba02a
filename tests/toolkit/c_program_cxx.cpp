// The same C program, compiled as C++ against the same header.
#include "c_program.c"
