#include "browser/MessageRecordSet.h"

#include "browser/ArchiveReader.h"

#include "store/ArchiveDatabase.h"
#include "store/ArchiveEngine.h"
#include "store/Schema.h"
#include "store/SqlErrorText.h"

#include <QAtomicInt>
#include <QDir>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include <algorithm>

namespace {

// "<sentence>: <reason>." without a doubled full stop.
QString sentence(const QString &head, const QString &reason)
{
    QString text = head + QStringLiteral(": ") + reason.trimmed();
    if (!text.endsWith(QLatin1Char('.')))
        text += QLatin1Char('.');
    return text;
}

// A plain sentence for an archive that could not be opened: what is wrong
// with the file when that can be seen from outside, otherwise the data
// layer's reason behind the sentence ("<path>: " taken off it).
QString archiveNotOpenedText(const QString &path, const QString &layerText)
{
    if (path.trimmed().isEmpty())
        return layerText.isEmpty() ? QStringLiteral("No archive file is set.") : layerText;
    // A URL has to leave before the file checks below, which would report it as a file that does
    // not exist.
    if (isArchiveUrl(path))
        return sentence(QStringLiteral("The archive database %1 could not be opened").arg(path.trimmed()),
                        layerText.isEmpty() ? QStringLiteral("the reason is not known") : layerText);
    const QString head = QStringLiteral("The archive file %1 could not be opened").arg(QDir::toNativeSeparators(path));
    const QFileInfo info(path);
    if (!info.exists())
        return sentence(head, QStringLiteral("it does not exist"));
    if (info.isDir())
        return sentence(head, QStringLiteral("it is a folder, not a file"));
    if (!info.isReadable())
        return sentence(head, QStringLiteral("you are not allowed to read it"));
    QString reason = layerText;
    const QString prefix = path + QStringLiteral(": ");
    if (reason.startsWith(prefix))
        reason = reason.mid(prefix.size());
    return sentence(head, reason.trimmed().isEmpty() ? QStringLiteral("the reason is not known") : reason);
}

// A plain sentence for a read of an open archive that failed for the data
// layer's `reason`.
QString archiveNotReadText(const QString &path, const QString &reason)
{
    const QString head = isArchiveUrl(path)
                             ? QStringLiteral("The archive database %1 could not be read").arg(path.trimmed())
                             : QStringLiteral("The archive file %1 could not be read").arg(QDir::toNativeSeparators(path));
    return sentence(head, reason.trimmed().isEmpty() ? QStringLiteral("the reason is not known") : reason);
}

QString nextConnectionName()
{
    // Qt keeps connection names in one list for the whole process, and adding a name twice
    // replaces the first connection. The counter gives each record set its own: the first gets
    // ordenix-details-0, the next ordenix-details-1.
    static QAtomicInt counter;
    return QStringLiteral("ordenix-details-%1").arg(counter.fetchAndAddRelaxed(1));
}

// A single line of at most `chars` characters for the grid.
QString preview(const QVariant &v, int chars)
{
    if (v.isNull())
        return {};
    // The extra character makes up for one "\r\n" that shrinks to a single space: with a limit of
    // 3, "a\r\nbc" is first cut to "a\r\nb" and ends as "a b". Further pairs leave the result
    // shorter than the limit.
    QString s = v.toString().left(chars + 1);
    s.replace(QLatin1String("\r\n"), QLatin1String(" "));
    s.truncate(chars);
    for (QChar &c : s) {
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n') || c == QLatin1Char('\t'))
            c = QLatin1Char(' ');
    }
    return s;
}

} // namespace

MessageRecordSet::MessageRecordSet(QObject *parent)
    : QAbstractTableModel(parent)
    , m_reader(new ArchiveReader(this))
    , m_connection(nextConnectionName())
{
    connect(m_reader, &ArchiveReader::answered, this, &MessageRecordSet::answered);
}

MessageRecordSet::~MessageRecordSet()
{
    close();
}

QSqlDatabase MessageRecordSet::database() const
{
    // The false argument keeps Qt from opening the connection as a side effect of looking it up.
    return m_open ? QSqlDatabase::database(m_connection, false) : QSqlDatabase();
}

