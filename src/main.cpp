/*
 * Hands the argument vector to program_entry and returns its result as the exit status.
 */
#include "app/entry.h"

int main(int argc, char** argv) { return brimlet::program_entry(argc, argv); }
