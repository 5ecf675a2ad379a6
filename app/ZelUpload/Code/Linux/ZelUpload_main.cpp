// The uploader's process entry.
#include "CommandLine.h"
#include "ZelUploadMain.h"

int main(int argc, char** argv) {
    // Skips the program name; with an argc of 0 there is none to skip.
    storeCommandLine(argc > 0 ? argc - 1 : 0, argc > 0 ? argv + 1 : argv);
    zeluploader::makeFileOptionAbsolute();
    return ZelUploadMain::doWinMain();
}