QString MessageRecordSet::quoted(const QString &name) const
{
    QString n = name;
    n.replace(QLatin1Char(']'), QLatin1String("]]"));
    return QLatin1Char('[') + n + QLatin1Char(']');
}

QString MessageRecordSet::probe(const QString &databaseName, const QString &recordSource, QStringList *fields,
                                qint64 *first, qint64 *last)
{
    QString text;
    QSqlDatabase db = openArchiveConnection(databaseName, m_connection, &text);
    if (!db.isOpen())
        return archiveNotOpenedText(databaseName, text);
    QSqlQuery q(db);
    q.setForwardOnly(true);
    // The record source itself, as given: a missing table or column is
    // reported here. Only its first row is stepped to.
    if (!q.exec(engineSql(db, recordSource)))
        return archiveNotReadText(databaseName, sqlErrorText(q.lastError()));
    const QSqlRecord rec = q.record();
    // PostgreSQL names the columns in lower case; they are shown and
    // looked up as the archive's schema spells them.
    for (int i = 0; i < rec.count(); ++i)
        *fields << canonicalColumnName(rec.fieldName(i));
    q.finish();
    if (!fields->contains(QStringLiteral("ID")))
        return QStringLiteral("The record source has no ID column.");
    // Lowest and highest ID: one step each along the ID order.
    for (const char *order : {"", " ORDER BY [ID] DESC"}) {
        if (!q.exec(engineSql(db, QStringLiteral("SELECT [ID] FROM (%1) AS record_source%2 LIMIT 1")
                                      .arg(recordSource, QLatin1String(order)))))
            return archiveNotReadText(databaseName, sqlErrorText(q.lastError()));
        if (q.next())
            *(*order ? last : first) = q.value(0).toLongLong();
        q.finish();
    }
    return QString();
}

bool MessageRecordSet::open(const QString &databaseName, const QString &recordSource, QString *error)
{
    close();
    QStringList fields;
    qint64 first = 0, last = -1;
    const QString why = probe(databaseName, recordSource, &fields, &first, &last);
    if (!why.isEmpty()) {
        if (error)
            *error = why;
        close();
        return false;
    }

    beginResetModel();
    m_databaseName = databaseName;
    m_recordSource = recordSource;
    m_fields = fields;
    m_idColumn = fields.indexOf(QStringLiteral("ID"));
    m_bodyColumn = -1;
    for (int i = 0; i < fields.size(); ++i) {
        if (fields.at(i).compare(QLatin1String("MessageBody"), Qt::CaseInsensitive) == 0)
            m_bodyColumn = i;
    }
    m_rows.numberByRange(first, last >= first ? int(std::min<qint64>(last - first + 1, MaxRangeRows)) : 0);
    m_pages.clear();
    m_open = true;
    renumber();
    endResetModel();
    m_reader->setArchive(databaseName);
    if (last >= first && last - first + 1 > MaxRangeRows) {
        QVector<qint64> ids;
        const QString reason = readIds(&ids);
        if (!reason.isEmpty()) {
            if (error)
                *error = archiveNotReadText(databaseName, reason);
            close();
            return false;
        }
        takeExactIds(std::move(ids));
    }
    // The grid shows the first page at once.
    askPage(0);
    if (error)
        error->clear();
    return true;
}

QString MessageRecordSet::idsSql() const
{
    return engineSql(QSqlDatabase::database(m_connection, false),
                     QStringLiteral("SELECT [ID] FROM (%1) AS record_source").arg(m_recordSource));
}

QString MessageRecordSet::readIds(QVector<qint64> *ids)
{
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.setForwardOnly(true);
    if (!q.exec(idsSql()))
        return sqlErrorText(q.lastError());
    while (q.next())
        ids->append(q.value(0).toLongLong());
    if (q.lastError().isValid())
        return sqlErrorText(q.lastError());
    q.finish();
    return QString();
}

void MessageRecordSet::askExactIds()
{
    if (!m_open || !m_rows.byRange() || m_exactTicket != 0)
        return;
    ReadQuery query;
    query.ticket = m_exactTicket = ++m_tickets;
    query.sql = idsSql();
    m_exactOpening = m_opening;
    m_reader->read(query);
}

