#pragma once
// A statement on a test's own connection to its fixture archive.
#include "store/ArchiveDatabase.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariantList>

// Runs `sql` with `binds` on the connection `connection` to `path` (opened
// when needed); a failure is a warning, the query is returned either way.
inline QSqlQuery runOnFixture(const QString &connection, const QString &path, const QString &sql,
                              const QVariantList &binds = {})
{
    QString error;
    QSqlDatabase db = openArchiveConnection(path, connection, &error);
    QSqlQuery q(db);
    q.prepare(sql);
    for (const QVariant &v : binds)
        q.addBindValue(v);
    if (!q.exec())
        qWarning() << sql << q.lastError().text() << error;
    return q;
}
