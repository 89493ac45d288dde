// SMBus emulated on a plain I2C adapter, as Linux's i2c-core-smbus.c does it: a write
// transaction is one write message (command byte, then the data); a read is a write of the
// command byte and a read after a repeated start; quick and receive-byte transactions are one
// message of their own. With PEC, the packet error code goes behind a write and is asked for
// behind a read, over every byte on the bus, the address bytes included.
//
// A block read asks for its length from the device (I2C_M_RECV_LEN), which the plain adapter
// refuses with EOPNOTSUPP before anything goes out.
#include "sim/models/smbus.h"

#include <cerrno>
#include <cstring>

namespace boardsim {

namespace {

constexpr uint16_t pec_polynomial = 0x1070U << 3; // x^8 + x^2 + x + 1, aligned to bit 15

uint8_t crc8(uint16_t data) {
    for (int i = 0; i < 8; ++i) {
        if ((data & 0x8000) != 0) {
            data = static_cast<uint16_t>(data ^ pec_polynomial);
        }
        data = static_cast<uint16_t>(data << 1);
    }
    return static_cast<uint8_t>(data >> 8);
}

uint8_t message_pec(uint8_t pec, uint16_t address, const SmbusMessage &m) {
    const uint8_t address_byte = static_cast<uint8_t>(address << 1 | (m.read ? 1 : 0));
    pec = smbus_pec(pec, &address_byte, 1);
    return smbus_pec(pec, m.buf, m.len);
}

} // namespace

uint8_t smbus_pec(uint8_t crc, const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        crc = crc8(static_cast<uint16_t>((crc ^ p[i]) << 8));
    }
    return crc;
}

bool smbus_known_size(uint32_t size) {
    switch (size) {
    case I2C_SMBUS_QUICK:
    case I2C_SMBUS_BYTE:
    case I2C_SMBUS_BYTE_DATA:
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL:
    case I2C_SMBUS_BLOCK_DATA:
    case I2C_SMBUS_I2C_BLOCK_BROKEN:
    case I2C_SMBUS_BLOCK_PROC_CALL:
    case I2C_SMBUS_I2C_BLOCK_DATA:
        return true;
    default:
        return false;
    }
}

int smbus_messages(SmbusTransfer &t, uint16_t address, uint8_t read_write, uint8_t command,
                   uint32_t size, const i2c_smbus_data &data, bool pec) {
    t = {};
    t.size = size;
    t.read_write = read_write;
    t.count = read_write == I2C_SMBUS_READ ? 2 : 1;
    t.msg[0] = {false, t.out, 1};
    t.msg[1] = {true, t.in, 0};
    t.out[0] = command;
    const uint8_t block_len = data.block[0];
    switch (size) {
    case I2C_SMBUS_QUICK:
        // The read/write bit is the transaction's only data.
        t.msg[0] = {read_write == I2C_SMBUS_READ, t.out, 0};
        t.count = 1;
        break;
    case I2C_SMBUS_BYTE:
        if (read_write == I2C_SMBUS_READ) {
            t.msg[0] = {true, t.out, 1};
            t.count = 1;
        }
        break;
    case I2C_SMBUS_BYTE_DATA:
        if (read_write == I2C_SMBUS_READ) {
            t.msg[1].len = 1;
        } else {
            t.msg[0].len = 2;
            t.out[1] = data.byte;
        }
        break;
    case I2C_SMBUS_WORD_DATA:
        if (read_write == I2C_SMBUS_READ) {
            t.msg[1].len = 2;
        } else {
            t.msg[0].len = 3;
            t.out[1] = static_cast<uint8_t>(data.word & 0xff);
            t.out[2] = static_cast<uint8_t>(data.word >> 8);
        }
        break;
    case I2C_SMBUS_PROC_CALL:
        t.count = 2;
        t.read_write = I2C_SMBUS_READ;
        t.msg[0].len = 3;
        t.msg[1].len = 2;
        t.out[1] = static_cast<uint8_t>(data.word & 0xff);
        t.out[2] = static_cast<uint8_t>(data.word >> 8);
        break;
    case I2C_SMBUS_BLOCK_DATA:
        if (read_write == I2C_SMBUS_READ) {
            return EOPNOTSUPP; // its length would come from the device
        }
        if (block_len > I2C_SMBUS_BLOCK_MAX) {
            return EINVAL;
        }
        t.msg[0].len = size_t{block_len} + 2;
        std::memcpy(t.out + 1, data.block, block_len + 1);
        break;
    case I2C_SMBUS_BLOCK_PROC_CALL:
        if (block_len > I2C_SMBUS_BLOCK_MAX) {
            return EINVAL;
        }
        return EOPNOTSUPP; // the block that comes back has its length from the device
    case I2C_SMBUS_I2C_BLOCK_DATA:
        if (block_len > I2C_SMBUS_BLOCK_MAX) {
            return EINVAL;
        }
        if (read_write == I2C_SMBUS_READ) {
            t.msg[1].len = block_len;
        } else {
            t.msg[0].len = size_t{block_len} + 1;
            std::memcpy(t.out + 1, data.block + 1, block_len);
        }
        break;
    default:
        return EINVAL;
    }
    t.pec = pec && size != I2C_SMBUS_QUICK && size != I2C_SMBUS_I2C_BLOCK_DATA;
    if (t.pec) {
        SmbusMessage &first = t.msg[0];
        SmbusMessage &last = t.msg[t.count - 1];
        if (!first.read) {
            if (t.count == 1) {
                first.buf[first.len] = message_pec(0, address, first);
                ++first.len;
            } else {
                t.partial_pec = message_pec(0, address, first);
            }
        }
        if (last.read) {
            ++last.len;
        }
    }
    return 0;
}

int smbus_result(SmbusTransfer &t, uint16_t address, i2c_smbus_data &data) {
    SmbusMessage &last = t.msg[t.count - 1];
    if (t.pec && last.read) {
        const uint8_t got = last.buf[--last.len];
        if (got != message_pec(t.partial_pec, address, last)) {
            return EBADMSG;
        }
    }
    if (t.read_write != I2C_SMBUS_READ) {
        return 0;
    }
    switch (t.size) {
    case I2C_SMBUS_BYTE:
        data.byte = t.out[0];
        break;
    case I2C_SMBUS_BYTE_DATA:
        data.byte = t.in[0];
        break;
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL:
        data.word = static_cast<uint16_t>(t.in[0] | t.in[1] << 8);
        break;
    case I2C_SMBUS_I2C_BLOCK_DATA:
        std::memcpy(data.block + 1, t.in, data.block[0]);
        break;
    default:
        break;
    }
    return 0;
}

} // namespace boardsim
