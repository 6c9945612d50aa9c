#ifndef ZOLT_RDT_PORT_H
#define ZOLT_RDT_PORT_H

// Hands this library's session calls to the RDT layer (when it is built).
void zolt_BindRdtPort(void);
// Around a batch of received datagrams (receive thread): RDT does once at the
// end what the batch's packets asked of it (wake callers, write answers).
void zolt_RdtDelivery(bool begin);

#endif
