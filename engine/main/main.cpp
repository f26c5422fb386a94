/*
 * Program entry; hands argc and argv to engine_main unchanged.
 */
#include "main/engine_main.h"

int main(int argc, char** argv) { return zema::engine_main(argc, argv); }
