/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/*
 * What the board bridge module and the board's process behind it say to each other through
 * /dev/boardbridge. The process reads one request (a whole SPI message, or the I2C messages of
 * one transfer), runs it on the board and writes one answer with the same sequence number. Every
 * field has a fixed width and the host's byte order: both ends run on the same machine.
 *
 * Request: struct bb_request, then count items (struct bb_spi_item or struct bb_i2c_item), then
 * the bytes that go out: each SPI transfer's tx bytes, or each I2C write message's bytes, in
 * order. Answer: struct bb_answer, then the bytes that come in: each SPI transfer's rx bytes, or
 * each I2C read message's bytes, in order; nothing when result is negative.
 *
 * An answer's result is a negative errno (-1 to -133) for the whole message, or the count done:
 * the bytes moved of an SPI message, the messages done of an I2C transfer. The module refuses
 * anything else, and an answer whose bytes do not fit the request, with EPROTO.
 */
#ifndef BOARDBRIDGE_ABI_H
#define BOARDBRIDGE_ABI_H

#include <linux/const.h>
#include <linux/types.h>

#define BB_REQUEST_MAGIC 0x51524242u /* "BBRQ" */
#define BB_ANSWER_MAGIC 0x4e414242u  /* "BBAN" */
#define BB_KIND_SPI 1u
#define BB_KIND_I2C 2u
/* The most bytes a request or an answer carries behind its items. */
#define BB_MAX_DATA _BITUL(20) /* BIT(20), as user space has it too */
/* The most items of one request: spidev's ioctl size field holds at most 511 transfers. */
#define BB_MAX_ITEMS 1024u

struct bb_request {
	__u32 magic;
	__u32 kind;
	__u32 seq;
	__u32 count;
	__u32 mode;  /* SPI: the device's mode bits at the message */
	__u32 bytes; /* data bytes behind the items */
};

struct bb_spi_item {
	__u32 len;
	__u32 speed_hz;
	__u32 delay_ns; /* after the transfer */
	__u32 cs_change_delay_ns;
	__u32 word_delay_ns;
	__u8 bits_per_word;
	__u8 cs_change;
	__u8 has_tx;
	__u8 has_rx;
};

struct bb_i2c_item {
	__u16 addr;
	__u16 flags; /* I2C_M_RD, I2C_M_TEN, ... as the kernel passed them */
	__u16 len;
	__u16 pad;
};

struct bb_answer {
	__u32 magic;
	__u32 seq;
	__s32 result; /* a negative errno, or the count done */
	__u32 bytes;
};

#endif
