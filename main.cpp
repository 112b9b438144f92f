/*
 * Hands the command line to service_main and returns its result.
 */
#include "framework/registry.h"

int main(int argc, char **argv) { return service_main(argc, argv); }
