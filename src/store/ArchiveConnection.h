#pragma once
// The parts of opening and creating an archive that both engines share
// (ArchiveDatabase.cpp); each engine opens and creates its own kind
// (SqliteEngine.cpp, PostgresEngine.cpp).
#include "store/ArchiveDatabase.h"

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

class WriteTransaction;

// Closes `db` and removes its connection.
void dropConnection(QSqlDatabase &db, const QString &connectionName);
// A failed open: the reason into `error`, the connection let go; an
// invalid database.
QSqlDatabase openFailed(QSqlDatabase &db, const QString &connectionName, const QString &why, QString *error);
// The connection `connectionName` of `driver`, made when missing.
QSqlDatabase namedConnection(const QString &driver, const QString &connectionName);
// Runs `statements` and then `alsoCreate` inside `tx` and commits it; the
// first failure is the result, with the transaction rolled back.
QString buildSchema(WriteTransaction &tx, const QStringList &statements, const ArchiveCreationHook &alsoCreate);
