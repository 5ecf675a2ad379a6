/*
 * Writes each line that is not NULL to a standard stream, newline added.
 */
#include "VrLogTargets.h"

#include <cstdio>

void VrLogTargetConsole::write(const char* line)
{
    if (!line) return;
    fprintf(stderr, "%s\n", line);
    fflush(stderr);
}

void VrLogTargetStdOut::write(const char* line)
{
    if (!line) return;
    puts(line);
}
