// RTF made text by a small reader of its own: groups, control words and
// symbols; \'hh bytes in the code page of \ansicpg (or of the current
// font's \fcharset), \uN with \ucN fallback characters skipped; the
// destinations that hold no text (font, colour and style tables, document
// information, pictures, objects' data, field instructions, every {\*...})
// skipped; \bin N data skipped unread.
#include "extract/Charset.h"
#include "extract/ExtractInternal.h"

#include <QHash>
#include <QList>

#include <climits>
#include <map>
#include <memory>

namespace ExtractDetail {

namespace {

// What becomes of a group's content: Text goes to the sink, FontTable only fills m_fontCodePages,
// Skipped is parsed for its structure and dropped.
enum class Destination { Text, FontTable, Skipped };

// The state RTF scopes to a group. An opening brace copies the parent's and a closing brace drops
// the copy, so a change of font or destination ends with its group and needs no undoing.
struct Group {
    Destination destination = Destination::Text;
    int uc = 1;         // fallback characters after \uN
    int codePage = 1252;
    int font = -1;      // in the font table: the font being described
};

// \fcharset values and the code pages they mean.
int codePageOfCharset(int charset, int ansiCodePage)
{
    switch (charset) {
    // These two name no code page of their own, so the one of the document applies, as it does for
    // values not listed.
    case 0:
    case 1:
        return ansiCodePage;
    case 77: return 10000;
    case 128: return 932;
    case 129: return 949;
    case 134: return 936;
    case 136: return 950;
    case 161: return 1253;
    case 162: return 1254;
    case 163: return 1258;
    case 177: return 1255;
    case 178: return 1256;
    case 186: return 1257;
    case 204: return 1251;
    case 222: return 874;
    case 238: return 1250;
    default: return ansiCodePage;
    }
}

// Gives the name under which CharsetDecoder is asked for a code page. The name may be one it does
// not know; flushBytes() deals with that.
QString charsetOfCodePage(int codePage)
{
    switch (codePage) {
    case 1252:
    case 28591: return QStringLiteral("windows-1252");
    case 65001: return QStringLiteral("utf-8");
    case 932: return QStringLiteral("cp932");
    case 936: return QStringLiteral("gbk");
    case 949: return QStringLiteral("uhc");
    case 950: return QStringLiteral("big5");
    case 10000: return QStringLiteral("macintosh");
    case 20866: return QStringLiteral("koi8-r");
    case 21866: return QStringLiteral("koi8-u");
    default:
        // 28592 gives iso-8859-2 and 28605 gives iso-8859-15; 28591 was taken above as
        // windows-1252.
        if (codePage > 28591 && codePage <= 28605)
            return QStringLiteral("iso-8859-%1").arg(codePage - 28590);
        return QStringLiteral("cp%1").arg(codePage);
    }
}

// The comparison is case-sensitive, as RTF control words are. A match marks the current group, and
// the groups inside it inherit the mark.
bool isSkippedDestination(QByteArrayView word)
{
    static const char *const kSkipped[] = {
        "colortbl", "stylesheet", "info", "pict", "objdata", "themedata", "colorschememapping",
        "datastore", "latentstyles", "listtable", "listoverridetable", "rsidtbl", "generator",
        "xmlnstbl", "filetbl", "revtbl", "pgdsctbl", "fldinst", "nonshppict", "xe", "tc", "txe",
        "mmathPr", "userprops", "docvar", "template", "bkmkstart", "bkmkend", "fchars", "lchars",
        "passwordhash", "protusertbl", "wgrffmtfilter", "defchp", "defpap", "keycode", "blipuid",
        "shpinst", "sp", "sn", "sv",
    };
    for (const char *name : kSkipped) {
        if (word == QByteArrayView(name))
            return true;
    }
    return false;
}

// Reads the input once: run() handles braces and plain characters, controlAt() parses what follows
// a backslash and passes it to symbol() or word_(). Text bytes gather in m_bytes and are decoded
// together, so a character of several bytes is whole: in code page 932, \'82\'a0 are two bytes but
// one character. They must be flushed before other output and before a change of font or group.
// Apart from flushBytes(), the helpers need an open group, which run() sees to.
class RtfReader {
public:
    RtfReader(const QByteArray &bytes, Context &ctx) : m_in(bytes), m_ctx(ctx) {}

