#ifndef ZENTOA_TRANSFER_DEFAULTS_H
#define ZENTOA_TRANSFER_DEFAULTS_H

// What a transfer answers for the operations it does not support; each
// transfer overrides the ones it has.

#include "Transfer.h"

class TransferDefaults : public Transfer {
public:
    int Attach(int, int) override { return 0; }
    void SetUnknowPackSink(TransferUnknowPackSink *) override {}
    int SendMsg(void *, char *, unsigned long) override { return 0; }
    int DSendData(char *, unsigned long, const char *, unsigned short) override { return 0; }
    int OpenTransferChannel(char *, unsigned short, char *, char *) override { return 0; }
    int CloseTransferChannel(char *, unsigned short, char *, char *) override { return 0; }
    int GetSockFd() override { return 0; }
};

// The sink a transfer reports to while its owner has set none: it does nothing.
class TransferNullSink : public TransferSink {};

#endif
