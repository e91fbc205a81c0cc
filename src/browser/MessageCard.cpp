#include "browser/MessageCard.h"

#include "browser/DetailsControls.h"
#include "browser/MessageRecordSet.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextDocument>

#include <algorithm>

MessageCard::MessageCard(const DetailsControls &c, QObject *parent)
    : QObject(parent)
    , m_date(c.MailDate)
    , m_text(c.MessageText)
{
    // The archive column of each field, and the caption that stands on the
    // line of its text.
    const struct { QLineEdit *field; const char *column; QLabel *caption; } fields[] = {
        {c.MailDate, "MessageRecvDate", c.lblGeneric[4]},
        {c.MailTo, "MailTo", c.lblGeneric[1]},
        {c.MailFrom, "MailFrom", c.lblGeneric[3]},
        {c.MailCopy, "MailCC", c.lblGeneric[2]},
        {c.Subject, "Subject", c.lblGeneric[0]},
    };
    for (const auto &f : fields) {
        m_fieldOf.insert(f.field, QLatin1String(f.column));
        QLabel *l = f.caption;
        const int centre = f.field->geometry().center().y();
        l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        l->setGeometry(l->x(), l->y(), l->width(), std::max(l->fontMetrics().height(), 2 * (centre - l->y()) + 1));
    }
    connect(m_date, &QLineEdit::textChanged, this, &MessageCard::fitDateTip);
}

void MessageCard::display(const MessageRecordSet &records, const QVector<QVariant> &values, bool found)
{
    auto text = [&](const char *column) {
        const int i = records.fieldIndex(QLatin1String(column));
        return found && i >= 0 && i < values.size() ? values.at(i).toString() : QString();
    };
    for (auto it = m_fieldOf.cbegin(); it != m_fieldOf.cend(); ++it) {
        QLineEdit *e = it.key();
        e->setText(text(it.value().toLatin1().constData()));
        e->setCursorPosition(0);
        e->setModified(false);
        e->setReadOnly(!found);
    }
    // The editor shows plain line breaks; an edit changes only the stretch
    // the operator touched (see edits()).
    m_storedBody = text("MessageBody");
    m_shownBody = bodyForEditor(m_storedBody);
    m_text->setPlainText(m_shownBody.text);
    m_text->document()->setModified(false);
    m_text->setReadOnly(!found);
    // A row that could not be read leaves the card empty and read-only; the
    // record set tells the reason (readFailed()), once.
    emit displayed();
}

void MessageCard::awaitRow()
{
    for (auto it = m_fieldOf.cbegin(); it != m_fieldOf.cend(); ++it)
        it.key()->setReadOnly(true);
    m_text->setReadOnly(true);
}

bool MessageCard::hasPendingEdits() const
{
    for (auto it = m_fieldOf.cbegin(); it != m_fieldOf.cend(); ++it) {
        if (it.key()->isModified())
            return true;
    }
    return m_text->document()->isModified();
}

QHash<QString, QVariant> MessageCard::edits() const
{
    QHash<QString, QVariant> values;
    for (auto it = m_fieldOf.cbegin(); it != m_fieldOf.cend(); ++it) {
        if (it.key()->isModified())
            values.insert(it.value(), it.key()->text());
    }
    if (m_text->document()->isModified()) {
        // The raw text keeps no-break spaces that the plain text would turn
        // into blanks; its paragraph separators are the shown line breaks.
        QString edited = m_text->document()->toRawText();
        edited.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
        const QString body = storedBodyAfterEdit(m_storedBody, m_shownBody, edited);
        if (body != m_storedBody)
            values.insert(QStringLiteral("MessageBody"), body);
    }
    return values;
}

bool MessageCard::storeEdits(MessageRecordSet &records, qint64 id, QString *error)
{
    if (id < 0)
        return true;
    const QHash<QString, QVariant> values = edits();
    if (values.isEmpty())
        return true;
    QString why;
    if (!records.updateRow(id, values, &why)) {
        if (error)
            *error = why;
        return false;
    }
    forgetEdits();
    if (values.contains(QStringLiteral("MessageBody"))) {
        m_storedBody = values.value(QStringLiteral("MessageBody")).toString();
        m_shownBody = bodyForEditor(m_storedBody);
    }
    return true;
}

void MessageCard::forgetEdits()
{
    for (auto it = m_fieldOf.cbegin(); it != m_fieldOf.cend(); ++it)
        it.key()->setModified(false);
    m_text->document()->setModified(false);
}

void MessageCard::fitDateTip()
{
    // The field shows its text between its text margins and the two pixels
    // a line edit keeps free on each side, with room for the cursor.
    const QString text = m_date->text();
    const QMargins margins = m_date->textMargins();
    const int room = m_date->contentsRect().width() - margins.left() - margins.right() - 2 * 2 - 1;
    m_date->setToolTip(m_date->fontMetrics().horizontalAdvance(text) > room ? text : QString());
}
