// bridgeid: sends the module-ID command through a UART block of the local FPGA.
#include "bridgeid/run.h"

int main(int argc, char *argv[]) {
    return boardtools::bridgeid_run(argc, argv);
}
