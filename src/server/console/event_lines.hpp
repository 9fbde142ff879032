// The console's words for a dialogue's events, one wording each, which both engines print (the
// engine for several devices leads each line with the device's address); the report of a
// device's reply; the time stamp and the separator that first ends an open line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "protocol/frames.hpp"
#include "update/sequence.hpp"

namespace qd {

// The time stamp [DD/MM/YYYY hh:mm:ss], without a line end.
void p_time(Console& con, Clock& clock);

// The separator variant that first ends an open line.
void say_separator_lf(Console& con);

// The report of a valid device reply to the command named cmd_string: long at the verbose
// level (with the result's text; a result without text leaves the line open), short with a
// time stamp at the compact level.
void unif_dbg_out(Console& con, Clock& clock, bool verbose, const from_dev_update_t& i_d,
                  const char* cmd_string);

// A valid reply to the command named `name` at the verbose level: "NAME{cmd} Time:T ms", and for
// a result other than RES_OK " Error code:R  " and the result's text. Whether the line is whole:
// a result without text leaves it open in the one-at-a-time loop.
bool reply_text(const from_dev_update_t& r, const char* name, char* out, size_t cap);

// The system refused to send a command: what it gave back (below 0).
void send_failed_text(int sent, char* out, size_t cap);

// No valid reply came to the command `code`.
void no_reply_text(uint8_t code, char* out, size_t cap);

// A block of the image was accepted: its number and flash address.
void block_text(uint32_t block, char* out, size_t cap);

// The flash CRC-32 the device reported.
void flash_crc_text(uint32_t crc, char* out, size_t cap);

// The two lines of a device's configuration byte: where it goes, whether it may be programmed.
const char* goes_to_text(uint8_t bits);
const char* programming_text(uint8_t bits);

// The line that says why a dialogue with the device at `ip` was given up (without its line end).
void give_up_text(const GiveUp& why, const char* ip, char* out, size_t cap);

// The line that says the flash differed from the image (CRC image_crc) and is written again
// (without its line end).
void written_again_text(uint32_t image_crc, char* out, size_t cap);

// The line that warns, before the first command, that the device's address `ip` lies in none of
// the PC's networks (without its line end).
void outside_networks_text(const char* ip, char* out, size_t cap);

}  // namespace qd
