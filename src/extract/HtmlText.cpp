// HTML (and other markup) made text: tags, comments and the content of
// <script>, <style> and the like dropped; character references decoded;
// block elements end lines, table cells are separated by tabs; runs of
// white space made one space except inside <pre>.
#include "extract/Charset.h"
#include "extract/ExtractInternal.h"
#include "extract/HtmlEntities.h"

#include <QList>
#include <QPair>

namespace ExtractDetail {

namespace {

// The white space that is collapsed outside pre. U+00A0 is not in it, so a no-break space standing
// in the source is kept as a character.
bool isHtmlSpace(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f';
}

bool isAsciiLetter(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

struct Tag {
    QString name; // lower case
    bool end = false;
    qsizetype next = 0; // just past the closing '>'
    QList<QPair<QString, QString>> attributes; // only when asked for
};

// Reads the tag that starts at s[i] == '<'. False when what follows is not
// a tag (the '<' is then text). An unterminated tag or quote runs to the end.
bool readTag(QStringView s, qsizetype i, Tag &tag, bool wantAttributes)
{
    const qsizetype n = s.size();
    qsizetype p = i + 1;
    tag = Tag();
    if (p < n && s[p] == u'/') {
        tag.end = true;
        ++p;
    }
    // A letter must follow the '<' or the "</": in "a < b" or "<3" the '<' is no tag and the
    // caller keeps it as text.
    if (p >= n || !isAsciiLetter(s[p]))
        return false;
    const qsizetype nameStart = p;
    while (p < n && !isHtmlSpace(s[p]) && s[p] != u'/' && s[p] != u'>')
        ++p;
    // A name longer than 32 characters is cut, but p has passed all of it and stands at the
    // attributes.
    tag.name = s.sliced(nameStart, std::min<qsizetype>(p - nameStart, 32)).toString().toLower();
    while (p < n && s[p] != u'>') {
        if (isHtmlSpace(s[p]) || s[p] == u'/') {
            ++p;
            continue;
        }
        // Each round reads one attribute: a name, then perhaps a value. A round that begins on '='
        // gets an empty name and still takes the '=' and its value, so p moves on whatever the
        // input holds.
        const qsizetype attrStart = p;
        while (p < n && !isHtmlSpace(s[p]) && s[p] != u'=' && s[p] != u'>' && s[p] != u'/')
            ++p;
        const QStringView attrName = s.sliced(attrStart, p - attrStart);
        while (p < n && isHtmlSpace(s[p]))
            ++p;
        QStringView value;
        if (p < n && s[p] == u'=') {
            ++p;
            while (p < n && isHtmlSpace(s[p]))
                ++p;
            if (p < n && (s[p] == u'"' || s[p] == u'\'')) {
                // A quoted value runs to the same quote again, so the '>' in title="a>b" does not
                // end the tag. Without a closing quote it takes all that is left.
                const qsizetype close = s.indexOf(s[p], p + 1);
                const qsizetype valueEnd = close < 0 ? n : close;
                value = s.sliced(p + 1, valueEnd - p - 1);
                p = close < 0 ? n : close + 1;
            } else {
                // An unquoted value ends at white space or '>'; a '/' belongs to it, as in
                // href=/a/b.
                const qsizetype valueStart = p;
                while (p < n && !isHtmlSpace(s[p]) && s[p] != u'>')
                    ++p;
                value = s.sliced(valueStart, p - valueStart);
            }
        }
        // The tag is walked in full even when the attributes are not wanted, since only that finds
        // its real end.
        if (wantAttributes && attrName.size() <= 64)
            tag.attributes.append({attrName.toString().toLower(), value.left(256).toString()});
    }
    tag.next = p < n ? p + 1 : n;
    return true;
}

// The name must be given in lower case, as readTag() stores it. The first of repeated attributes
// wins; an absent attribute and one without a value both come back empty.
QString attribute(const Tag &tag, QLatin1String name)
{
    for (const auto &a : tag.attributes) {
        if (a.first == name)
            return a.second;
    }
    return {};
}

// <meta charset="..."> or <meta http-equiv="Content-Type" content="...;
// charset=...">, looked for in the first 1024 bytes, as HTML does.
QString metaCharset(QByteArrayView bytes)
{
    // Latin-1 maps each byte to one character and cannot fail, so ASCII markup can be searched
    // before the real charset is known.
    const QString head = QString::fromLatin1(bytes.first(std::min<qsizetype>(bytes.size(), 1024)));
    const QStringView s(head);
    qsizetype i = 0;
    while ((i = s.indexOf(u'<', i)) >= 0) {
        // A meta element inside a comment must not count. If the comment does not end within these
        // 1024 bytes, nothing after it can be trusted to be markup.
        if (s.sliced(i).startsWith(u"<!--")) {
            const qsizetype close = s.indexOf(u"-->", i + 4);
            if (close < 0)
                return {};
            i = close + 3;
            continue;
        }
        Tag tag;
        if (!readTag(s, i, tag, true)) {
            ++i;
            continue;
        }
        i = tag.next;
        if (tag.end || tag.name != u"meta")
            continue;
        // The charset attribute is preferred; the http-equiv form is tried only when it is missing
        // or empty.
        QString charset = attribute(tag, QLatin1String("charset"));
        if (charset.isEmpty() && attribute(tag, QLatin1String("http-equiv")).compare(u"content-type", Qt::CaseInsensitive) == 0) {
            const QString content = attribute(tag, QLatin1String("content"));
            const qsizetype at = content.indexOf(u"charset", 0, Qt::CaseInsensitive);
            if (at >= 0) {
                // For "text/html; charset=iso-8859-2" the 7 characters of "charset" are passed,
                // then the '=', and the value up to a ';' or white space is "iso-8859-2".
                QStringView rest = QStringView(content).sliced(at + 7).trimmed();
                if (rest.startsWith(u'=')) {
                    rest = rest.sliced(1).trimmed();
                    qsizetype end = 0;
                    while (end < rest.size() && rest[end] != u';' && !isHtmlSpace(rest[end]))
                        ++end;
                    charset = rest.first(end).toString();
                }
            }
        }
        if (!charset.isEmpty()) {
            // A document that reads its own <meta> is not UTF-16.
            if (charset.trimmed().startsWith(u"utf-16", Qt::CaseInsensitive))
                return QStringLiteral("utf-8");
            return charset;
        }
    }
    return {};
}

// Compares exactly, so it relies on the lower-case names that readTag() gives.
bool oneOf(const QString &name, std::initializer_list<const char16_t *> names)
{
    for (const char16_t *n : names) {
        if (name == QStringView(n))
            return true;
    }
    return false;
}

// Both the start and the end tag of these elements break the line. The cells td and th are left
// out because htmlToText() separates them with tabs.
bool isBlock(const QString &name)
{
    return oneOf(name, {u"address", u"article", u"aside", u"blockquote", u"body", u"br", u"caption", u"center",
                        u"dd", u"details", u"dialog", u"dir", u"div", u"dl", u"dt", u"fieldset", u"figcaption",
                        u"figure", u"footer", u"form", u"h1", u"h2", u"h3", u"h4", u"h5", u"h6", u"head",
                        u"header", u"hr", u"html", u"legend", u"li", u"main", u"menu", u"nav", u"ol",
                        u"option", u"p", u"pre", u"section", u"summary", u"table", u"tbody", u"textarea",
                        u"tfoot", u"thead", u"title", u"tr", u"ul"});
}

// Elements whose content is not text: it is skipped up to their end tag.
bool isSkippedRawText(const QString &name)
{
    return oneOf(name, {u"script", u"style", u"iframe", u"noembed", u"noframes", u"object"});
}

// Elements whose content is text with references but no tags.
bool isRcdata(const QString &name)
{
    return oneOf(name, {u"title", u"textarea"});
}

// Where "</name" (followed by a space, '/', '>' or the end) starts, or -1.
qsizetype findEndTag(QStringView s, qsizetype from, const QString &name)
{
    const QString needle = QStringLiteral("</") + name;
    for (;;) {
        const qsizetype at = s.indexOf(needle, from, Qt::CaseInsensitive);
        if (at < 0)
            return -1;
        // The name must end here: "</titles" does not close a title, and the search goes on behind
        // it.
        const qsizetype after = at + needle.size();
        if (after >= s.size() || isHtmlSpace(s[after]) || s[after] == u'/' || s[after] == u'>')
            return at;
        from = after;
    }
}

// Collects characters in m_buffer and hands them to the sink in blocks. White space is only noted
// by space() and written when the next character arrives, so a run becomes one space and none is
// left at the end of a line. A method that writes to the sink itself must flush first, or the text
// would come out of order.
class Emitter {
public:
    explicit Emitter(TextSink &sink) : m_sink(sink) {}

    void space() { m_space = true; }
    void text(QChar c)
    {
        if (m_space) {
            m_space = false;
            // An empty buffer cannot tell where the line stands, so the sink is asked then. The
            // pending space is dropped at a line start and after a blank already in the buffer.
            const bool atStart = m_buffer.isEmpty() ? m_sink.atLineStart() : m_buffer.back() == u'\n';
            const bool afterBlank = !m_buffer.isEmpty() && (m_buffer.back() == u' ' || m_buffer.back() == u'\t');
            if (!atStart && !afterBlank)
                m_buffer.append(u' ');
        }
        m_buffer.append(c);
        if (m_buffer.size() >= 4096)
            flush();
    }
    void codePoint(char32_t cp)
    {
        // A decoded no-break space becomes a plain one but goes through text(), not space(), so
        // two in a row stay two.
        if (cp == 0xA0)
            cp = u' ';
        if (QChar::requiresSurrogates(cp)) {
            text(QChar(QChar::highSurrogate(cp)));
            text(QChar(QChar::lowSurrogate(cp)));
        } else {
            text(QChar(char16_t(cp)));
        }
    }
    void lineBreak()
    {
        // The buffered text belongs to the line being ended. Forgetting the pending space keeps it
        // from opening the next line.
        flush();
        m_sink.lineBreak();
        m_space = false;
    }
    void rawNewline()
    {
        // Inside pre a newline is content, so it is appended as a character and not through the
        // sink's lineBreak().
        flush();
        m_sink.append(u'\n');
        m_space = false;
    }
    void cell()
    {
        // The sink knows only what it has been given, hence the flush before asking for the line
        // start. A cell at a line start gets no tab: cells a, b, c give a, tab, b, tab, c.
        flush();
        if (!m_sink.atLineStart())
            m_sink.append(u'\t');
        m_space = false;
    }
    void flush()
    {
        m_sink.append(m_buffer);
        m_buffer.clear();
    }
    // Counts flushed text only; up to 4095 characters may still wait in m_buffer.
    bool full() const { return m_sink.full(); }

private:
    TextSink &m_sink;
    QString m_buffer;
    bool m_space = false;
};

int digitValue(QChar c, bool hex)
{
    if (c >= u'0' && c <= u'9')
        return c.unicode() - u'0';
    if (hex && c >= u'a' && c <= u'f')
        return c.unicode() - u'a' + 10;
    if (hex && c >= u'A' && c <= u'F')
        return c.unicode() - u'A' + 10;
    return -1;
}

// Decodes the reference at s[i] == '&'; returns where the text goes on, or
// -1 when it is no reference (the '&' is then text).
qsizetype readReference(QStringView s, qsizetype i, Emitter &out)
{
    const qsizetype n = s.size();
    qsizetype p = i + 1;
    if (p < n && s[p] == u'#') {
        ++p;
        const bool hex = p < n && (s[p] == u'x' || s[p] == u'X');
        if (hex)
            ++p;
        quint64 value = 0;
        const qsizetype digitsStart = p;
        // For "&#x41;" value goes 0, 4, then 4 * 16 + 1 = 65, the letter A.
        while (p < n) {
            const int digit = digitValue(s[p], hex);
            if (digit < 0)
                break;
            // Past U+10FFFF the value stops growing, so a long run of digits cannot overflow it.
            // The remaining digits are still consumed, and htmlNumericEntity() turns the value
            // into U+FFFD.
            if (value <= 0x10FFFF)
                value = value * (hex ? 16 : 10) + quint64(digit);
            ++p;
        }
        if (p == digitsStart)
            return -1;
        if (p < n && s[p] == u';')
            ++p;
        out.codePoint(htmlNumericEntity(value));
        return p;
    }
    const qsizetype nameStart = p;
    // The whole run of letters and digits, up to 32, has to be a known name. No shorter beginning
    // is tried, so "&ampx" stays text.
    while (p < n && p - nameStart < 32 && (isAsciiLetter(s[p]) || (s[p] >= u'0' && s[p] <= u'9')))
        ++p;
    if (p == nameStart)
        return -1;
    const char32_t cp = htmlNamedEntity(s.sliced(nameStart, p - nameStart));
    if (cp == 0)
        return -1;
    const bool semicolon = p < n && s[p] == u';';
    // Without the semicolon only the old Latin-1 names count, as in HTML.
    if (!semicolon && cp > 0xFF)
        return -1;
    // "&copy 2" gives U+00A9 and reading goes on at the space; "&euro 2" was turned down above,
    // because U+20AC is past 0xFF.
    out.codePoint(cp);
    return semicolon ? p + 1 : p;
}

// Makes one pass from left to right. Each branch moves i on by at least one character, so broken
// markup cannot stall it. Apart from pre, no nesting is tracked: line breaks and tabs follow from
// single tags.
void htmlToText(QStringView s, Emitter &out)
{
    const qsizetype n = s.size();
    // Counts the open pre elements, so the end of an inner one does not end the outer one's
    // layout.
    int pre = 0;
    qsizetype i = 0;
    while (i < n && !out.full()) {
        const QChar c = s[i];
        if (c == u'&') {
            const qsizetype next = readReference(s, i, out);
            if (next < 0) {
                out.text(c);
                ++i;
            } else {
                i = next;
            }
            continue;
        }
        if (c != u'<') {
            if (c == u'\0') {
                ++i;
            } else if (isHtmlSpace(c)) {
                // Within pre, '\r' is dropped so that CR LF gives one newline, and other white
                // space is kept one for one. Elsewhere it only asks for a pending space.
                if (pre > 0) {
                    if (c == u'\n')
                        out.rawNewline();
                    else if (c != u'\r')
                        out.text(c);
                } else {
                    out.space();
                }
                ++i;
            } else {
                out.text(c);
                ++i;
            }
            continue;
        }
        // The order of these tests matters: comments and CDATA sections may contain '>', and the
        // general "<!" test further down would end them at the first one.
        const QStringView rest = s.sliced(i);
        if (rest.startsWith(u"<!--")) {
            const qsizetype close = s.indexOf(u"-->", i + 4);
            i = close < 0 ? n : close + 3;
            continue;
        }
        if (rest.startsWith(u"<![CDATA[")) {
            const qsizetype close = s.indexOf(u"]]>", i + 9);
            const qsizetype end = close < 0 ? n : close;
            // CDATA content is literal: an '&' or '<' in it is a plain character.
            for (qsizetype k = i + 9; k < end; ++k) {
                if (isHtmlSpace(s[k]))
                    out.space();
                else
                    out.text(s[k]);
            }
            i = close < 0 ? n : close + 3;
            continue;
        }
        if (rest.startsWith(u"<!") || rest.startsWith(u"<?")) {
            const qsizetype close = s.indexOf(u'>', i + 2);
            i = close < 0 ? n : close + 1;
            continue;
        }
        Tag tag;
        if (!readTag(s, i, tag, false)) {
            out.text(c);
            ++i;
            continue;
        }
        i = tag.next;
        if (tag.end) {
            // A stray end tag must not take the count below zero.
            if (tag.name == u"pre" && pre > 0)
                --pre;
            if (isBlock(tag.name))
                out.lineBreak();
            continue;
        }
        if (tag.name == u"pre")
            ++pre;
        if (tag.name == u"td" || tag.name == u"th")
            out.cell();
        else if (isBlock(tag.name))
            out.lineBreak();
        // The content of these elements is not searched for tags, so a '<' in a script or a title
        // opens nothing. It ends at the element's own end tag or, without one, at the end of the
        // input.
        if (isSkippedRawText(tag.name) || isRcdata(tag.name)) {
            const qsizetype close = findEndTag(s, i, tag.name);
            const qsizetype end = close < 0 ? n : close;
            if (isRcdata(tag.name)) {
                qsizetype k = i;
                while (k < end && !out.full()) {
                    if (s[k] == u'&') {
                        const qsizetype next = readReference(s.first(end), k, out);
                        if (next < 0)
                            out.text(s[k++]);
                        else
                            k = next;
                    } else if (isHtmlSpace(s[k])) {
                        out.space();
                        ++k;
                    } else {
                        out.text(s[k++]);
                    }
                }
                // The end tag is stepped over below and does not reach the end-tag branch above,
                // so the line is ended here.
                out.lineBreak();
            }
            if (close < 0) {
                i = n;
            } else {
                Tag endTag;
                // This cannot fail, as findEndTag() matched "</" and a name beginning with a
                // letter. Reading it as a tag also passes anything between the name and its '>'.
                readTag(s, close, endTag, false);
                i = endTag.next;
            }
        }
    }
    // The last characters, fewer than 4096, are still in the buffer.
    out.flush();
}

} // namespace

// Hands decodeText() both the caller's charset and the one the document declares, then runs the
// result through an Emitter into ctx.sink. Malformed markup is no failure here: the status is
// Indexed whatever the bytes hold. htmlToText() reads a view, so decoded has to live until it
// returns.
Outcome extractHtml(const QByteArray &bytes, const QString &charset, const QString &format, Context &ctx)
{
    const DecodedText decoded = decodeText(bytes, charset, metaCharset(bytes));
    Emitter out(ctx.sink);
    htmlToText(decoded.text, out);
    return outcome(ExtractedText::Status::Indexed, format);
}

} // namespace ExtractDetail
