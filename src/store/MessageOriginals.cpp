/*
 * Defines the table that keeps each message's original bytes compressed beside its row, and reads
 * one original back with its integrity checked. A read goes from the stored row through the codec
 * and size checks to decompression, then compares the length and, where a source record exists,
 * the SHA-256. An absent original gives an empty result, while one that is present but fails a
 * check throws DataError, so callers can tell the two apart.
 */
#include "store/MessageOriginals.h"

#include "common/Compression.h"
#include "common/Sha256.h"
#include "store/DataControl.h"
#include "store/Schema.h"
#include "store/Sql.h"

#include <QSqlError>
#include <QSqlQuery>

// IF NOT EXISTS lets the statement run again on an archive that already has the table; the column
// types come from the engine, so one text serves each kind.
QStringList messageOriginalsStatements(ArchiveEngine kind)
{
    const DatabaseEngine &engine = engineFor(kind);
    return {
        QStringLiteral("CREATE TABLE IF NOT EXISTS MessageOriginals ("
                       " MessageID %1 PRIMARY KEY,"
                       " Size %1 NOT NULL,"
                       " Codec TEXT NOT NULL,"
                       " Data %2 NOT NULL"
                       ")").arg(engine.integerType(), engine.blobType()),
    };
}

std::optional<QByteArray> readOriginal(QSqlDatabase db, qint64 messageId, qint64 maxBytes, OriginalCheck *check)
{
    // An archive from before originals were kept has no such table.
    if (!archiveHasObject(db, QStringLiteral("table"), QStringLiteral("MessageOriginals")))
        return std::nullopt;
    QSqlQuery q = Sql::query(db, QStringLiteral("SELECT Size, Codec, Data FROM MessageOriginals WHERE MessageID = ?"),
                             {messageId});
    if (!q.next())
        return std::nullopt;
    const qint64 size = q.value(0).toLongLong();
    const QString codec = q.value(1).toString();
    const QByteArray blob = q.value(2).toByteArray();
    // The three values are already copied out, so the statement can be released before the next
    // queries run on this connection.
    q.finish();

    // The hash it was archived with: the row's first source record.
    QString recorded;
    // Without this table, or without a row for the message, `recorded` stays empty and the hash
    // comparison below is skipped.
    if (archiveHasObject(db, QStringLiteral("table"), QStringLiteral("MessageSources"))) {
        recorded = Sql::scalar(db, QStringLiteral("SELECT Sha256 FROM MessageSources WHERE MessageID = ? ORDER BY %1 LIMIT 1")
                                       .arg(engineOf(db).sourceRecordOrder()),
                               {messageId})
                       .value_or(QVariant())
                       .toString();
    }

    if (codec != QLatin1String("zstd"))
        throw DataError(QStringLiteral("The original of message %1 is stored as \"%2\", which this program cannot read.")
                            .arg(messageId)
                            .arg(codec));
    // Checked before decompressing, because the claimed size is handed to the decompressor. With
    // maxBytes 100, a size of 100 passes and 101 or -1 throws.
    if (size < 0 || size > maxBytes)
        throw DataError(QStringLiteral("The original of message %1 claims %2 bytes, more than the largest message "
                                       "size of %3 bytes.")
                            .arg(messageId)
                            .arg(size)
                            .arg(maxBytes));
    QString why;
    std::optional<QByteArray> raw = Compression::zstdDecompress(blob, &why, size);
    if (!raw)
        throw DataError(QStringLiteral("The original of message %1 cannot be read: %2.").arg(messageId).arg(why));
    if (raw->size() != size)
        throw DataError(QStringLiteral("The original of message %1 has %2 bytes where %3 were stored.")
                            .arg(messageId)
                            .arg(raw->size())
                            .arg(size));
    if (!recorded.isEmpty()) {
        // toHex() gives lower-case digits, so the comparison ignores case to accept a record
        // written in capitals.
        const QByteArray sha = Sha256::hash(*raw).toHex();
        if (QString::fromLatin1(sha).compare(recorded, Qt::CaseInsensitive) != 0)
            throw DataError(QStringLiteral("The original of message %1 does not match the hash it was archived with.")
                                .arg(messageId));
    }
    // Set only on success: after a throw or an empty result the caller's value is unchanged.
    if (check)
        *check = recorded.isEmpty() ? OriginalCheck::NoRecord : OriginalCheck::MatchesRecord;
    return raw;
}
