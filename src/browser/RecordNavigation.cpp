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
    emit repositioned();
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
        emit repositioned();
    }
    syncGridSelection();
}

void RecordNavigation::showRow()
{
    QVector<QVariant> values;
    bool found = false;
    QString error;
    if (m_currentRow >= 0) {
        values = m_records->fetchRow(m_currentRow, &found, &error);
        if (!found && error.isEmpty() && m_records->numberedByRange()) {
            const qint64 id = m_currentId;
            if (m_records->readExactIds() || m_currentId != id)
                return; // rowsRenumbered() has shown the row that takes its place
        }
    }
    m_card->display(*m_records, values, found);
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

void RecordNavigation::showOnly(const QVector<qint64> &ids, bool more)
{
    m_records->showOnly(ids, more);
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
