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
struct RowAnswer;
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
    // left the row. `parts`: the part each hit names (SearchReply::parts).
    void showOnly(const QVector<qint64> &ids, bool more, const QVector<QString> &parts = {});
    void showAll();

signals:
    // Another row is shown in the card (or none): sent when its values have
    // come in from the record set's reader.
    void repositioned();

private:
    void setCurrent(int row);
    // Asks for the current row, which the card shows when it comes (the
    // card read-only meanwhile); a row found missing while the rows were
    // numbered by the ID range has the exact list read first.
    void showRow();
    void rowAnswered(const RowAnswer &answer);
    void exactIdsAnswered();
    void showCard(const QVector<QVariant> &values, bool found);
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
    quint64 m_rowTicket = 0; // the current row's read, while under way
    qint64 m_exactFor = -1;  // the row found missing, while the exact IDs are read
    bool m_syncingGrid = false;
};
