#pragma once
// The archive cycle without any window: the status log goes to standard
// output, message-box texts to standard error.

// Runs the cycle until the program is ended; with `once`, runs one check
// at once and returns 0 when it completed, 1 otherwise. Needs a
// QCoreApplication.
// With `allowUnencryptedLogin` the password may go without TLS for this
// run, whatever the settings say.
int runHeadless(bool once, bool debug, bool allowUnencryptedLogin = false);

class ArchiveCycle;
// Points the cycle at the settings it reads for every check (archive path,
// unencrypted login, largest message); shared by the window and the
// headless mode. `allowUnencryptedLogin` overrides the setting when true.
void UseSettingsForChecks(ArchiveCycle &cycle, bool allowUnencryptedLogin = false);