void MessageRecordSet::exactIdsRead(const ReadAnswer &answer)
{
    m_exactTicket = 0;
    if (m_exactOpening != m_opening)
        return; // asked of an archive closed since
    if (!m_rows.byRange()) {
        emit exactIdsAnswered(true);
        return;
    }
    if (!answer.ok) {
        // Rows past a missing ID would be numbered wrongly and the missing
        // ones shown as empty records: the set ends before the first of them.
        failed(answer.error);
        cutRows(m_firstGap, m_numbering);
        emit exactIdsAnswered(false);
        return;
    }
    succeeded();
    QVector<qint64> ids;
    ids.reserve(answer.rows.size());
    for (const QVector<QVariant> &row : answer.rows)
        ids.append(row.value(0).toLongLong());
    takeExactIds(std::move(ids));
    emit exactIdsAnswered(true);
}

void MessageRecordSet::takeExactIds(QVector<qint64> ids)
{
    if (m_rows.showingOnly()) {
        // The hits are numbered by their own list: the whole archive's
        // numbers are used when it is shown again.
        m_rows.numberExactly(std::move(ids));
        return;
    }
    const QList<int> held = m_pages.keys();
    beginResetModel();
    m_rows.numberExactly(std::move(ids));
    m_pages.clear();
    renumber();
    endResetModel();
    emit renumbered();
    askAgain(held);
}

void MessageRecordSet::renumber()
{
    // Answers on their way are for the rows as they were numbered.
    m_underWay.clear();
    ++m_numbering;
    m_cutFrom = m_firstGap = std::numeric_limits<int>::max();
}

void MessageRecordSet::failed(const QString &reason) const
{
    m_failure = archiveNotReadText(m_databaseName, reason);
    if (m_told)
        return;
    m_told = true;
    // Told once the caller is done: a page fails while the grid paints. A
    // failure of an archive closed or opened again meanwhile is not told.
    auto *self = const_cast<MessageRecordSet *>(this);
    QMetaObject::invokeMethod(
        self,
        [self, text = m_failure, opening = m_opening] {
            if (opening == self->m_opening)
                emit self->readFailed(text);
        },
        Qt::QueuedConnection);
}

void MessageRecordSet::succeeded() const
{
    m_failure.clear();
    m_told = false;
}

void MessageRecordSet::cutRows(int from, quint64 numbering)
{
    if (numbering != m_numbering)
        return; // numbered anew since: the rows are read again
    // A failed page waiting to be cut may lie before `from`.
    from = std::min(from, m_cutFrom);
    m_cutFrom = std::numeric_limits<int>::max();
    const int count = rowCount();
    if (from < 0 || from >= count)
        return;
    beginRemoveRows({}, from, count - 1);
    if (m_rows.showingOnly())
        m_onlyMore = false;
    m_rows.cut(from);
    for (auto it = m_pages.begin(); it != m_pages.end();) {
        if (it.key() * PageRows >= from)
            it = m_pages.erase(it);
        else
            ++it;
    }
    endRemoveRows();
}

namespace {

void keepMatchedParts(QHash<qint64, QString> *matched, const QVector<qint64> &ids, const QVector<QString> &parts)
{
    for (qsizetype i = 0; i < ids.size() && i < parts.size(); ++i)
        if (!parts.at(i).isEmpty())
            matched->insert(ids.at(i), parts.at(i));
}

} // namespace

void MessageRecordSet::showOnly(const QVector<qint64> &ids, bool more, const QVector<QString> &parts)
{
    beginResetModel();
    m_matchedParts.clear();
    if (m_open) {
        m_rows.showOnly(ids);
        keepMatchedParts(&m_matchedParts, ids, parts);
    }
    m_onlyMore = m_open && more;
    m_moreAsked = false;
    m_pages.clear();
    renumber();
    endResetModel();
    askPage(0);
}

