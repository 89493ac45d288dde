#!/bin/sh
# The i2c-tools commands that scripts/kernel-check runs on one board, in a guest over the real
# i2c-dev and under boardsim alike, so that their output and what the board took compare: a scan,
# reads and writes before the board's start sequence, the start sequence as an I2C block, and
# the board's answers after it. Each command is named before its output, its status after.
# A tool is run by its path: the guest's busybox shell would run its own applet of that name.
run() {
  echo "\$ $*"
  tool=$1
  shift
  found=
  old_ifs=$IFS
  IFS=:
  for dir in $PATH; do
    [ -z "$found" ] && [ -x "$dir/$tool" ] && found=$dir/$tool
  done
  IFS=$old_ifs
  "${found:-$tool}" "$@" 2>&1
  echo "status $?"
}
run i2cdetect -y 1
run i2cdetect -y -r 1 0x48 0x57
run i2cget -y 1 0x50
run i2cget -y 1 0x50 0x10 w
run i2cget -y 1 0x51
run i2cget -y 1 0x50 0x10 bp
run i2cset -y 1 0x50 0x10 0x20
run i2cdump -y 1 0x50 b
run i2cset -y 1 0x50 0x80 0x81 0x82 0x83 0x84 0x85 0x86 0x87 i
run i2cget -y 1 0x50
run i2ctransfer -y 1 r2@0x50
run i2ctransfer -y 1 w1@0x51 0x00
