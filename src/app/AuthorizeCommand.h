#pragma once
// `ordenix-server --authorize [--device]`: signs the account of the settings
// in with its OAuth 2.0 provider and keeps the refresh token (keyring or
// token file). Exit status: 0 signed in; 1 refused, expired, timed out, a
// redirect that was not ours, or the token not kept; 2 wrong use (no
// provider set, the account or the provider's settings incomplete).
class QCoreApplication;

int authorizeCommand(QCoreApplication &app, bool device);
