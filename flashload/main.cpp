// flashload: writes a bitstream file into the flash that holds the bitstream of the local FPGA
// or of a card.
#include "flashload/run.h"

int main(int argc, char *argv[]) {
    return boardtools::flashload_run(argc, argv);
}
