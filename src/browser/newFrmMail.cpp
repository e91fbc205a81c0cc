#include "browser/newFrmMail.h"

#include "about/Pictures.h"
#include "browser/MessageRecordSet.h"
#include "common/Twips.h"
#include "config/MailSettings.h"
#include "version.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QTableView>
#include <QTextDocument>
#include <QToolButton>

#include <algorithm>
#include <limits>

// ---------------------------------------------------------------------------
// Small controls

DataNavigator::DataNavigator(QWidget *parent)
    : QWidget(parent)
{
    setAutoFillBackground(true);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto button = [this, row](const char *name, const QString &glyph, const QString &accessible) {
        auto *b = new QToolButton(this);
        b->setObjectName(QLatin1String(name));
        b->setText(glyph);
        b->setAccessibleName(accessible);
        b->setToolTip(accessible);
        b->setAutoRepeat(QLatin1String(name) == QLatin1String("Previous")
                         || QLatin1String(name) == QLatin1String("Next"));
        b->setFocusPolicy(Qt::NoFocus);
        b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
        row->addWidget(b);
        return b;
    };
    firstButton = button("First", QStringLiteral("|\u25C0"), QStringLiteral("First record"));
    previousButton = button("Previous", QStringLiteral("\u25C0"), QStringLiteral("Previous record"));
    m_caption = new QLabel(QStringLiteral("Data1"), this);
    m_caption->setObjectName(QStringLiteral("Caption"));
    m_caption->setAccessibleName(QStringLiteral("Data1"));
    m_caption->setIndent(4);
    m_caption->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    row->addWidget(m_caption, 1);
    nextButton = button("Next", QStringLiteral("\u25B6"), QStringLiteral("Next record"));
    lastButton = button("Last", QStringLiteral("\u25B6|"), QStringLiteral("Last record"));
    connect(firstButton, &QToolButton::clicked, this, &DataNavigator::moveFirst);
    connect(previousButton, &QToolButton::clicked, this, &DataNavigator::movePrevious);
    connect(nextButton, &QToolButton::clicked, this, &DataNavigator::moveNext);
    connect(lastButton, &QToolButton::clicked, this, &DataNavigator::moveLast);
}

QString DataNavigator::caption() const { return m_caption->text(); }

void ClickLabel::mousePressEvent(QMouseEvent *e)
{
    m_pressed = e->button() == Qt::LeftButton;
    e->accept();
}

void ClickLabel::mouseReleaseEvent(QMouseEvent *e)
{
    const bool click = m_pressed && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint());
    m_pressed = false;
    e->accept();
    if (click)
        emit clicked();
}

// ---------------------------------------------------------------------------
// The window

namespace {

QFont arial(double points, bool bold)
{
    QFont f(QStringLiteral("Arial"));
    f.setPointSizeF(points);
    f.setBold(bold);
    return f;
}

// A twips rectangle that tolerates negative sizes (a very small window).
QRect twipsRect(double left, double top, double width, double height)
{
    return Twips::rect(left, top, std::max(0.0, width), std::max(0.0, height));
}

// Height of the header and the bars above and below the panes.
constexpr float kFixedHeight = 3080;

} // namespace

QString newFrmMail::recordSourceText()
{
    return QStringLiteral("Select [ID],[RecvDate], [MailTo],[MailFrom],[MailCC],[Subject], "
                          "[MessageRecvDate], [MessageBody],[Attachment] from [Messages]");
}

QString newFrmMail::orderText() { return QStringLiteral(" Order by [ID]"); }

newFrmMail::newFrmMail(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                          | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("newFrmMail"));
    setWindowTitle(QStringLiteral("Ordenix Message Details"));
    setAccessibleName(windowTitle());
    setWindowIcon(ordenixIcon());
    setSizeGripEnabled(false);
    // The window's own font, for the fields, the labels and the grid.
    setFont(arial(8.25, false));
    m_records = new MessageRecordSet(this);
    buildControls();
    move(Twips::toPx(2595), Twips::toPx(480));
    resize(Twips::toPx(6780), Twips::toPx(6945));
    Form_Load();
}

