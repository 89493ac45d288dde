"""A client of spidev and i2c-dev written in Python with fcntl.ioctl alone, as a user's script
would talk to the devices: the settings spidev keeps on the device (across a second descriptor,
a close and an open, the last close), transfers with settings of their own, each SMBus
transaction type, I2C_RDWR to a 10-bit address, the board's start sequence as an I2C block,
and the reads, writes and flocks that the kernel refuses before a driver sees them.
One line per request, "request: answer", so that boardsim's answers and a kernel's compare line
by line: tests/e2e/other_clients_test.cpp runs it under boardsim, scripts/kernel-check in its
guests. The buffers that a request points at are arrays, whose addresses stay put; it needs no
module beyond those Python builds in (array, errno, fcntl, os, _struct) and struct.py."""
import array
import errno
import fcntl
import os
import struct

SPI, I2C = "/dev/spidev1.0", "/dev/i2c-1"


def spi_ioc(direction, nr, size):
    return direction << 30 | size << 16 | ord("k") << 8 | nr


W, R = 1, 2
SPI_SETTINGS = {  # name: (number, struct format)
    "mode": (1, "B"),
    "lsb-first": (2, "B"),
    "bits-per-word": (3, "B"),
    "speed": (4, "I"),
    "mode32": (5, "I"),
}
I2C_SLAVE, I2C_TENBIT, I2C_FUNCS, I2C_RDWR, I2C_PEC, I2C_SMBUS = (
    0x0703, 0x0704, 0x0705, 0x0707, 0x0708, 0x0720)
I2C_M_RD, I2C_M_TEN = 0x0001, 0x0010
SMBUS_WRITE, SMBUS_READ = 0, 1
QUICK, BYTE, BYTE_DATA, WORD_DATA, PROC_CALL, BLOCK_DATA, I2C_BLOCK_DATA = 0, 1, 2, 3, 4, 5, 8
BOARD = 0x50


def answer(call):
    try:
        r = call()
    except OSError as e:
        return "error " + errno.errorcode.get(e.errno, str(e.errno))
    return r if isinstance(r, str) else "ok %d" % r


def buffer(data, size):
    b = array.array("B", bytes(data) + bytes(size - len(data)))
    return b, b.buffer_info()[0]


def hex_bytes(b, n):
    return " ".join("%02x" % x for x in b[:n])


# --- spidev ---


class Spi:
    def __init__(self):
        self.fd = os.open(SPI, os.O_RDWR)

    def reopen(self):
        os.close(self.fd)
        self.fd = os.open(SPI, os.O_RDWR)


def write_setting(fd, name, value):
    nr, fmt = SPI_SETTINGS[name]
    return fcntl.ioctl(fd, spi_ioc(W, nr, struct.calcsize(fmt)), struct.pack(fmt, value))


def read_setting(fd, name):
    nr, fmt = SPI_SETTINGS[name]
    got = fcntl.ioctl(fd, spi_ioc(R, nr, struct.calcsize(fmt)), bytes(struct.calcsize(fmt)))
    return struct.unpack(fmt, got)[0]


def setting(name, value, across=None):
    """Writes a setting, on a second descriptor if across says so, and reads it on the first
    (after a close and an open with across "reopen")."""
    def ask(spi):
        if across in ("second", "second closed"):
            second = os.open(SPI, os.O_RDWR)
            try:
                write_setting(second, name, value)
                if across == "second closed":
                    os.close(second)
                    second = None
                return "ok 0, reads back %#x" % read_setting(spi.fd, name)
            finally:
                if second is not None:
                    os.close(second)
        write_setting(spi.fd, name, value)
        if across == "reopen":
            spi.reopen()
        return "ok 0, reads back %#x" % read_setting(spi.fd, name)
    return ask


def transfer(length, speed_hz=0, bits_per_word=0, tx_nbits=0):
    """SPI_IOC_MESSAGE(1) of one transfer of length bytes both ways; the answer holds the bytes
    read back."""
    def ask(spi):
        tx, tx_address = buffer(range(1, length + 1), length)
        rx, rx_address = buffer(b"", length)
        t = struct.pack("=QQIIHBBBBBx", tx_address, rx_address, length, speed_hz, 0,
                        bits_per_word, 0, tx_nbits, 0, 0)
        r = fcntl.ioctl(spi.fd, spi_ioc(W, 0, len(t)), bytearray(t))
        return "ok %d, read %s" % (r, hex_bytes(rx, length))
    return ask


