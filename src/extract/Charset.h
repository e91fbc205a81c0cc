#pragma once
// Bytes in a charset made text: the charset rule of TextExtractor.h, with
// glibc's iconv for the charsets Qt does not decode itself.
#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace ExtractDetail {

bool isValidUtf8(QByteArrayView bytes);

// A charset label as mail and HTML give it, made an iconv name: lower
// case, no quotes, "latin1"/"iso-8859-1"/"us-ascii"/"windows-1252" made
// "windows-1252" (except "us-ascii": empty, decided by the bytes, since it
// is the usual wrong label of 8-bit text). Empty when the label is empty or
// not a charset name (only letters, digits and ._:+()- , at most 40).
QString charsetLabel(const QString &label);

// A charset's decoder: windows-1252 and the UTF forms built in, the rest
// through iconv. Invalid bytes become U+FFFD. Not copyable.
class CharsetDecoder {
public:
    explicit CharsetDecoder(const QString &label);
    ~CharsetDecoder();
    CharsetDecoder(const CharsetDecoder &) = delete;
    CharsetDecoder &operator=(const CharsetDecoder &) = delete;

    bool isValid() const { return m_kind != Kind::Invalid; }
    // Decodes all of bytes (stateless between calls: each call is whole
    // characters). Stops once the text would pass maxUtf8Bytes of UTF-8
    // (-1: no bound).
    QString decode(QByteArrayView bytes, qint64 maxUtf8Bytes = -1);

private:
    enum class Kind { Invalid, Windows1252, Utf8, Utf16Le, Utf16Be, Utf32Le, Utf32Be, Iconv };
    Kind m_kind = Kind::Invalid;
    void *m_iconv = nullptr;
};

struct DecodedText {
    QString text;
    QString charset; // the charset used: "UTF-8", "windows-1252", "koi8-r", ...
};

// The charset rule: a byte-order mark, then the declared label if it is
// known, then the second label (HTML's <meta charset>), then UTF-8 when
// the bytes are valid UTF-8, windows-1252 when not.
DecodedText decodeText(QByteArrayView bytes, const QString &declared, const QString &second = {},
                       qint64 maxUtf8Bytes = -1);

QString decodeWindows1252(QByteArrayView bytes);

} // namespace ExtractDetail
