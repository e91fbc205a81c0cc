#pragma once
// The archive cycle without any window: the status log goes to standard
// output, message-box texts to standard error.

// Runs the cycle until the program is ended; with `once`, runs one check
// at once and returns 0 when it completed, 1 otherwise. Needs a
// QCoreApplication.
int runHeadless(bool once, bool debug);
