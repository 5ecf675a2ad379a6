// Writes a sample log file: logdemo [path], default "logdemo.log".
#include <cstdio>

#include "VrLogDemo.h"

int main(int argc, char** argv)
{
    const char* path = argc > 1 ? argv[1] : "logdemo.log";
    if (!logdemo::writeDemoLog(path)) {
        fprintf(stderr, "could not write %s\n", path);
        return 1;
    }
    printf("wrote %s\n", path);
    return 0;
}
