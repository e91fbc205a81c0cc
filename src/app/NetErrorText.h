#pragma once
// Names and one-line explanations of the network failures that the POP3
// client reports through WSAError (the socket error code less 10000).
#include <QString>

// Returns the explanation for `error_number`; when `name` is given it
// receives the symbolic name. Unknown numbers give "" and "Unknown Error".
QString NetErrorText(const int &error_number, QString *name = nullptr);