def spi_rows():
    return [
        ("spi speed 100000000", setting("speed", 100000000)),
        ("spi speed 20000000", setting("speed", 20000000)),
        ("spi mode 1 on a second descriptor, read on the first", setting("mode", 1, "second")),
        ("spi speed 5000000 on a second descriptor, closed, read on the first",
         setting("speed", 5000000, "second closed")),
        ("spi mode 3, read after a close and an open", setting("mode", 3, "reopen")),
        ("spi speed 7000000, read after a close and an open", setting("speed", 7000000, "reopen")),
        ("spi mode32 0", setting("mode32", 0)),
        ("spi lsb-first 1", setting("lsb-first", 1)),
        ("spi bits-per-word 16", setting("bits-per-word", 16)),
        ("spi speed 20000000 again", setting("speed", 20000000)),
        ("spi transfer of 10 bytes", transfer(10)),
        ("spi transfer at 100000000 Hz", transfer(10, speed_hz=100000000)),
        ("spi transfer of 16-bit words", transfer(10, bits_per_word=16)),
        ("spi transfer with tx_nbits 2", transfer(10, tx_nbits=2)),
    ]


# --- i2c-dev ---


def smbus(read_write, size, data=b"", gives=0, command=0x10):
    """One I2C_SMBUS request; the answer holds the first gives bytes of the
    data (for a block: its length byte and the bytes it counts)."""
    def ask(fd):
        block, address = buffer(data, 34)
        fcntl.ioctl(fd, I2C_SMBUS, struct.pack("@BBxxIP", read_write, command, size, address))
        n = block[0] + 1 if gives == "block" else gives
        return "ok 0" + (", data " + hex_bytes(block, n) if n else "")
    return ask


def rdwr(*messages):
    """I2C_RDWR of (address, flags, bytes to send or a length to read) messages; the answer
    holds the bytes each read gave."""
    def ask(fd):
        buffers, packed = [], b""
        for address, flags, what in messages:
            is_read = flags & I2C_M_RD
            b, at = buffer(b"" if is_read else what, what if is_read else len(what))
            buffers.append((flags, b))
            packed += struct.pack("@HHHP", address, flags, len(b), at)
        msgs, msgs_address = buffer(packed, len(packed))
        r = fcntl.ioctl(fd, I2C_RDWR, bytearray(struct.pack("@PI", msgs_address, len(messages))))
        reads = [hex_bytes(b, len(b)) for flags, b in buffers if flags & I2C_M_RD]
        return "ok %d" % r + "".join(", read " + x for x in reads)
    return ask


def functions(fd):
    got = fcntl.ioctl(fd, I2C_FUNCS, bytes(struct.calcsize("@L")))
    return "ok 0, functions %#x" % struct.unpack("@L", got)[0]