newFrmMail::~newFrmMail()
{
    // Edits typed into the bound fields are not dropped when the window goes.
    saveEdits(nullptr);
}

void newFrmMail::buildControls()
{
    // Left border with the program's and the attachment's markers.
    LeftBorder = new QWidget(this);
    LeftBorder->setObjectName(QStringLiteral("LeftBorder"));
    LeftBorder->setAccessibleName(QStringLiteral("Left border"));
    LeftBorder->setAutoFillBackground(true);
    {
        QPalette pal = LeftBorder->palette();
        pal.setColor(QPalette::Window, QColor(192, 192, 255));
        LeftBorder->setPalette(pal);
    }
    LeftBorder->setGeometry(Twips::rect(0, 0, 795, 19990));

    SendLabel = new QLabel(QStringLiteral("Zarvo"), LeftBorder);
    SendLabel->setObjectName(QStringLiteral("SendLabel"));
    SendLabel->setAccessibleName(QStringLiteral("Zarvo"));
    SendLabel->setFont(arial(9.75, true));
    SendLabel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    SendLabel->setWordWrap(true);
    SendLabel->setCursor(Qt::PointingHandCursor);
    SendLabel->setGeometry(Twips::rect(120, 120, 600, 345));

    ZarvoIcon = new QLabel(LeftBorder);
    ZarvoIcon->setObjectName(QStringLiteral("ZarvoIcon"));
    ZarvoIcon->setAccessibleName(QStringLiteral("Program icon"));
    ZarvoIcon->setGeometry(Twips::rect(195, 360, 480, 480));
    ZarvoIcon->setPixmap(ordenixIcon().pixmap(ZarvoIcon->size()));
    ZarvoIcon->setAlignment(Qt::AlignCenter);

    AttachLabel = new QLabel(QStringLiteral("Attach"), LeftBorder);
    AttachLabel->setObjectName(QStringLiteral("AttachLabel"));
    AttachLabel->setAccessibleName(QStringLiteral("Attach"));
    AttachLabel->setFont(arial(9.75, false));
    AttachLabel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    AttachLabel->setCursor(Qt::PointingHandCursor);
    AttachLabel->setGeometry(Twips::rect(120, 1350, 600, 345));

    AttachIcon = new ClickLabel(LeftBorder);
    AttachIcon->setObjectName(QStringLiteral("AttachIcon"));
    AttachIcon->setAccessibleName(QStringLiteral("Attachment"));
    AttachIcon->setToolTip(QStringLiteral("Attachment"));
    AttachIcon->setCursor(Qt::PointingHandCursor);
    AttachIcon->setGeometry(Twips::rect(195, 1560, 480, 480));
    AttachIcon->setPixmap(attachmentPicture());
    AttachIcon->setAlignment(Qt::AlignCenter);
    connect(AttachIcon, &ClickLabel::clicked, this, &newFrmMail::AttachIcon_Click);

    ExitButton = new QPushButton(QStringLiteral("&Close"), LeftBorder);
    ExitButton->setObjectName(QStringLiteral("ExitButton"));
    ExitButton->setAccessibleName(QStringLiteral("Close"));
    ExitButton->setAutoDefault(false);
    ExitButton->setDefault(false);
    ExitButton->setGeometry(Twips::rect(100, 6480, 610, 375));
    connect(ExitButton, &QPushButton::clicked, this, &newFrmMail::ExitButton_Click);

    // Toolbar strip with the two toggle buttons.
    Picture1 = new QWidget(this);
    Picture1->setObjectName(QStringLiteral("Picture1"));
    Picture1->setAccessibleName(QStringLiteral("Toolbar"));
    Picture1->setAutoFillBackground(true);
    Picture1->setGeometry(Twips::rect(795, 0, 19999, 375));
    const QPixmap pictures[2] = {formToolbarPicture(), listToolbarPicture()};
    const char *names[2] = {"Form", "List"};
    const char *tips[2] = {"Show or hide the message text", "Show or hide the message list"};
    for (int i = 0; i < 2; ++i) {
        auto *b = new QToolButton(Picture1);
        b->setObjectName(QStringLiteral("Toolbar%1").arg(i));
        b->setAccessibleName(QLatin1String(names[i]));
        b->setToolTip(QLatin1String(tips[i]));
        b->setCheckable(true);
        b->setChecked(true); // both panes are shown at start
        b->setIcon(QIcon(pictures[i]));
        b->setIconSize(pictures[i].deviceIndependentSize().toSize());
        b->setGeometry(Twips::rect(795.0 * i, 0, 795, 375));
        Toolbar[i] = b;
        connect(b, &QToolButton::toggled, this, [this, i](bool pressed) { Toolbar_Click(i, pressed); });
    }

    // Header labels, fields and their underlines.
    struct Caption { const char *text; double left, top, width; bool grey; };
    const Caption captions[5] = {
        {"Subject:", 1290, 1830, 750, true},
        {"To:", 1290, 795, 750, true},
        {"Copy:", 1290, 1485, 750, true},
        {"From:", 1320, 1140, 690, true},
        {"Date:", 960, 480, 690, false},
    };
    for (int i = 0; i < 5; ++i) {
        auto *l = new QLabel(QLatin1String(captions[i].text), this);
        l->setObjectName(QStringLiteral("lblGeneric%1").arg(i));
        QString name = QLatin1String(captions[i].text);
        name.chop(1);
        l->setAccessibleName(name);
        l->setAlignment(Qt::AlignRight | Qt::AlignTop);
        if (captions[i].grey) {
            QPalette pal = l->palette();
            pal.setColor(QPalette::WindowText, QColor(128, 128, 128));
            l->setPalette(pal);
        }
        l->setGeometry(Twips::rect(captions[i].left, captions[i].top, captions[i].width, 255));
        lblGeneric[i] = l;
    }

    auto field = [this](const char *name, const QString &accessible, const QString &column, QRect place) {
        auto *e = new QLineEdit(this);
        e->setObjectName(QLatin1String(name));
        e->setAccessibleName(accessible);
        e->setFrame(false);
        // No length limit of its own: a long stored value is shown whole and
        // not cut when it is edited.
        e->setMaxLength(std::numeric_limits<int>::max());
        e->setTextMargins(0, 0, 0, 0);
        e->setGeometry(place);
        m_fieldOf.insert(e, column);
        return e;
    };
    MailDate = field("MailDate", QStringLiteral("Date"), QStringLiteral("MessageRecvDate"),
                     Twips::rect(1680, 480, 2415, 285));
    MailTo = field("MailTo", QStringLiteral("To"), QStringLiteral("MailTo"), Twips::rect(2100, 810, 3870, 195));
    MailFrom = field("MailFrom", QStringLiteral("From"), QStringLiteral("MailFrom"),
                     Twips::rect(2040, 1170, 3975, 240));
    MailCopy = field("MailCopy", QStringLiteral("Copy"), QStringLiteral("MailCC"),
                     Twips::rect(2100, 1530, 3870, 240));
    Subject = field("Subject", QStringLiteral("Subject"), QStringLiteral("Subject"),
                    Twips::rect(2100, 1860, 3870, 255));
    // One-line fields too low for the font grow downwards to show their text.
    for (QLineEdit *e : {MailDate, MailTo, MailFrom, MailCopy, Subject}) {
        const int need = e->fontMetrics().height() + 2;
        if (e->height() < need)
            e->resize(e->width(), need);
    }
    // Each caption stands on the line of its field's text.
    QLineEdit *const captioned[5] = {Subject, MailTo, MailCopy, MailFrom, MailDate};
    for (int i = 0; i < 5; ++i) {
        QLabel *l = lblGeneric[i];
        const int centre = captioned[i]->geometry().center().y();
        l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        l->setGeometry(l->x(), l->y(), l->width(), std::max(l->fontMetrics().height(), 2 * (centre - l->y()) + 1));
    }

    const double underlineY[4] = {1080, 1440, 1800, 2160};
    for (int i = 0; i < 4; ++i) {
        auto *line = new QWidget(this);
        line->setObjectName(QStringLiteral("Underline%1").arg(i));
        line->setAccessibleName(QStringLiteral("Underline"));
        line->setAutoFillBackground(true);
        QPalette pal = line->palette();
        pal.setColor(QPalette::Window, QColor(192, 192, 192));
        line->setPalette(pal);
        const QRect r = Twips::rect(2040, underlineY[i], 5985 - 2040, 0);
        line->setGeometry(r.left(), r.top(), r.width(), 1);
        Underline[i] = line;
    }

    lneBorder2 = new QWidget(this);
    lneBorder2->setObjectName(QStringLiteral("lneBorder2"));
    lneBorder2->setAccessibleName(QStringLiteral("Border line"));
    lneBorder2->setAutoFillBackground(true);
    {
        QPalette pal = lneBorder2->palette();
        pal.setColor(QPalette::Window, Qt::black);
        lneBorder2->setPalette(pal);
        const QRect r = Twips::rect(795, 375, 0, 10755 - 375);
        lneBorder2->setGeometry(r.left(), r.top(), 1, r.height());
    }

    // The two panes and the navigation bar.
    MessageText = new QPlainTextEdit(this);
    MessageText->setObjectName(QStringLiteral("MessageText"));
    MessageText->setAccessibleName(QStringLiteral("Message text"));
    MessageText->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    MessageText->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    MessageText->setTabChangesFocus(true);

    DBGrid1 = new QTableView(this);
    DBGrid1->setObjectName(QStringLiteral("DBGrid1"));
    DBGrid1->setAccessibleName(QStringLiteral("Messages"));
    DBGrid1->setModel(m_records);
    DBGrid1->setSelectionBehavior(QAbstractItemView::SelectRows);
    DBGrid1->setSelectionMode(QAbstractItemView::SingleSelection);
    DBGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    DBGrid1->setWordWrap(false);
    DBGrid1->setTabKeyNavigation(false);
    DBGrid1->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    DBGrid1->verticalHeader()->setDefaultSectionSize(DBGrid1->fontMetrics().height() + 4);
    DBGrid1->verticalHeader()->setFixedWidth(Twips::toPx(255));
    DBGrid1->horizontalHeader()->setHighlightSections(false);
    connect(DBGrid1->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex &current) {
                if (current.isValid() && current.row() != m_currentRow && !m_syncingGrid)
                    moveTo(current.row());
            });
    connect(m_records, &QAbstractItemModel::modelReset, this, [this] {
        const int widths[] = {45, 125, 150, 150, 120, 180, 165, 240, 110};
        for (int i = 0; i < m_records->columnCount() && i < int(std::size(widths)); ++i)
            DBGrid1->setColumnWidth(i, widths[i]);
    });

    connect(m_records, &MessageRecordSet::renumbered, this, &newFrmMail::rowsRenumbered);

    Data1 = new DataNavigator(this);
    Data1->setObjectName(QStringLiteral("Data1"));
    Data1->setAccessibleName(QStringLiteral("Data1"));
    connect(Data1, &DataNavigator::moveFirst, this, &newFrmMail::moveFirst);
    connect(Data1, &DataNavigator::movePrevious, this, &newFrmMail::movePrevious);
    connect(Data1, &DataNavigator::moveNext, this, &newFrmMail::moveNext);
    connect(Data1, &DataNavigator::moveLast, this, &newFrmMail::moveLast);

    // The attachment card, over the left border.
    AttCard = new ClickLabel(this);
    AttCard->setObjectName(QStringLiteral("AttCard"));
    AttCard->setAccessibleName(QStringLiteral("Attachment card"));
    AttCard->setAutoFillBackground(true);
    AttCard->setBackgroundRole(QPalette::Base);
    AttCard->setGeometry(Twips::rect(175, 1680, 2535, 255));
    AttCard->hide();
    connect(AttCard, &ClickLabel::clicked, this, &newFrmMail::AttCard_Click);

    PaperClip = new ClickLabel(AttCard);
    PaperClip->setObjectName(QStringLiteral("PaperClip"));
    PaperClip->setAccessibleName(QStringLiteral("Paper clip"));
    PaperClip->setCursor(Qt::PointingHandCursor);
    PaperClip->setPixmap(paperClipPicture());
    PaperClip->setAlignment(Qt::AlignCenter);
    PaperClip->setGeometry(Twips::rect(0, -150, 480, 480));
    connect(PaperClip, &ClickLabel::clicked, this, &newFrmMail::AttCard_Click);

    AttText = new ClickLabel(AttCard);
    AttText->setObjectName(QStringLiteral("AttText"));
    AttText->setAccessibleName(QStringLiteral("Attachment name"));
    AttText->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    AttText->setTextFormat(Qt::PlainText);
    AttText->setGeometry(Twips::rect(720, 0, 1815, 255));
    connect(AttText, &ClickLabel::clicked, this, &newFrmMail::AttCard_Click);

    setTabOrder(MailDate, MailTo);
    setTabOrder(MailTo, MailFrom);
    setTabOrder(MailFrom, MailCopy);
    setTabOrder(MailCopy, Subject);
    setTabOrder(Subject, MessageText);
    setTabOrder(MessageText, DBGrid1);
    setTabOrder(DBGrid1, ExitButton);

    applyLayout();
}

