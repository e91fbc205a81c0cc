/*
 * Shows the recorded checks in a table and the reason of the current row in a box below it.
 * reload() reads the records from the history file, hands them to the model in one reset and picks
 * the current row again; showCurrent() then fills the box. Moving to another row reaches
 * showCurrent() through the table's selection model. Table rows are positions in the model's list,
 * so both methods look a record up by row number.
 */
#include "app/CheckHistoryWindow.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

namespace {

// The result has a fixed length of 19 characters, which the width of the Time column is measured
// for.
QString timeText(const QDateTime &when)
{
    return when.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// A reason on one line of the table (server texts may hold line breaks).
QString oneLine(const QString &text)
{
    // Runs of white space shrink to one space too, and those at the ends go: a reason of two
    // lines, the second indented, reads as one sentence.
    return text.simplified();
}

} // namespace

// Taken by value, so reload() can move its list in without a copy.
void CheckHistoryModel::setRecords(QList<CheckRecord> records)
{
    // The reset makes the view drop its current index and selection, so a caller that wants to
    // keep the row must note it before this call.
    beginResetModel();
    m_records = std::move(records);
    endResetModel();
}

int CheckHistoryModel::rowCount(const QModelIndex &parent) const
{
    // A flat table: cells have no children, so a valid parent has no rows.
    return parent.isValid() ? 0 : int(m_records.size());
}

int CheckHistoryModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant CheckHistoryModel::data(const QModelIndex &index, int role) const
{
    // A row past the end gives an empty value instead of reading outside the list; an unknown
    // column ends in the default case below.
    if (!index.isValid() || index.row() >= m_records.size())
        return {};
    const CheckRecord &r = m_records.at(index.row());
    // The number columns, which are aligned right so that their digits line up.
    const bool count = index.column() == Archived || index.column() == Found || index.column() == Refused;
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case Time: return timeText(r.finished);
        case Outcome: return CheckOutcomeText(r);
        case Archived: return r.archived;
        case Found: return r.alreadyPresent;
        case Refused: return r.refused;
        case Reason: return oneLine(r.reason);
        default: return {};
        }
    // The reason is escaped before its line breaks become tags; the other way round the tags would
    // be escaped too and show as text. Escaping also keeps markup in a server's text from being
    // rendered.
    case Qt::ToolTipRole:
        // The whole reason, wrapped (a rich-text tooltip wraps).
        if (index.column() == Reason && !r.reason.isEmpty())
            return QStringLiteral("<qt>") + r.reason.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"))
                + QStringLiteral("</qt>");
        return {};
    case Qt::TextAlignmentRole:
        if (count)
            return int(Qt::AlignRight | Qt::AlignVCenter);
        return int(Qt::AlignLeft | Qt::AlignVCenter);
    default:
        return {};
    }
}

QVariant CheckHistoryModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Sections of the vertical header and roles other than the text are left to the base class.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
    case Time: return QStringLiteral("Ended");
    case Outcome: return QStringLiteral("Outcome");
    case Archived: return QStringLiteral("Archived");
    case Found: return QStringLiteral("Already present");
    case Refused: return QStringLiteral("Refused");
    case Reason: return QStringLiteral("Reason");
    default: return {};
    }
}

