/*
 * Reduces a QSqlError to one trimmed text; blank database text counts as none.
 */
#include "store/SqlErrorText.h"

#include <QSqlError>

QString sqlErrorText(const QSqlError &error)
{
    const QString db = error.databaseText().trimmed();
    return db.isEmpty() ? error.text().trimmed() : db;
}