void newFrmMail::Form_Load()
{
    m_databaseName = mailSettings().DatabasePath;
    m_recordSource = recordSourceText() + orderText();
}

double newFrmMail::outerHeightTwips() const { return Twips::fromPx(frameGeometry().height()); }

double newFrmMail::outerWidthTwips() const { return Twips::fromPx(frameGeometry().width()); }

float newFrmMail::freeHeight() const
{
    // A window lower than the header and the bars leaves the panes no room.
    return std::max(0.0f, float(outerHeightTwips()) - kFixedHeight);
}

void newFrmMail::Form_Resize()
{
    const float H = float(outerHeightTwips());
    const float W = float(outerWidthTwips());
    const float F = freeHeight();
    const float half = F / 2.0f;
    const bool bodyShown = !MessageText->isHidden();
    const bool gridShown = !DBGrid1->isHidden();

    m_layout.bodyHeight = gridShown ? half : F;
    m_layout.gridHeight = half;
    if (bodyShown)
        m_layout.gridTop = m_layout.bodyTop + m_layout.bodyHeight;
    else
        m_layout.gridHeight = F;
    m_layout.paneWidth = W - 1245;
    m_layout.navWidth = W - 1245;
    m_layout.navTop = H - 800;
    m_layout.closeTop = H - 1000;
    applyLayout();
}