def i2c_rows():
    start = bytes([0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87])
    return [
        ("i2c I2C_FUNCS", functions),
        ("i2c I2C_SLAVE 0x51", lambda fd: fcntl.ioctl(fd, I2C_SLAVE, 0x51)),
        ("i2c SMBus quick write to an address that does not answer", smbus(SMBUS_WRITE, QUICK)),
        ("i2c I2C_SLAVE 0x50", lambda fd: fcntl.ioctl(fd, I2C_SLAVE, BOARD)),
        ("i2c SMBus quick write", smbus(SMBUS_WRITE, QUICK)),
        ("i2c SMBus quick read", smbus(SMBUS_READ, QUICK)),
        ("i2c SMBus send byte", smbus(SMBUS_WRITE, BYTE)),
        ("i2c SMBus receive byte", smbus(SMBUS_READ, BYTE, gives=1)),
        ("i2c SMBus write byte", smbus(SMBUS_WRITE, BYTE_DATA, b"\x33")),
        ("i2c SMBus read byte", smbus(SMBUS_READ, BYTE_DATA, gives=1)),
        ("i2c SMBus write word", smbus(SMBUS_WRITE, WORD_DATA, b"\x34\x12")),
        ("i2c SMBus read word", smbus(SMBUS_READ, WORD_DATA, gives=2)),
        ("i2c SMBus process call", smbus(SMBUS_WRITE, PROC_CALL, b"\x34\x12", gives=2)),
        ("i2c SMBus block write of 2 bytes", smbus(SMBUS_WRITE, BLOCK_DATA, b"\x02\xaa\xbb")),
        ("i2c SMBus block read", smbus(SMBUS_READ, BLOCK_DATA, gives="block")),
        ("i2c SMBus I2C block read of 4 bytes", smbus(SMBUS_READ, I2C_BLOCK_DATA, b"\x04",
                                                      gives="block")),
        ("i2c SMBus I2C block read of 33 bytes", smbus(SMBUS_READ, I2C_BLOCK_DATA, b"\x21")),
        ("i2c I2C_PEC 1", lambda fd: fcntl.ioctl(fd, I2C_PEC, 1)),
        ("i2c SMBus read byte with PEC", smbus(SMBUS_READ, BYTE_DATA, gives=1)),
        ("i2c I2C_PEC 0", lambda fd: fcntl.ioctl(fd, I2C_PEC, 0)),
        ("i2c I2C_RDWR to the 10-bit address 0x50", rdwr((BOARD, I2C_M_TEN, b"\x80"))),
        ("i2c I2C_TENBIT 1", lambda fd: fcntl.ioctl(fd, I2C_TENBIT, 1)),
        ("i2c I2C_TENBIT 0", lambda fd: fcntl.ioctl(fd, I2C_TENBIT, 0)),
        # The board's start sequence as an I2C block at command 0x80, then its answer.
        ("i2c SMBus I2C block write of the start sequence",
         smbus(SMBUS_WRITE, I2C_BLOCK_DATA, bytes([len(start)]) + start, command=0x80)),
        ("i2c SMBus receive byte after it", smbus(SMBUS_READ, BYTE, gives=1)),
        ("i2c I2C_RDWR of a read of 2 bytes", rdwr((BOARD, I2C_M_RD, 2))),
    ]


# --- what any file's calls give on a device descriptor ---

ACCESS = {"O_RDONLY": os.O_RDONLY, "O_WRONLY": os.O_WRONLY, "access mode 3": 3}


def file_rows():
    """Per device and access mode: the mode fcntl reads back, the read or write that the
    access refuses before the driver, and flock's own refusals. Nothing here reaches the bus."""
    rows = []
    for path in (SPI, I2C):
        for name, access in ACCESS.items():
            def opened(call, access=access, path=path):
                def ask():
                    fd = os.open(path, access)
                    try:
                        return call(fd)
                    finally:
                        os.close(fd)
                return ask
            what = "%s %s" % (path, name)
            if access != 3:  # boardsim's file behind it is open for both (boardsim(1))
                rows.append((what + ": F_GETFL access",
                             opened(lambda fd: "ok 0, %d" % (fcntl.fcntl(fd, fcntl.F_GETFL) & 3))))
            if access != os.O_RDONLY:
                rows.append((what + ": read", opened(lambda fd: len(os.read(fd, 1)))))
            if access != os.O_WRONLY:
                rows.append((what + ": write", opened(lambda fd: os.write(fd, b"\x00"))))
            rows.append((what + ": flock LOCK_EX|LOCK_NB",
                         opened(lambda fd: fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB) or 0)))
        for operation, name in ((3, "LOCK_SH|LOCK_EX"), (32, "LOCK_MAND")):
            def flock(operation=operation, path=path):
                fd = os.open(path, os.O_RDWR)
                try:
                    return fcntl.flock(fd, operation) or 0
                finally:
                    os.close(fd)
            rows.append((path + " O_RDWR: flock " + name, flock))
    return rows


def main():
    spi = Spi()
    for request, ask in spi_rows():
        print("%s: %s" % (request, answer(lambda: ask(spi))))
    # Back to the settings the tools find on a board just started.
    write_setting(spi.fd, "mode", 0)
    os.close(spi.fd)
    i2c = os.open(I2C, os.O_RDWR)
    for request, ask in i2c_rows():
        print("%s: %s" % (request, answer(lambda: ask(i2c))))
    os.close(i2c)
    for request, ask in file_rows():
        print("%s: %s" % (request, answer(ask)))


main()
