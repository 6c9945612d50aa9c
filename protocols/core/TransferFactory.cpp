#include "TransferFactory.h"

#include <new>

#include "TransferTcp.h"

Transfer *CreateTransferInstance(Transfer::_enTransferType type)
{
    switch (type) {
    case Transfer::TRANSFER_TCP: return new (std::nothrow) TransferTcp();
    default: return nullptr;
    }
}
