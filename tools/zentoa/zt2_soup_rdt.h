#ifndef ZT2_SOUP_RDT_H
#define ZT2_SOUP_RDT_H

// The simulated SOUP device served over an RDT stream on channel 0 of a
// second-generation session, LTCP frames both ways (what the client's RDT
// transfer speaks).

// Takes the simulated device's options (soupdev's, with its --log) from
// argv[1..argc-1]; false on a bad one.
bool SoupOverRdtConfigure(int argc, char **argv);

// Serves the session until its stream ends, then destroys the channel and
// closes the session. Prints "SOUP_OPEN <sid> <rdt id>" (or "SOUP_ERROR <sid>
// <code>") and "SOUP_END <sid> <code>", the read's code that ended it.
void ServeSoupOverRdt(int sid);

#endif