void newFrmMail::Toolbar_Click(int index, bool pressed)
{
    const float F = freeHeight();
    switch (index) {
    case 0:
        if (pressed) {
            MessageText->show();
            m_layout.gridTop += m_layout.bodyHeight;
            m_layout.gridHeight -= m_layout.bodyHeight;
        } else {
            MessageText->hide();
            m_layout.gridTop = m_layout.bodyTop;
            m_layout.gridHeight = F;
        }
        break;
    case 1:
        if (pressed) {
            const float half = F / 2.0f;
            DBGrid1->show();
            m_layout.bodyHeight = half;
            if (!MessageText->isHidden()) {
                m_layout.gridTop = m_layout.bodyTop + m_layout.bodyHeight;
                // The grid comes back with its share even when an earlier
                // sequence left it without height.
                m_layout.gridHeight = half;
            } else {
                m_layout.gridTop = m_layout.bodyTop;
                m_layout.gridHeight = F;
            }
        } else {
            DBGrid1->hide();
            m_layout.bodyHeight = F;
        }
        break;
    default:
        return;
    }
    applyLayout();
}

void newFrmMail::applyLayout()
{
    MessageText->setGeometry(twipsRect(960, m_layout.bodyTop, m_layout.paneWidth, m_layout.bodyHeight));
    DBGrid1->setGeometry(twipsRect(960, m_layout.gridTop, m_layout.paneWidth, m_layout.gridHeight));
    Data1->setGeometry(twipsRect(960, m_layout.navTop, m_layout.navWidth, 345));
    ExitButton->move(Twips::toPx(100), Twips::toPx(m_layout.closeTop));
}

