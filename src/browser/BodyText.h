#pragma once
// The message body in a text editor and back. An editor shows line breaks
// as '\n' only (a stored "\r\n" or a lone '\r' becomes '\n'); when the body
// is written back, the characters the operator did not touch are kept as
// they were stored, and new line breaks take the body's own line end.
#include <QString>
#include <QVector>

struct BodyForEditor {
    QString text;        // what the editor shows
    QVector<int> origin; // for each position of `text` (and its end): the position in the stored body
};

BodyForEditor bodyForEditor(const QString &stored);

// The stored body after the editor's text changed from `shown.text` to `edited`.
QString storedBodyAfterEdit(const QString &stored, const BodyForEditor &shown, const QString &edited);