    Outcome run()
    {
        const qsizetype n = m_in.size();
        qsizetype i = 0;
        while (i < n && !m_ctx.sink.full()) {
            const char c = m_in[i];
            if (c == '{') {
                ++i;
                // The bytes gathered so far are decoded before the group stack changes.
                flushBytes();
                // Fallback characters do not reach across a brace, so a count left over must not
                // eat text of the next group.
                m_skipFallback = 0;
                // With a limit of 256, the 257th group open at once ends the reading. What the
                // sink already holds stays there.
                if (int(m_groups.size()) >= m_ctx.limits.maxNestingDepth) {
                    return outcome(ExtractedText::Status::LimitReached, QStringLiteral("rtf"),
                                   QStringLiteral("the RTF is nested more than %1 groups deep")
                                       .arg(m_ctx.limits.maxNestingDepth));
                }
                m_groups.append(m_groups.isEmpty() ? Group() : m_groups.back());
                continue;
            }
            if (c == '}') {
                ++i;
                // This has to come before removeLast(): the bytes are in the code page of the
                // group that is closing.
                flushBytes();
                m_skipFallback = 0;
                if (!m_groups.isEmpty())
                    m_groups.removeLast();
                if (m_groups.isEmpty())
                    break; // the document's group has ended
                continue;
            }
            // Skips what stands before the first brace, and guarantees the code below that
            // m_groups.back() exists.
            if (m_groups.isEmpty()) {
                ++i; // outside every group: nothing
                continue;
            }
            if (c == '\\') {
                i = controlAt(i);
                continue;
            }
            ++i;
            // Bare line ends in the file are not text in RTF, and they do not count as fallback
            // characters either.
            if (c == '\r' || c == '\n')
                continue;
            if (m_skipFallback > 0) {
                --m_skipFallback;
                continue;
            }
            textByte(c);
        }
        // Input cut off inside a group still has its last bytes decoded and is reported as
        // Indexed.
        flushBytes();
        return outcome(ExtractedText::Status::Indexed, QStringLiteral("rtf"));
    }

private:
    Group &group() { return m_groups.back(); }
    bool inText() const { return m_groups.back().destination == Destination::Text; }

    // The destination is checked as a byte is collected, so m_bytes holds nothing but text and
    // flushBytes() need not check again.
    void textByte(char c)
    {
        if (inText())
            m_bytes.append(c);
    }

    void text(QStringView s)
    {
        if (!inText())
            return;
        // Pending bytes stand before s in the document and have to reach the sink first.
        flushBytes();
        m_ctx.sink.append(s);
    }

    void lineBreak()
    {
        if (!inText())
            return;
        flushBytes();
        m_ctx.sink.lineBreak();
    }

    void flushBytes()
    {
        if (m_bytes.isEmpty())
            return;
        const int codePage = m_groups.isEmpty() ? m_ansiCodePage : group().codePage;
        // Decoders are made on first use and kept per code page. One that is not valid is replaced
        // by windows-1252, so an unknown code page does not lose the text.
        std::unique_ptr<CharsetDecoder> &decoder = m_decoders[codePage];
        if (!decoder) {
            decoder = std::make_unique<CharsetDecoder>(charsetOfCodePage(codePage));
            if (!decoder->isValid())
                decoder = std::make_unique<CharsetDecoder>(QStringLiteral("windows-1252"));
        }
        m_ctx.sink.append(decoder->decode(m_bytes));
        m_bytes.clear();
    }

    // The control word or symbol at m_in[i] == '\\'; returns where reading goes on.
    qsizetype controlAt(qsizetype i)
    {
        const qsizetype n = m_in.size();
        qsizetype p = i + 1;
        if (p >= n)
            return n;
        const char c = m_in[p];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter)
            return symbol(c, p + 1);
        const qsizetype wordStart = p;
        while (p < n && p - wordStart < 32 && ((m_in[p] >= 'a' && m_in[p] <= 'z') || (m_in[p] >= 'A' && m_in[p] <= 'Z')))
            ++p;
        const QByteArrayView word(m_in.constData() + wordStart, p - wordStart);
        bool hasParam = false;
        qint64 param = 0;
        bool negative = false;
        // The '-' belongs to the number only if a digit follows; in "\par-x" it is text.
        if (p < n && m_in[p] == '-' && p + 1 < n && m_in[p + 1] >= '0' && m_in[p + 1] <= '9') {
            negative = true;
            ++p;
        }
        const qsizetype digitsStart = p;
        // Ten digits at most, which a qint64 holds with ease; the value is clamped to the range of
        // int below.
        while (p < n && p - digitsStart < 10 && m_in[p] >= '0' && m_in[p] <= '9') {
            param = param * 10 + (m_in[p] - '0');
            ++p;
        }
        hasParam = p > digitsStart;
        if (negative)
            param = -param;
        // One space after a control word is its delimiter and not text. A second space would be
        // text.
        if (p < n && m_in[p] == ' ')
            ++p;
        return word_(word, hasParam, int(qBound<qint64>(qint64(INT_MIN), param, qint64(INT_MAX))), p);
    }

