#include "browser/RecordNavigation.h"

#include "browser/MessageCard.h"
#include "browser/MessageRecordSet.h"

#include <QHeaderView>
#include <QScopeGuard>
#include <QTableView>

#include <algorithm>
#include <iterator>

RecordNavigation::RecordNavigation(MessageRecordSet *records, MessageCard *card, QTableView *grid, QObject *parent)
    : QObject(parent)
    , m_records(records)
    , m_card(card)
    , m_grid(grid)
{
    connect(m_grid->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex &current) {
                if (current.isValid() && current.row() != m_currentRow && !m_syncingGrid)
                    moveTo(current.row());
            });
    connect(m_records, &QAbstractItemModel::modelReset, this, [this] {
        const int widths[] = {45, 125, 150, 150, 120, 180, 165, 240, 110};
        for (int i = 0; i < m_records->columnCount() && i < int(std::size(widths)); ++i)
            m_grid->setColumnWidth(i, widths[i]);
    });
    connect(m_records, &MessageRecordSet::renumbered, this, &RecordNavigation::rowsRenumbered);
    connect(m_records, &MessageRecordSet::rowAnswered, this, &RecordNavigation::rowAnswered);
    connect(m_records, &MessageRecordSet::exactIdsAnswered, this, &RecordNavigation::exactIdsAnswered);
    // Rows that could not be read are taken out of the set.
    connect(m_records, &QAbstractItemModel::rowsRemoved, this, &RecordNavigation::rowsRenumbered);
}

bool RecordNavigation::open(const QString &databaseName, const QString &recordSource, QString *error)
{
    setCurrent(-1);
    const bool ok = m_records->open(databaseName, recordSource, error);
    if (ok && m_records->rowCount() > 0)
        setCurrent(0);
    showCurrent();
    return ok;
}

void RecordNavigation::setCurrent(int row)
{
    m_currentRow = row;
    m_currentId = m_records->idAt(row);
}

void RecordNavigation::showCurrent()
{
    showRow();
    syncGridSelection();
}

void RecordNavigation::rowsRenumbered()
{
    // The same message keeps the card; if it is no longer there, the next
    // one takes its place (unless edits typed for it wait to be stored).
    const qint64 id = m_currentId;
    const int count = m_records->rowCount();
    const int row = id < 0 ? -1 : std::min(m_records->rowAtOrAfter(id), count - 1);
    m_currentRow = row;
    if (m_records->idAt(row) != id && !m_card->hasPendingEdits()) {
        setCurrent(row);
        showRow();
    }
    syncGridSelection();
}

void RecordNavigation::showRow()
{
    // An answer asked for the row shown before is no longer wanted.
    m_rowTicket = 0;
    m_exactFor = -1;
    if (m_currentRow >= 0)
        m_rowTicket = m_records->askRow(m_currentRow);
    if (m_rowTicket == 0) {
        showCard({}, false);
        return;
    }
    // Nothing is typed into the card until the row it belongs to is there.
    m_card->awaitRow();
}

void RecordNavigation::showCard(const QVector<QVariant> &values, bool found)
{
    m_card->display(*m_records, values, found);
    emit repositioned();
}

void RecordNavigation::rowAnswered(const RowAnswer &answer)
{
    if (answer.ticket != m_rowTicket || answer.id != m_currentId)
        return; // the operator has moved on since it was asked
    m_rowTicket = 0;
    if (!answer.found && answer.error.isEmpty() && m_records->numberedByRange()) {
        // The row is gone while rows were numbered from the ID range: they
        // are numbered from the exact list, and rowsRenumbered() shows the
        // row that takes its place.
        m_exactFor = answer.id;
        m_records->askExactIds();
        return;
    }
    // A row that could not be read leaves the card empty and read-only; the
    // record set tells the reason once (readFailed()).
    showCard(answer.values, answer.found);
}

void RecordNavigation::exactIdsAnswered()
{
    // Still waited for (nothing else shown since): the row is not there.
    if (m_exactFor < 0 || m_exactFor != m_currentId || m_rowTicket != 0)
        return;
    m_exactFor = -1;
    showCard({}, false);
}

bool RecordNavigation::saveEdits(QString *error) { return m_card->storeEdits(*m_records, m_currentId, error); }

bool RecordNavigation::leaveRow()
{
    QString error;
    return saveEdits(&error) || (m_askDiscard && m_askDiscard(error));
}

bool RecordNavigation::moveTo(int row)
{
    if (row < 0 || row >= m_records->rowCount()) {
        syncGridSelection();
        return false;
    }
    if (row == m_currentRow) {
        syncGridSelection();
        return true;
    }
    if (!leaveRow()) {
        syncGridSelection();
        return false;
    }
    setCurrent(row);
    showCurrent();
    return true;
}

void RecordNavigation::showOnly(const QVector<qint64> &ids, bool more, const QVector<QString> &parts)
{
    m_records->showOnly(ids, more, parts);
    setCurrent(m_records->rowCount() > 0 ? 0 : -1);
    showCurrent();
}

void RecordNavigation::showAll()
{
    const qint64 id = m_currentId;
    m_records->showAll();
    const int count = m_records->rowCount();
    setCurrent(count == 0 ? -1 : id < 0 ? 0 : std::min(m_records->rowAtOrAfter(id), count - 1));
    showCurrent();
}

void RecordNavigation::syncGridSelection()
{
    QItemSelectionModel *sel = m_grid->selectionModel();
    m_syncingGrid = true;
    const auto done = qScopeGuard([this] { m_syncingGrid = false; });
    if (m_currentRow < 0) {
        sel->clear();
        return;
    }
    const int column = std::max(0, m_grid->currentIndex().column());
    const QModelIndex index = m_records->index(m_currentRow, column);
    if (m_grid->currentIndex() != index)
        sel->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    m_grid->scrollTo(index);
}