void newFrmMail::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    Form_Resize();
}

void newFrmMail::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    Form_Resize();
    if (!m_opened) {
        // The record set opens once loading is done, on its first row.
        m_opened = true;
        refresh();
    }
}

bool newFrmMail::refresh()
{
    QString error;
    if (!saveEdits(&error) && !discardEdits(error))
        return false;
    setCurrent(-1);
    const bool ok = m_records->open(m_databaseName, m_recordSource, &error);
    if (ok && m_records->rowCount() > 0)
        setCurrent(0);
    showRow();
    Data1_Reposition();
    syncGridSelection();
    if (!ok)
        showDataError(error);
    return ok;
}

void newFrmMail::setCurrent(int row)
{
    m_currentRow = row;
    m_currentId = m_records->idAt(row);
}

void newFrmMail::rowsRenumbered()
{
    // The same message keeps the fields; if it is no longer there, the next
    // one takes its place (unless edits typed for it wait to be stored).
    const qint64 id = m_currentId;
    const int count = m_records->rowCount();
    int row = id < 0 ? -1 : std::min(m_records->rowAtOrAfter(id), count - 1);
    m_currentRow = row;
    if (m_records->idAt(row) != id && !hasPendingEdits()) {
        setCurrent(row);
        showRow();
        Data1_Reposition();
    }
    syncGridSelection();
}

