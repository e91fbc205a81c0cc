#pragma once
// The data layer's reason for a failed statement or connection, as the
// status log, the message boxes and DataError show it.
#include <QString>

class QSqlError;

// SQLite's own message when the driver passed one on, otherwise Qt's text of
// the error; white space around it trimmed.
QString sqlErrorText(const QSqlError &error);