// Ends with reload(), which uses the label, table, model and text box, so these must be created
// before it.
CheckHistoryWindow::CheckHistoryWindow(QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("CheckHistoryWindow"));
    setWindowTitle(QStringLiteral("Check History"));
    setAccessibleName(windowTitle());
    setModal(false);
    setSizeGripEnabled(true);
    resize(720, 440);

    auto *column = new QVBoxLayout(this);
    summary = new QLabel(this);
    summary->setObjectName(QStringLiteral("lblHistorySummary"));
    summary->setWordWrap(true);
    summary->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(summary);

    m_model = new CheckHistoryModel(this);
    table = new QTableView(this);
    table->setObjectName(QStringLiteral("tblChecks"));
    table->setAccessibleName(QStringLiteral("Checks, newest first"));
    table->setModel(m_model);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Without wrapping, a long reason is cut with an ellipsis on its one line; the tooltip and the
    // box below give the rest.
    table->setWordWrap(false);
    table->setTextElideMode(Qt::ElideRight);
    table->setAlternatingRowColors(true);
    // Tab leaves the table instead of going from cell to cell, so the tab order set below can
    // reach the reason and the button.
    table->setTabKeyNavigation(false);
    table->verticalHeader()->setVisible(false);
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // One fixed height for the rows, from the font: a font 17 pixels high gives rows of 25.
    table->verticalHeader()->setDefaultSectionSize(QFontMetrics(font()).height() + 8);
    // The last column, Reason, takes the width the others leave. A column added after it in the
    // enum would take that place.
    table->horizontalHeader()->setStretchLastSection(true);
    table->horizontalHeader()->setHighlightSections(false);
    const QFontMetrics fm(font());
    table->setColumnWidth(CheckHistoryModel::Time, fm.horizontalAdvance(QStringLiteral("0000-00-00 00:00:00")) + 16);
    table->setColumnWidth(CheckHistoryModel::Outcome, fm.horizontalAdvance(QStringLiteral("not completed")) + 16);
    // Measured on the header texts, since these are usually wider than the numbers under them.
    for (int c : {int(CheckHistoryModel::Archived), int(CheckHistoryModel::Found), int(CheckHistoryModel::Refused)})
        table->setColumnWidth(c, fm.horizontalAdvance(m_model->headerData(c, Qt::Horizontal).toString()) + 20);
    column->addWidget(table, 1);

    auto *reasonLabel = new QLabel(QStringLiteral("&Reason:"), this);
    column->addWidget(reasonLabel);
    reasonText = new QPlainTextEdit(this);
    reasonText->setObjectName(QStringLiteral("txtReason"));
    reasonText->setAccessibleName(QStringLiteral("Reason"));
    reasonText->setReadOnly(true);
    reasonText->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    reasonText->setTabChangesFocus(true);
    reasonText->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Room for about four lines: a line spacing of 18 gives 18 * 4 + 12 = 84 pixels. Longer
    // reasons scroll.
    reasonText->setFixedHeight(fm.lineSpacing() * 4 + 12);
    reasonLabel->setBuddy(reasonText);
    column->addWidget(reasonText);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cmdClose = new QPushButton(QStringLiteral("&Close"), this);
    cmdClose->setObjectName(QStringLiteral("cmdClose"));
    // Buttons in a dialog are auto-default otherwise, and Enter pressed in the table would close
    // the window.
    cmdClose->setAutoDefault(false);
    buttons->addWidget(cmdClose);
    column->addLayout(buttons);

    connect(cmdClose, &QPushButton::clicked, this, &QDialog::close);
    // Needs setModel() to have run, since that creates the selection model. Setting another model
    // later replaces it, and this connection would have to be made again.
    connect(table->selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this] { showCurrent(); });
    setTabOrder(table, reasonText);
    setTabOrder(reasonText, cmdClose);

    reload();
}

void CheckHistoryWindow::reload()
{
    const QModelIndex current = table->currentIndex();
    // The check is remembered by its end time, not its row, because new checks come in at the top:
    // after one more check, the one in row 2 is in row 3.
    const QDateTime kept = current.isValid() ? m_model->records().at(current.row()).finished : QDateTime();

    QString error;
    // A count of 0 reads without a limit. `error` is set when the file is absent or cannot be
    // opened; a file with no readable record leaves it empty, and the summary then uses its own
    // text.
    QList<CheckRecord> records = ReadCheckHistory(0, &error);
    if (records.isEmpty())
        summary->setText(error.isEmpty() ? QStringLiteral("No check has been recorded yet.") : error);
    else
        summary->setText(records.size() == 1 ? QStringLiteral("1 check, newest first.")
                                             : QStringLiteral("%1 checks, newest first.").arg(records.size()));
    // After the summary, which still needs the list that is moved away here.
    m_model->setRecords(std::move(records));

    // The newest check is the fallback, for the first load and when the remembered check is gone.
    // If two records share the time, the upper one is taken.
    int row = 0;
    if (kept.isValid()) {
        for (int i = 0; i < m_model->records().size(); ++i) {
            if (m_model->records().at(i).finished == kept) {
                row = i;
                break;
            }
        }
    }
    // An empty table has no index to make current.
    if (m_model->rowCount() > 0)
        table->setCurrentIndex(m_model->index(row, 0));
    // Called directly because the reset clears the current row without a signal: when the new list
    // is empty, nothing else would clear the old reason.
    showCurrent();
}

void CheckHistoryWindow::showCurrent()
{
    const QModelIndex current = table->currentIndex();
    if (!current.isValid()) {
        reasonText->clear();
        return;
    }
    const CheckRecord &r = m_model->records().at(current.row());
    // For a completed check the box stays empty, whatever the record holds as its reason.
    reasonText->setPlainText(r.completed ? QString() : r.reason);
}