void MessageRecordSet::appendShown(const QVector<qint64> &ids, bool more, const QVector<QString> &parts)
{
    m_moreAsked = false;
    m_onlyMore = m_rows.showingOnly() && more;
    const QVector<qint64> fresh = m_rows.notShown(ids);
    if (!m_rows.showingOnly() || fresh.isEmpty())
        return;
    // The same search names the same part of a hit shown already.
    keepMatchedParts(&m_matchedParts, ids, parts);
    const int from = m_rows.count();
    // The last page may be short; it is read again with the new rows.
    if (from > 0)
        dropPage(from - 1);
    beginInsertRows({}, from, from + int(fresh.size()) - 1);
    m_rows.appendShown(fresh);
    endInsertRows();
    if (from > 0)
        askPage((from - 1) / PageRows);
}

void MessageRecordSet::showAll()
{
    if (!m_rows.showingOnly())
        return;
    beginResetModel();
    m_rows.showAll();
    m_matchedParts.clear();
    m_onlyMore = m_moreAsked = false;
    m_pages.clear();
    renumber();
    endResetModel();
    askPage(0);
}

bool MessageRecordSet::canFetchMore(const QModelIndex &parent) const
{
    return !parent.isValid() && m_rows.showingOnly() && m_onlyMore && !m_moreAsked;
}

void MessageRecordSet::fetchMore(const QModelIndex &parent)
{
    if (!canFetchMore(parent))
        return;
    m_moreAsked = true;
    emit moreWanted(m_rows.count());
}

