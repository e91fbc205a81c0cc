#pragma once
// View > Check History: the checks of the history (CheckState.h), newest
// first, one row each (when it ended, its outcome, the messages archived,
// found already present and refused, and why it did not complete). The
// reason of the current row is shown in full below the table. Not modal:
// the window's checks go on while it is open, and it reads the history
// again after each.
#include "app/CheckState.h"

#include <QAbstractTableModel>
#include <QDialog>
#include <QList>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTableView;

class CheckHistoryModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum Column { Time, Outcome, Archived, Found, Refused, Reason, ColumnCount };

    using QAbstractTableModel::QAbstractTableModel;

    void setRecords(QList<CheckRecord> records);
    const QList<CheckRecord> &records() const { return m_records; }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    QList<CheckRecord> m_records;
};

class CheckHistoryWindow : public QDialog
{
    Q_OBJECT
public:
    explicit CheckHistoryWindow(QWidget *parent = nullptr);

    // Reads the history again; the current row stays on the same check
    // when it is still there.
    void reload();

    CheckHistoryModel *model() const { return m_model; }
    QTableView *table = nullptr;
    QPlainTextEdit *reasonText = nullptr;   // the current row's reason, in full
    QLabel *summary = nullptr;              // how many checks, or why none
    QPushButton *cmdClose = nullptr;

private:
    void showCurrent();

    CheckHistoryModel *m_model = nullptr;
};