    qsizetype symbol(char c, qsizetype next)
    {
        switch (c) {
        case '\'': {
            const qsizetype n = m_in.size();
            // A \' cut off by the end of the input ends the reading.
            if (next + 2 > n)
                return n;
            bool ok = false;
            const int value = QByteArray(m_in.constData() + next, 2).toInt(&ok, 16);
            if (ok) {
                // One \'hh counts as one fallback character. If the two characters are no hex
                // number they are passed over and nothing is counted.
                if (m_skipFallback > 0)
                    --m_skipFallback;
                else
                    textByte(char(value));
            }
            return next + 2;
        }
        case '*':
            // An ignorable destination: none of them is read here.
            group().destination = Destination::Skipped;
            return next;
        case '\\':
        case '{':
        case '}':
            if (m_skipFallback > 0)
                --m_skipFallback;
            else
                textByte(c);
            return next;
        // The no-break space and the no-break hyphen become their plain forms.
        case '~':
            text(u" ");
            return next;
        case '_':
            text(u"-");
            return next;
        // A backslash at a line end means a paragraph end. With CR LF the CR breaks the line here
        // and run() drops the LF, so there is one break.
        case '\n':
        case '\r':
            lineBreak();
            return next;
        default: // \- (optional hyphen), \| and others: nothing
            return next;
        }
    }

    // The order of the tests matters: \bin comes first because its data must be jumped over in any
    // state, and the font table is handled before the general \f, which there defines a font and
    // does not select one.
    qsizetype word_(QByteArrayView word, bool hasParam, int param, qsizetype next)
    {
        // A fallback character skipped after \uN may be a control word itself.
        if (m_skipFallback > 0 && word != "bin") {
            --m_skipFallback;
            return next;
        }
        Group &g = group();
        // The data after \bin may hold braces and backslashes, so it is never parsed. A missing or
        // negative size counts as 0, and a size past the end stops at the end.
        if (word == "bin") {
            const qint64 size = hasParam && param > 0 ? param : 0;
            if (m_skipFallback > 0)
                --m_skipFallback;
            return qsizetype(std::min<qint64>(m_in.size(), next + size));
        }
        if (word == "u" && hasParam) {
            const char16_t unit = char16_t(param < 0 ? param + 65536 : param);
            text(QStringView(&unit, 1));
            m_skipFallback = g.uc;
            return next;
        }
        if (word == "uc") {
            g.uc = qBound(0, param, 8);
            return next;
        }
        if (word == "fonttbl") {
            g.destination = Destination::FontTable;
            return next;
        }
        if (isSkippedDestination(word)) {
            g.destination = Destination::Skipped;
            return next;
        }
        if (word == "ansicpg" && hasParam) {
            // Sets both the default for fonts without a code page and the current group's own;
            // groups opened from here on inherit the latter.
            m_ansiCodePage = param;
            g.codePage = param;
            return next;
        }
        if (word == "ansi" || word == "mac" || word == "pc" || word == "pca") {
            m_ansiCodePage = word == "ansi" ? 1252 : word == "mac" ? 10000 : word == "pc" ? 437 : 850;
            g.codePage = m_ansiCodePage;
            return next;
        }
        if (g.destination == Destination::FontTable) {
            // An entry such as \f1\fcharset204 stores 1251 for font 1, and a later \f1 in the text
            // then reads \'cf as a Cyrillic letter. The font number has to come first; a \cpg
            // after \fcharset replaces its value.
            if (word == "f" && hasParam)
                g.font = param;
            else if (word == "fcharset" && hasParam && g.font >= 0)
                m_fontCodePages.insert(g.font, codePageOfCharset(param, m_ansiCodePage));
            else if (word == "cpg" && hasParam && g.font >= 0)
                m_fontCodePages.insert(g.font, param);
            return next;
        }
        if (word == "f" && hasParam) {
            // The bytes gathered so far belong to the old font and must be decoded before the code
            // page changes.
            flushBytes();
            g.codePage = m_fontCodePages.value(param, m_ansiCodePage);
            return next;
        }
        // Control words not named from here on, such as formatting, leave no trace. Outside text,
        // lineBreak() and text() do nothing, so the destination needs no check here.
        if (word == "par" || word == "line" || word == "row" || word == "sect" || word == "page") {
            lineBreak();
        } else if (word == "tab" || word == "cell") {
            text(u"\t");
        } else if (word == "emdash") {
            text(u"\u2014");
        } else if (word == "endash") {
            text(u"\u2013");
        } else if (word == "bullet") {
            text(u"\u2022");
        } else if (word == "lquote") {
            text(u"\u2018");
        } else if (word == "rquote") {
            text(u"\u2019");
        } else if (word == "ldblquote") {
            text(u"\u201C");
        } else if (word == "rdblquote") {
            text(u"\u201D");
        } else if (word == "enspace" || word == "emspace" || word == "qmspace") {
            text(u" ");
        }
        return next;
    }

    const QByteArray &m_in;
    Context &m_ctx;
    // The open groups, the innermost last.
    QList<Group> m_groups;
    QByteArray m_bytes; // \'hh and 8-bit bytes not yet decoded
    int m_ansiCodePage = 1252;
    int m_skipFallback = 0;
    QHash<int, int> m_fontCodePages;
    std::map<int, std::unique_ptr<CharsetDecoder>> m_decoders;
};

} // namespace

// The reader keeps references to bytes and ctx, so it lives no longer than this call.
Outcome extractRtf(const QByteArray &bytes, Context &ctx)
{
    RtfReader reader(bytes, ctx);
    return reader.run();
}

} // namespace ExtractDetail
