#!/usr/bin/env python3
# An encoder of the reliable-UDP datagram table written apart from the C++
# code: prints "<command> <hex>" for one datagram of each command, with
# ticket 0x01020304, session id 0x0A0B0C0D, nonce 0xDEADBEEF, pack id
# 0x11223344, sub-packet 2 of 3 carrying b"hello", acknowledgement of
# indexes 0, 2, 7, error code 1.
import struct

MAGIC, VERSION = 0xFF9A1234, 0x01000000
TICKET, SESSION, NONCE, PACK = 0x01020304, 0x0A0B0C0D, 0xDEADBEEF, 0x11223344


def head(session, command):
    return struct.pack('<IIIIIIII', MAGIC, VERSION, session, 0, 0, 0, TICKET, command)


datagrams = {
    1: head(0xFFFFFFFF, 1) + struct.pack('<I', NONCE),
    2: head(SESSION, 2) + struct.pack('<I', NONCE),
    3: head(SESSION, 3),
    4: head(SESSION, 4) + struct.pack('<IIII', PACK, 2, 3, 5) + b'hello',
    5: head(SESSION, 5) + struct.pack('<IIII', PACK, 0, 2, 7),
    6: head(SESSION, 6) + struct.pack('<I', 1),
    7: head(SESSION, 7),
    8: head(SESSION, 8),
}
for command, data in sorted(datagrams.items()):
    print(command, data.hex())
