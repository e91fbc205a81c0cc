#pragma once
// Turning the bytes of a retrieved message into the texts the archive reads:
// character decoding, the header/body split, the first From, Subject and Date
// values, and encoded words (RFC 2047) in header values.
#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <functional>

namespace Pop3Text {

// UTF-8 when the bytes are valid UTF-8, else Latin-1 (one character per byte,
// so nothing is lost). A byte order mark is kept as a character.
QString decodeBytes(const QByteArray &bytes);

// Bytes that are not held whole: a source hands them, in order and in
// pieces, to the sink it is given, and may be asked for them again.
using ByteSink = std::function<void(QByteArrayView)>;
using ByteSource = std::function<void(const ByteSink &)>;

// The same text as decodeBytes of the `size` bytes the source gives, the
// pieces decoded as they come: the text is the only large buffer. The source
// is asked a second time when the bytes turn out not to be UTF-8.
QString decodeBytes(const ByteSource &source, qsizetype size);

struct Parts
{
    QString header;  // first character through the CR LF ending the last header line
    QString body;    // everything after the empty line
};

// Splits a message whose lines end in CR LF at its first empty line. Without
// an empty line the whole message is header and the body is empty.
Parts splitMessage(const QString &message);
Parts splitMessage(QString &&message);  // the body reuses the text's storage

// Value of the first field called `name` (any letter case), continuation
// lines unfolded, surrounding white space removed; empty when absent.
QString headerField(QStringView header, QStringView name);

// The texts the archive reads from one message.
struct MessageTexts
{
    QString header, body, sender, subject, date;
};

// Decodes a retrieved message (CR LF line ends) into its texts. The bytes
// are let go as soon as they are decoded, and the body keeps the storage of
// the decoded text: at the peak, the bytes and one text of them are held.
MessageTexts decodeMessage(QByteArray &&raw);
// The same from bytes that are not held whole (see decodeBytes above): at
// the peak, only one text of them is held besides what the source keeps.
MessageTexts decodeMessage(const ByteSource &source, qsizetype size);

// Replaces RFC 2047 encoded words (=?charset?B|Q?text?=) by their text. White
// space between two adjacent encoded words is dropped. Words in an unknown
// charset or with a broken encoding stay as they are.
QString decodeEncodedWords(const QString &value);

} // namespace Pop3Text
