#pragma once
// The card of the message details window: the fields of the current message
// (date, recipients, sender, copy list, subject, text), each bound to its
// column, and the edits typed into them until they are stored or given up.
// The message's attachments are listed beside it (AttachmentList).
#include "browser/BodyText.h"

#include <QHash>
#include <QObject>
#include <QVariant>
#include <QVector>

struct DetailsControls;
class MessageRecordSet;
class QLineEdit;
class QPlainTextEdit;

class MessageCard : public QObject
{
    Q_OBJECT
public:
    // Binds the window's fields to their columns and stands each caption on
    // the line of its field's text.
    MessageCard(const DetailsControls &controls, QObject *parent);

    // Shows a row's columns as `records` names them (`found`: the row was
    // read), or an empty, read-only card; displayed() follows.
    void display(const MessageRecordSet &records, const QVector<QVariant> &values, bool found);
    // The card's row is being read: nothing can be typed into it until
    // display() shows it (the fields keep what they show meanwhile).
    void awaitRow();
    // Whether anything was typed into the card since it was shown or stored.
    bool hasPendingEdits() const;
    // Writes the edits into the row with `id` of `records`; false with the
    // reason in `error` when they could not be stored (they stay typed).
    bool storeEdits(MessageRecordSet &records, qint64 id, QString *error);
    // The edits are given up: the card no longer counts them as pending.
    void forgetEdits();
    // The Date field's tool tip: its whole text when that does not fit.
    void fitDateTip();

signals:
    void displayed();

private:
    // Column -> value of every field edited, the body as it is to be stored.
    QHash<QString, QVariant> edits() const;

    QLineEdit *m_date = nullptr;
    QPlainTextEdit *m_text = nullptr;
    QHash<QLineEdit *, QString> m_fieldOf; // bound one-line field -> column
    QString m_storedBody;                  // the row's body as stored
    BodyForEditor m_shownBody;             // and as the editor shows it
};
