// SMBus transactions as I2C messages (smbus.cpp): what the kernel's SMBus emulation makes of one
// transaction on an adapter that only moves I2C messages, and what it makes of their answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <linux/i2c.h>

namespace boardsim {

struct SmbusMessage {
    bool read = false;
    uint8_t *buf = nullptr;
    size_t len = 0;
};

// One transaction's messages, with the buffers they point into.
struct SmbusTransfer {
    uint8_t out[I2C_SMBUS_BLOCK_MAX + 3] = {};
    uint8_t in[I2C_SMBUS_BLOCK_MAX + 2] = {};
    SmbusMessage msg[2];
    unsigned count = 0;
    uint8_t read_write = I2C_SMBUS_WRITE; // a process call reads
    uint32_t size = 0;
    bool pec = false;
    uint8_t partial_pec = 0; // of the write before a read
};

// Whether size is a transaction type that i2c-dev takes.
bool smbus_known_size(uint32_t size);

// The messages of one transaction to a 7-bit address, with the packet error code when pec is
// set; size is never I2C_SMBUS_I2C_BLOCK_BROKEN (i2c-dev makes it I2C_SMBUS_I2C_BLOCK_DATA).
// 0, or EINVAL for a block length the transaction cannot have.
int smbus_messages(SmbusTransfer &t, uint16_t address, uint8_t read_write, uint8_t command,
                   uint32_t size, const i2c_smbus_data &data, bool pec);

// The transaction's data from the messages' answer, once all of them went: 0, or EBADMSG for a
// packet error code that does not match, EPROTO for a block longer than SMBus allows.
int smbus_result(SmbusTransfer &t, uint16_t address, i2c_smbus_data &data);

// The SMBus packet error code (CRC-8, x^8 + x^2 + x + 1) of n bytes, from crc.
uint8_t smbus_pec(uint8_t crc, const uint8_t *p, size_t n);

} // namespace boardsim