void newFrmMail::showRow()
{
    QVector<QVariant> values;
    bool found = false;
    QString error;
    if (m_currentRow >= 0) {
        values = m_records->fetchRow(m_currentRow, &found, &error);
        if (!found && error.isEmpty() && m_records->numberedByRange() && m_records->readExactIds())
            return; // rowsRenumbered() has shown the row that takes its place
    }
    auto text = [&](const char *column) {
        const int i = m_records->fieldIndex(QLatin1String(column));
        return found && i >= 0 ? values.at(i).toString() : QString();
    };
    for (auto it = m_fieldOf.cbegin(); it != m_fieldOf.cend(); ++it) {
        QLineEdit *e = it.key();
        e->setText(text(it.value().toLatin1().constData()));
        e->setCursorPosition(0);
        e->setModified(false);
        e->setReadOnly(!found);
    }
    // The editor shows plain line breaks; an edit changes only the stretch
    // the operator touched (see saveEdits()).
    m_storedBody = text("MessageBody");
    m_shownBody = bodyForEditor(m_storedBody);
    MessageText->setPlainText(m_shownBody.text);
    MessageText->document()->setModified(false);
    MessageText->setReadOnly(!found);
    AttText->setText(text("Attachment"));
    if (!error.isEmpty())
        showDataError(error);
}

bool newFrmMail::hasPendingEdits() const
{
    for (auto it = m_fieldOf.cbegin(); it != m_fieldOf.cend(); ++it) {
        if (it.key()->isModified())
            return true;
    }
    return MessageText->document()->isModified();
}

