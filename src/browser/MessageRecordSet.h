#pragma once
// The record set behind the message details window: the rows of a record
// source over the Messages table, read as they are needed. Opening runs the
// record source and finds its lowest and highest ID; as long as no ID in
// between is missing (rows are only ever added, so this is the usual case),
// row n is the row with ID lowest + n, and nothing else is read. The first
// missing ID found turns the set over to an exact list of IDs, read once
// (renumbered() tells the window). The grid's lines are fetched in small
// pages (with a short preview of the body), the whole row, body included,
// only for the current row. Pages, rows and the exact list are read by the
// reader's thread (ArchiveReader); their answers come through the event loop.
//
// A read that fails after opening (the table dropped, the file broken, a
// page or a row that cannot be read) is told once through readFailed(),
// with the data layer's reason, however many pages or rows fail after it.
// A grid page that cannot be read is not shown as empty records: the rows
// from it on are taken out of the set (rowsRemoved()), and so are the rows
// from the first missing ID on when the exact list cannot be read.
#include "browser/RowNumbering.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QList>
#include <QSqlDatabase>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include <limits>

class ArchiveReader;
struct ReadAnswer;

// One row of the record set as the reader read it (MessageRecordSet::askRow).
struct RowAnswer {
    quint64 ticket = 0;
    qint64 id = -1;
    QVector<QVariant> values; // every column of the record source, in order
    bool found = false;       // false: no longer in the table, or not read
    QString error;            // the sentence for the operator when not read
};

class MessageRecordSet : public QAbstractTableModel
{
    Q_OBJECT
public:
    explicit MessageRecordSet(QObject *parent = nullptr);
    ~MessageRecordSet() override;

    // Opens the archive at `databaseName` and runs `recordSource` (a select
    // over [Messages] that returns [ID] and is ordered by it). On failure the
    // set stays empty, `error` gets a sentence for the operator ("The archive
    // file ... could not be opened: it does not exist.", the data layer's
    // reason after the colon when nothing better is known), and false is
    // returned.
    bool open(const QString &databaseName, const QString &recordSource, QString *error);
    void close();
    bool isOpen() const { return m_open; }

    // The record source's columns as the database names them.
    QStringList fieldNames() const { return m_fields; }
    int fieldIndex(const QString &name) const;

    // Row identity of a row of the set (-1 when out of range).
    qint64 idAt(int row) const;
    // The row holding `id`, or else the first row after it (rowCount() if
    // there is none).
    int rowAtOrAfter(qint64 id) const;
    // True while rows are numbered from the ID range alone.
    bool numberedByRange() const { return m_rows.byRange() && !m_rows.showingOnly(); }
    // Asks the reader for the exact list of IDs (once while it is under
    // way). When it comes the rows are numbered from it (renumbered()); when
    // it cannot be read, readFailed() and the rows from the first missing ID
    // on are taken out. exactIdsAnswered() follows either way.
    void askExactIds();

    // Shows only the rows with `ids`, in that order (a search's hits), until
    // showAll(); `more` when further hits can be had: the grid then asks
    // for them through moreWanted() as it scrolls to the end, and they come
    // in by appendShown(). Row numbers are positions in that list.
    // `parts`, when given, holds beside each ID the part of the message the
    // hit names (SearchReply::parts): matchedPart() tells it while the hits
    // are shown.
    void showOnly(const QVector<qint64> &ids, bool more, const QVector<QString> &parts = {});
    void appendShown(const QVector<qint64> &ids, bool more, const QVector<QString> &parts = {});
    void showAll();
    bool isShowingOnly() const { return m_rows.showingOnly(); }
    // The MIME part number of the attachment through which the hit `id`
    // matched the search shown; empty when no part matched, or when the
    // whole archive is shown.
    QString matchedPart(qint64 id) const { return m_matchedParts.value(id); }

    // Asks the reader for every column of `row`, the body whole; the answer
    // comes through rowAnswered() with the ticket returned (0, and no
    // answer, when there is no such row or the set is closed).
    quint64 askRow(int row);

    // The sentence about the read that failed last, while reads fail; empty
    // once one goes through again or the set is opened again.
    QString readFailure() const { return m_failure; }

    // Writes `values` (column name -> new value) into the row with `id` by
    // a parameterised UPDATE; the grid then shows the new values.
    bool updateRow(qint64 id, const QHash<QString, QVariant> &values, QString *error);

    // The set's own connection to the archive (invalid while closed), for
    // reading what lies beside a row, such as its original.
    QSqlDatabase database() const;

