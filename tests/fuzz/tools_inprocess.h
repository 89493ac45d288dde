// The tools' own main.cpp files, compiled into the fuzzers with main under another name, so that
// a fuzzer can call them in its process (inprocess.h) and reach what they keep between calls.
#pragma once

// i2cload as it is.
int i2cload_main(int argc, char *argv[]);
// Sets i2cload's module-level state as a fresh process has it: all zero.
void i2cload_fresh_state();

// flashload as it is.
int flashload_main(int argc, char *argv[]);