void MessageRecordSet::close()
{
    const bool hadRows = !m_fields.isEmpty();
    if (hadRows)
        beginResetModel();
    m_rows.clear();
    m_matchedParts.clear();
    m_exactTicket = 0;
    m_exactQueued = false;
    m_rowsAsked.clear();
    m_onlyMore = m_moreAsked = false;
    m_pages.clear();
    m_fields.clear();
    m_idColumn = m_bodyColumn = -1;
    m_open = false;
    m_failure.clear();
    m_told = false;
    ++m_opening;
    renumber();
    if (hadRows)
        endResetModel();
    m_reader->setArchive(QString());
    if (QSqlDatabase::contains(m_connection)) {
        {
            QSqlDatabase db = QSqlDatabase::database(m_connection, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(m_connection);
    }
}

int MessageRecordSet::fieldIndex(const QString &name) const
{
    for (int i = 0; i < m_fields.size(); ++i) {
        if (m_fields.at(i).compare(name, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

qint64 MessageRecordSet::idAt(int row) const { return m_rows.idAt(row); }

int MessageRecordSet::rowAtOrAfter(qint64 id) const { return m_rows.rowAtOrAfter(id); }

int MessageRecordSet::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : m_rows.count(); }

int MessageRecordSet::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_fields.size());
}

QVariant MessageRecordSet::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    if (orientation == Qt::Horizontal)
        return section >= 0 && section < m_fields.size() ? QVariant(m_fields.at(section)) : QVariant();
    return QVariant();
}

const MessageRecordSet::Page *MessageRecordSet::page(int number) const
{
    auto it = m_pages.find(number);
    if (it != m_pages.end()) {
        it->used = ++m_clock;
        return &*it;
    }
    askPage(number);
    return nullptr;
}

void MessageRecordSet::askPage(int number) const
{
    if (!m_open)
        return;
    const int first = number * PageRows;
    const int last = std::min<int>(first + PageRows, rowCount()) - 1;
    if (first > last || first >= m_cutFrom || m_pages.contains(number))
        return; // no such rows, or about to be taken out after a failed read
    for (const Asked &a : std::as_const(m_underWay)) {
        if (a.number == number)
            return;
    }
    // The grid shows a short preview of the body; the body itself is read
    // only for the current row.
    QStringList columns;
    for (int i = 0; i < m_fields.size(); ++i) {
        columns << (i == m_bodyColumn
                        ? QStringLiteral("substr(%1, 1, %2)").arg(quoted(m_fields.at(i))).arg(PreviewChars)
                        : quoted(m_fields.at(i)));
    }
    const QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    ReadQuery query;
    query.ticket = ++m_tickets;
    if (m_rows.showingOnly()) {
        // The hits of a page are in no ID order: each is named.
        const QString marks = QStringLiteral("?,").repeated(last - first + 1).chopped(1);
        query.sql = engineSql(db, QStringLiteral("SELECT %1 FROM (%2) AS record_source WHERE [ID] IN (%3)")
                                      .arg(columns.join(QLatin1Char(',')), m_recordSource, marks));
        for (int row = first; row <= last; ++row)
            query.binds << idAt(row);
    } else {
        query.sql = engineSql(db, QStringLiteral("SELECT %1 FROM (%2) AS record_source WHERE [ID] BETWEEN ? AND ?")
                                      .arg(columns.join(QLatin1Char(',')), m_recordSource));
        query.binds << idAt(first) << idAt(last);
    }
    m_underWay.insert(query.ticket, Asked{number, first, last, m_numbering, m_opening, m_writes});
    m_reader->read(query);
}

void MessageRecordSet::askAgain(const QList<int> &numbers)
{
    for (int number : numbers)
        askPage(number);
    if (numbers.isEmpty())
        askPage(0);
}

void MessageRecordSet::answered(const ReadAnswer &answer)
{
    if (const auto page = m_underWay.constFind(answer.ticket); page != m_underWay.cend()) {
        const Asked asked = *page;
        m_underWay.erase(page);
        pageAnswered(asked, answer);
    } else if (const auto row = m_rowsAsked.constFind(answer.ticket); row != m_rowsAsked.cend()) {
        const RowAsked asked = *row;
        m_rowsAsked.erase(row);
        rowRead(answer.ticket, asked, answer);
    } else if (answer.ticket == m_exactTicket) {
        exactIdsRead(answer);
    }
    // Else a page asked for rows numbered otherwise since, or of another
    // opening.
}

void MessageRecordSet::pageAnswered(const Asked &asked, const ReadAnswer &answer)
{
    if (asked.numbering != m_numbering || asked.opening != m_opening)
        return;
    if (asked.writes != m_writes
        || std::min<int>(asked.first + PageRows, rowCount()) - 1 != asked.last) {
        // A row was written while the page was read, or hits were appended
        // to a short last page: it is read again.
        askPage(asked.number);
        return;
    }
    if (!answer.ok) {
        // A page that cannot be read is not shown as empty records: the rows
        // from it on are taken out.
        failed(answer.error);
        m_cutFrom = std::min(m_cutFrom, asked.first);
        cutRows(m_cutFrom, asked.numbering);
        return;
    }
    succeeded();
    Page p;
    p.rows.resize(asked.last - asked.first + 1);
    int found = 0;
    for (const QVector<QVariant> &values : answer.rows) {
        const qint64 id = values.value(m_idColumn).toLongLong();
        const int row = rowAtOrAfter(id);
        if (row < asked.first || row > asked.last || idAt(row) != id || values.size() != m_fields.size())
            continue; // a row this set does not hold
        QVector<QVariant> shown = values;
        if (m_bodyColumn >= 0)
            shown[m_bodyColumn] = preview(values.at(m_bodyColumn), PreviewChars);
        p.rows[row - asked.first] = std::move(shown);
        ++found;
    }
    if (numberedByRange() && found < asked.last - asked.first + 1) {
        for (int row = asked.first; row <= asked.last && row < m_firstGap; ++row) {
            if (p.rows.at(row - asked.first).isEmpty())
                m_firstGap = row;
        }
        if (!m_exactQueued && m_exactTicket == 0) {
            // An ID in the range is missing: the exact list is asked for
            // once the view is done with this page, and the rows numbered
            // from it when it comes.
            m_exactQueued = true;
            QMetaObject::invokeMethod(
                this,
                [this, opening = m_opening] {
                    m_exactQueued = false;
                    if (opening == m_opening)
                        askExactIds();
                },
                Qt::QueuedConnection);
        }
    }
    keepPage(asked.number, std::move(p));
    emit dataChanged(index(asked.first, 0), index(asked.last, columnCount() - 1));
}

void MessageRecordSet::keepPage(int number, Page p)
{
    if (m_pages.size() >= MaxPages) {
        auto oldest = m_pages.begin();
        for (auto i = m_pages.begin(); i != m_pages.end(); ++i) {
            if (i->used < oldest->used)
                oldest = i;
        }
        m_pages.erase(oldest);
    }
    p.used = ++m_clock;
    m_pages.insert(number, std::move(p));
}

bool MessageRecordSet::takeAnswers(int timeoutMs) { return m_reader->takeAnswers(timeoutMs); }

QVariant MessageRecordSet::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= m_fields.size())
        return {};
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole && role != Qt::AccessibleTextRole)
        return {};
    const Page *p = page(index.row() / PageRows);
    if (!p || index.row() % PageRows >= p->rows.size())
        return {};
    const QVector<QVariant> &row = p->rows.at(index.row() % PageRows);
    if (index.column() >= row.size())
        return {};
    const QVariant &v = row.at(index.column());
    if (role == Qt::ToolTipRole && index.column() != m_bodyColumn)
        return {};
    return v;
}

