/*
 * Maps each transfer kind to its transfer. The RUDP, UDP, TCP and RDT kinds get a new object,
 * which is null when allocation fails. The RUX kinds get their shared instance. Any other kind,
 * WebSocket included, gets null.
 */
#include "TransferFactory.h"

#include <new>

#include "TransferRDT.h"
#include "TransferRudp.h"
#include "TransferRux.h"
#include "TransferTcp.h"
#include "TransferUdp.h"

Transfer *CreateTransferInstance(Transfer::_enTransferType type)
{
    switch (type) {
    case Transfer::TRANSFER_RUDP: return new (std::nothrow) TransferRudp();
    case Transfer::TRANSFER_RUX: return TransferRux::getInstance();
    case Transfer::TRANSFER_RUX2: return TransferRux2::getInstance();
    case Transfer::TRANSFER_UDP: return new (std::nothrow) TransferUdp();
    case Transfer::TRANSFER_TCP: return new (std::nothrow) TransferTcp();
    case Transfer::TRANSFER_RDT: return new (std::nothrow) TransferRDT();
    default: return nullptr;
    }
}
