#ifndef RUXLINK2_FILE_FILE_CMD_H
#define RUXLINK2_FILE_FILE_CMD_H

// File-transfer commands and the break-point record.
//
// Command (a message on the stream's message channel, header big-endian):
//    0  marker 96000 (00 01 77 00)     4  signature 01 02 03 04
//    8  1                              12 command code
//   16  12 zero bytes                  28 body length n
//   32  body (n bytes); a command without body is sent as 33 bytes
// The receiving stream turns the fields at 0, 8, 12 and 28 into host order in
// place before the file transfer sees the command.
//
// Bodies: 20 error (1 byte), 50 offer (294 bytes, RuxFileInfo), 52 resume
// position (8 bytes, little-endian); the other codes have none.
//
// Break-point record (57 bytes, little-endian), appended to an incomplete
// received file:
//    0 marker 0xFEEFEFEF   8 file length   16 bytes written before the record
//   24 MD5 text of bytes 0..23 (32 lower-case hex digits) and a NUL

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "ruxlink2/ruxlink2.h"

namespace RUX2 {

enum FileCmd : int {
    kCmdError = 20,
    kCmdOffer = 50,
    kCmdAccept = 51,
    kCmdResume = 52,
    kCmdSendCancel = 53,
    kCmdReadCancel = 54,
    kCmdDone = 55,
    kCmdPresent = 56,
    kCmdSendCancelAck = 57,
    kCmdReadCancelAck = 58,
};

const uint32_t kCmdMarker = 96000;
const size_t kCmdHeadLen = 32;
const size_t kOfferLen = 294;
const size_t kBreakPointLen = 57;
const uint64_t kBreakPointMarker = 0xFEEFEFEFull;

// Fixed body length of a code; -1 for codes nobody handles.
int CmdBodyLen(int code);

// The wire form of a command (big-endian header).
std::vector<uint8_t> EncodeCmd(int code, const uint8_t *body, size_t n);

// A received command after the stream's in-place conversion: code and body.
// -1 when it is shorter than its header and fixed body, or an offer whose
// file name has no NUL.
int DecodeCmd(const uint8_t *p, size_t n, int *code, const uint8_t **body);

void EncodeOffer(uint8_t *out, const RuxFileInfo &info);
void DecodeOffer(const uint8_t *p, RuxFileInfo &info);

struct BreakPoint {
    int64_t filelen = 0;
    int64_t endpos = 0;
};
void EncodeBreakPoint(uint8_t *out, const BreakPoint &bp);
// false unless marker and MD5 text check.
bool DecodeBreakPoint(const uint8_t *p, BreakPoint &bp);

}  // namespace RUX2

#endif
