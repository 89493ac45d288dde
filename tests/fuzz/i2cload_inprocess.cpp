// i2cload's main.cpp as a translation unit of a fuzzer.
#include "tools_inprocess.h"

#define main i2cload_main
#include "../../i2cload/main.cpp"
#undef main

#include <cstring>

// Left from the call before, the state would change what the program does. The sender clears
// its answer buffer itself at the start of each transfer.
void i2cload_fresh_state() {
    i2c_fd = 0;
    iicaddress = 0;
    file_name = nullptr;
    updatesize = 0;
    device_path = i2c_device_path;
    open_error = 0;
    lock_error = 0;
    std::memset(sendbuffer, 0, sizeof sendbuffer);
}