bool newFrmMail::saveEdits(QString *error)
{
    const qint64 id = m_currentId;
    if (id < 0)
        return true;
    QHash<QString, QVariant> values;
    for (auto it = m_fieldOf.cbegin(); it != m_fieldOf.cend(); ++it) {
        if (it.key()->isModified())
            values.insert(it.value(), it.key()->text());
    }
    if (MessageText->document()->isModified()) {
        // The raw text keeps no-break spaces that the plain text would turn
        // into blanks; its paragraph separators are the shown line breaks.
        QString edited = MessageText->document()->toRawText();
        edited.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
        const QString body = storedBodyAfterEdit(m_storedBody, m_shownBody, edited);
        if (body != m_storedBody)
            values.insert(QStringLiteral("MessageBody"), body);
    }
    if (values.isEmpty())
        return true;
    QString why;
    if (!m_records->updateRow(id, values, &why)) {
        if (error)
            *error = why;
        return false;
    }
    for (auto it = m_fieldOf.cbegin(); it != m_fieldOf.cend(); ++it)
        it.key()->setModified(false);
    MessageText->document()->setModified(false);
    if (values.contains(QStringLiteral("MessageBody"))) {
        m_storedBody = values.value(QStringLiteral("MessageBody")).toString();
        m_shownBody = bodyForEditor(m_storedBody);
    }
    return true;
}

bool newFrmMail::moveTo(int row)
{
    if (row < 0 || row >= m_records->rowCount()) {
        syncGridSelection();
        return false;
    }
    if (row == m_currentRow) {
        syncGridSelection();
        return true;
    }
    QString error;
    if (!saveEdits(&error) && !discardEdits(error)) {
        syncGridSelection();
        return false;
    }
    setCurrent(row);
    showRow();
    Data1_Reposition();
    syncGridSelection();
    return true;
}

bool newFrmMail::discardEdits(const QString &error)
{
    m_lastError = error;
    const auto answer = QMessageBox::question(
        this, QStringLiteral(ORDENIX_APP_TITLE),
        QStringLiteral("The changes to this message could not be stored:\n%1\n\nDiscard the changes?").arg(error),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return false;
    for (auto it = m_fieldOf.cbegin(); it != m_fieldOf.cend(); ++it)
        it.key()->setModified(false);
    MessageText->document()->setModified(false);
    return true;
}

void newFrmMail::moveFirst() { moveTo(0); }

void newFrmMail::movePrevious() { moveTo(std::max(0, m_currentRow - 1)); }

void newFrmMail::moveNext() { moveTo(std::min(m_records->rowCount() - 1, m_currentRow + 1)); }

void newFrmMail::moveLast() { moveTo(m_records->rowCount() - 1); }

void newFrmMail::syncGridSelection()
{
    QItemSelectionModel *sel = DBGrid1->selectionModel();
    m_syncingGrid = true;
    const auto done = qScopeGuard([this] { m_syncingGrid = false; });
    if (m_currentRow < 0) {
        sel->clear();
        return;
    }
    const int column = std::max(0, DBGrid1->currentIndex().column());
    const QModelIndex index = m_records->index(m_currentRow, column);
    if (DBGrid1->currentIndex() != index)
        sel->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    DBGrid1->scrollTo(index);
}

void newFrmMail::Data1_Reposition()
{
    AttachIcon->setVisible(!AttText->text().isEmpty());
}

void newFrmMail::AttachIcon_Click()
{
    if (!AttText->text().isEmpty())
        AttCard->setVisible(AttCard->isHidden());
    else
        AttCard->hide();
}

void newFrmMail::AttCard_Click()
{
    AttCard->setVisible(AttCard->isHidden());
}

void newFrmMail::ExitButton_Click()
{
    hide();
}

void newFrmMail::showDataError(const QString &text)
{
    m_lastError = text;
    auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral(ORDENIX_APP_TITLE), text,
                                QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("dataError"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void newFrmMail::paintEvent(QPaintEvent *)
{
    // The window's own background is white; its controls keep their colours.
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
}

void newFrmMail::closeEvent(QCloseEvent *event)
{
    QString error;
    if (!saveEdits(&error) && !discardEdits(error)) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
    if (event->isAccepted())
        deleteLater();
}
