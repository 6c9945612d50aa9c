#ifndef ZOLT_RDT_PORT_H
#define ZOLT_RDT_PORT_H

// Hands this library's session calls to the RDT layer (when it is built).
void zolt_BindRdtPort(void);

#endif
