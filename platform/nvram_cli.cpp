// nvram: the settings store from the shell (get, set, unset, show, commit).
#include <cstdio>

#include "platform/nvram.h"

int main(int argc, char **argv) { return nvram_command(argc, argv, stdout, stderr); }
