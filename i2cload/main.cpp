// i2cload: loads a firmware image into the board on the I2C bus with YMODEM.
#include "i2cload/run.h"

int main(int argc, char *argv[]) {
    return boardtools::i2cload_run(argc, argv);
}