    // Number of grid pages currently held (for measuring).
    int cachedPages() const { return int(m_pages.size()); }
    // Grid pages asked for and not answered yet.
    int pagesUnderWay() const { return int(m_underWay.size()); }
    // Waits for the pages asked for and takes them in now (for tests and
    // measurements; the window never waits for a page). False when they did
    // not come within `timeoutMs`.
    bool takeAnswers(int timeoutMs = 10000);

signals:
    // Row numbers changed after a missing ID was found; IDs are unchanged.
    void renumbered();
    // The grid has reached the last of the hits shown; `loaded` are held.
    void moreWanted(int loaded);
    // Reads of the archive began to fail: `text` says so for the operator
    // ("The archive file ... could not be read: <reason>."). Not sent again
    // while they go on failing.
    void readFailed(const QString &text);
    // The answer to askRow(); not sent for an archive closed or opened again
    // since.
    void rowAnswered(const RowAnswer &answer);
    // The exact list of IDs asked for came in (`ok`) or could not be read.
    void exactIdsAnswered(bool ok);

public:
    // QAbstractTableModel
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    bool canFetchMore(const QModelIndex &parent) const override;
    void fetchMore(const QModelIndex &parent) override;

    static constexpr int PageRows = 64;
    static constexpr int MaxPages = 32;
    static constexpr int PreviewChars = 200;
    // Above this many IDs between the lowest and the highest, rows are
    // numbered from an exact list at once.
    static constexpr qint64 MaxRangeRows = 20'000'000;

private:
    struct Page {
        QVector<QVector<QVariant>> rows;
        quint64 used = 0;
    };
    // A page asked of the reader, and the state it was asked in.
    struct Asked {
        int number = 0;
        int first = 0, last = 0;
        quint64 numbering = 0, opening = 0, writes = 0;
    };
    // A row asked of the reader (by ID: its number may change meanwhile).
    struct RowAsked {
        qint64 id = -1;
        quint64 opening = 0;
    };
    // Opens the connection and reads the record source's columns and its
    // lowest and highest ID. Empty on success, else the sentence for the
    // operator. Its queries are gone when it returns, so that a failure can
    // close the connection.
    QString probe(const QString &databaseName, const QString &recordSource, QStringList *fields, qint64 *first,
                  qint64 *last);
    // The page if it is held; else asks for it and returns nullptr.
    const Page *page(int number) const;
    void askPage(int number) const;
    // Asks again for the pages held before the rows were numbered anew.
    void askAgain(const QList<int> &numbers);
    // An answer of the reader: a page, a row or the exact list of IDs.
    void answered(const ReadAnswer &answer);
    void pageAnswered(const Asked &asked, const ReadAnswer &answer);
    void rowRead(quint64 ticket, const RowAsked &asked, const ReadAnswer &answer);
    void exactIdsRead(const ReadAnswer &answer);
    void keepPage(int number, Page page);
    // The statement that reads the record source's IDs in order.
    QString idsSql() const;
    // Reads the IDs on this thread (only on opening an archive too large to
    // be numbered by its ID range); the data layer's reason on failure.
    QString readIds(QVector<qint64> *ids);
    // Numbers the rows from the exact list of IDs.
    void takeExactIds(QVector<qint64> ids);
    void dropPage(int row);
    // A read failed for `reason` (the data layer's text): readFailed() when
    // the reads before went through. A read that went through ends it.
    void failed(const QString &reason) const;
    void succeeded() const;
    // Takes the rows from `from` on out of the set (nothing when the rows
    // were numbered anew since `numbering`).
    void cutRows(int from, quint64 numbering);
    // Rows are numbered anew (a reset of the model).
    void renumber();
    QString quoted(const QString &name) const;

    ArchiveReader *m_reader = nullptr;
    mutable QHash<quint64, Asked> m_underWay; // by ticket
    QHash<quint64, RowAsked> m_rowsAsked;     // by ticket
    quint64 m_exactTicket = 0;                // the exact list's, while under way
    quint64 m_exactOpening = 0;
    bool m_exactQueued = false;               // asked for once the event loop runs
    mutable quint64 m_tickets = 0;
    quint64 m_writes = 0; // one more at every row written
    QString m_connection;
    QString m_databaseName;
    QString m_recordSource;
    QStringList m_fields;
    int m_idColumn = -1;
    int m_bodyColumn = -1;
    RowNumbering m_rows; // row numbers <-> IDs: the range, the exact list or the hits
    bool m_open = false;
    bool m_onlyMore = false;
    QHash<qint64, QString> m_matchedParts; // of the hits shown, those that name a part
    bool m_moreAsked = false;
    mutable QHash<int, Page> m_pages;
    mutable quint64 m_clock = 0;
    mutable QString m_failure; // the read that failed last, while reads fail
    mutable bool m_told = false; // readFailed() sent for it
    quint64 m_numbering = 0;     // one more at every renumbering
    quint64 m_opening = 0;       // one more at every close (and so open)
    // Rows from here on wait to be taken out after a failed page; they are
    // not read meanwhile.
    mutable int m_cutFrom = std::numeric_limits<int>::max();
    // The first row found missing while numbered by range.
    mutable int m_firstGap = std::numeric_limits<int>::max();
};