quint64 MessageRecordSet::askRow(int row)
{
    const qint64 id = idAt(row);
    if (id < 0 || !m_open)
        return 0;
    ReadQuery query;
    query.ticket = ++m_tickets;
    query.sql = engineSql(QSqlDatabase::database(m_connection, false),
                          QStringLiteral("SELECT * FROM (%1) AS record_source WHERE [ID] = ?").arg(m_recordSource));
    query.binds << id;
    m_rowsAsked.insert(query.ticket, RowAsked{id, m_opening});
    m_reader->read(query);
    return query.ticket;
}

void MessageRecordSet::rowRead(quint64 ticket, const RowAsked &asked, const ReadAnswer &answer)
{
    if (asked.opening != m_opening)
        return;
    RowAnswer row;
    row.ticket = ticket;
    row.id = asked.id;
    row.values.resize(m_fields.size());
    if (!answer.ok) {
        failed(answer.error);
        row.error = m_failure;
    } else {
        succeeded();
        if (!answer.rows.isEmpty() && answer.rows.first().size() == m_fields.size()) {
            row.values = answer.rows.first();
            row.found = true;
        }
    }
    emit rowAnswered(row);
}

void MessageRecordSet::dropPage(int row)
{
    m_pages.remove(row / PageRows);
}

bool MessageRecordSet::updateRow(qint64 id, const QHash<QString, QVariant> &values, QString *error)
{
    if (values.isEmpty())
        return true;
    QStringList sets;
    QList<QVariant> binds;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        // Only the record source's own columns can be written.
        const int i = fieldIndex(it.key());
        if (i < 0 || i == m_idColumn) {
            if (error)
                *error = QStringLiteral("%1 is not a column of the record set.").arg(it.key());
            return false;
        }
        sets << quoted(m_fields.at(i)) + QStringLiteral(" = ?");
        binds << it.value();
    }
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    if (!q.prepare(engineSql(QSqlDatabase::database(m_connection, false),
                             QStringLiteral("UPDATE [Messages] SET %1 WHERE [ID] = ?")
                                 .arg(sets.join(QStringLiteral(", ")))))) {
        if (error)
            *error = sqlErrorText(q.lastError());
        return false;
    }
    for (const QVariant &v : binds)
        q.addBindValue(v);
    q.addBindValue(id);
    if (!q.exec()) {
        if (error)
            *error = sqlErrorText(q.lastError());
        return false;
    }
    if (q.numRowsAffected() < 1) {
        if (error)
            *error = QStringLiteral("The message was deleted from the archive; the changes were not stored.");
        return false;
    }
    q.finish();

    // The grid shows the new values at once; a page read meanwhile is read
    // again.
    ++m_writes;
    const int row = rowAtOrAfter(id);
    if (idAt(row) == id) {
        auto held = m_pages.find(row / PageRows);
        if (held != m_pages.end() && !held->rows.at(row % PageRows).isEmpty()) {
            QVector<QVariant> &shown = held->rows[row % PageRows];
            for (auto it = values.cbegin(); it != values.cend(); ++it) {
                const int i = fieldIndex(it.key());
                shown[i] = i == m_bodyColumn ? QVariant(preview(it.value(), PreviewChars)) : it.value();
            }
        }
        emit dataChanged(index(row, 0), index(row, columnCount() - 1));
    }
    return true;
}
