#pragma once
// Navigation of the message details window: the record set, the grid that
// shows it and the current row. Moving to another row first stores the
// edits typed into the card (or has them given up), then shows the row in
// the card and selects it in the grid.
#include <QObject>
#include <QString>
#include <QVector>

#include <functional>

class MessageCard;
class MessageRecordSet;
class QTableView;

class RecordNavigation : public QObject
{
    Q_OBJECT
public:
    RecordNavigation(MessageRecordSet *records, MessageCard *card, QTableView *grid, QObject *parent);

    // Asked whether edits that could not be stored (`error` says why) are
    // given up; true if so. Without it they never are.
    void setDiscardQuestion(std::function<bool(const QString &error)> ask) { m_askDiscard = std::move(ask); }

    // The current row (-1 when there is none) and the ID of the message the
    // card belongs to.
    int currentRow() const { return m_currentRow; }
    qint64 currentId() const { return m_currentId; }

    // Opens (or reopens) the record set on its first row; false with the
    // sentence for the operator in `error` when it cannot be opened (the
    // window then stays empty).
    bool open(const QString &databaseName, const QString &recordSource, QString *error);
    // Makes `row` current, the card's edits stored or given up first; false
    // (the row stays) when they are neither.
    bool moveTo(int row);
    // Stores the card's edits into the current row now.
    bool saveEdits(QString *error);
    // Leaves the current row: its edits stored, or given up by the operator.
    bool leaveRow();
    // The record set shows `ids` alone (on the first of them) or the whole
    // archive again (the message looked at staying current). The caller has
    // left the row.
    void showOnly(const QVector<qint64> &ids, bool more);
    void showAll();

signals:
    // Another row is shown in the card (or none).
    void repositioned();

private:
    void setCurrent(int row);
    // Shows the current row in the card; a row found missing while the rows
    // were numbered by the ID range has the exact list read first.
    void showRow();
    // The card, the grid and whoever follows them show the current row.
    void showCurrent();
    void rowsRenumbered();
    void syncGridSelection();

    MessageRecordSet *m_records;
    MessageCard *m_card;
    QTableView *m_grid;
    std::function<bool(const QString &)> m_askDiscard;
    int m_currentRow = -1;
    qint64 m_currentId = -1; // ID of the row the card belongs to
    bool m_syncingGrid = false;
};
