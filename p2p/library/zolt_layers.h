#ifndef ZOLT_LAYERS_H
#define ZOLT_LAYERS_H

// The library's side of its lower layers (socket layer, socket and task
// manager).

// Hands the lower layers their lock, hooks and handlers; once per process
// (at load, and again harmlessly by every initialisation).
void zolt_AttachLayers(void);

// Receive-idle pass: every armed channel's idle callback, run by the receive
// thread under gSessionLock.
void _ZOLT_DoRecvIdle(void);

#endif
