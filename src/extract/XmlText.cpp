// The XML parts of Office Open XML and OpenDocument files made text.
// QXmlStreamReader reads them; a part that declares a DTD is refused as it
// is seen (before any entity it declares could be used), so no entity
// beyond XML's five predefined ones is ever expanded, and nothing is
// fetched from outside. Elements are matched by local name.
#include "extract/ExtractInternal.h"

#include <QList>
#include <QXmlStreamReader>

namespace ExtractDetail {

namespace {

class XmlHandler {
public:
    virtual ~XmlHandler() = default;
    virtual void start(const QList<QString> &stack, const QXmlStreamAttributes &attributes) = 0;
    virtual void end(const QList<QString> &stack) = 0; // the ending element still on the stack
    virtual void text(const QList<QString> &stack, QStringView text) = 0;
};

Outcome walkXml(const QByteArray &xml, const QString &partName, const QString &format, Context &ctx, XmlHandler &handler)
{
    QXmlStreamReader reader(xml);
    QList<QString> stack;
    while (!reader.atEnd() && !ctx.sink.full()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::DTD:
            return outcome(ExtractedText::Status::Failed, format,
                           QStringLiteral("%1 declares a DTD, which is not read").arg(partName));
        case QXmlStreamReader::StartElement:
            if (stack.size() >= ctx.limits.maxNestingDepth) {
                return outcome(ExtractedText::Status::LimitReached, format,
                               QStringLiteral("%1 nests elements more than %2 deep").arg(partName).arg(ctx.limits.maxNestingDepth));
            }
            stack.append(reader.name().toString());
            handler.start(stack, reader.attributes());
            break;
        case QXmlStreamReader::EndElement:
            if (!stack.isEmpty()) {
                handler.end(stack);
                stack.removeLast();
            }
            break;
        case QXmlStreamReader::Characters:
            if (!stack.isEmpty())
                handler.text(stack, reader.text());
            break;
        default:
            break;
        }
    }
    if (reader.hasError()) {
        return outcome(ExtractedText::Status::Failed, format,
                       QStringLiteral("%1 is not well-formed XML (%2)").arg(partName, reader.errorString()));
    }
    return outcome(ExtractedText::Status::Indexed, format);
}

// An attribute by its local name, whatever its prefix.
QStringView attribute(const QXmlStreamAttributes &attributes, QStringView name)
{
    for (const QXmlStreamAttribute &a : attributes) {
        if (a.name() == name)
            return a.value();
    }
    return {};
}

bool inside(const QList<QString> &stack, QStringView name)
{
    for (const QString &s : stack) {
        if (s == name)
            return true;
    }
    return false;
}

bool parentIs(const QList<QString> &stack, QStringView name)
{
    return stack.size() >= 2 && stack.at(stack.size() - 2) == name;
}

// word/document.xml and its kin: w:t runs, w:p paragraphs, w:tab and w:br
// inside runs. mc:Fallback repeats what mc:Choice holds: it is skipped.
class WordHandler : public XmlHandler {
public:
    explicit WordHandler(TextSink &sink) : m_sink(sink) {}
    void start(const QList<QString> &stack, const QXmlStreamAttributes &) override
    {
        if (inside(stack, u"Fallback") || !parentIs(stack, u"r"))
            return;
        if (stack.back() == u"tab")
            m_sink.append(u'\t');
        else if (stack.back() == u"br" || stack.back() == u"cr")
            m_sink.lineBreak();
    }
    void end(const QList<QString> &stack) override
    {
        if (stack.back() == u"p" && !inside(stack, u"Fallback"))
            m_sink.lineBreak();
    }
    void text(const QList<QString> &stack, QStringView text) override
    {
        if (stack.back() == u"t" && !inside(stack, u"Fallback"))
            m_sink.append(text);
    }

private:
    TextSink &m_sink;
};

// xl/sharedStrings.xml: one string per si, its t runs joined, phonetic
// runs (rPh) left out.
class SharedStringsHandler : public XmlHandler {
public:
    explicit SharedStringsHandler(QStringList &strings) : m_strings(strings) {}
    void start(const QList<QString> &stack, const QXmlStreamAttributes &) override
    {
        if (stack.back() == u"si")
            m_current.clear();
    }
    void end(const QList<QString> &stack) override
    {
        // A bound on the table: more strings than this are read as empty.
        if (stack.back() == u"si" && m_strings.size() < (1 << 20))
            m_strings.append(m_current);
    }
    void text(const QList<QString> &stack, QStringView text) override
    {
        if (stack.back() == u"t" && inside(stack, u"si") && !inside(stack, u"rPh"))
            m_current.append(text);
    }

private:
    QStringList &m_strings;
    QString m_current;
};

// xl/worksheets/sheetN.xml: a line per row, cells separated by tabs; a
// cell's value is its shared string (t="s"), its inline string
// (t="inlineStr"), or its value as written (numbers, formula results).
class SheetHandler : public XmlHandler {
public:
    SheetHandler(TextSink &sink, const QStringList &shared) : m_sink(sink), m_shared(shared) {}
    void start(const QList<QString> &stack, const QXmlStreamAttributes &attributes) override
    {
        if (stack.back() == u"c") {
            m_type = attribute(attributes, u"t").toString();
            m_value.clear();
        }
    }
    void end(const QList<QString> &stack) override
    {
        if (stack.back() == u"row") {
            m_sink.lineBreak();
        } else if (stack.back() == u"c") {
            QString cell = m_value;
            if (m_type == u"s") {
                bool ok = false;
                const int index = m_value.trimmed().toInt(&ok);
                cell = ok && index >= 0 && index < m_shared.size() ? m_shared.at(index) : QString();
            }
            if (!cell.isEmpty()) {
                if (!m_sink.atLineStart())
                    m_sink.append(u'\t');
                m_sink.append(cell);
            }
        }
    }
    void text(const QList<QString> &stack, QStringView text) override
    {
        if (!inside(stack, u"c"))
            return;
        if (stack.back() == u"v" || (stack.back() == u"t" && inside(stack, u"is") && !inside(stack, u"rPh")))
            m_value.append(text);
    }

private:
    TextSink &m_sink;
    const QStringList &m_shared;
    QString m_type;
    QString m_value;
};

// ppt/slides/slideN.xml: a:t runs, a:p paragraphs, a:br breaks.
class SlideHandler : public XmlHandler {
public:
    explicit SlideHandler(TextSink &sink) : m_sink(sink) {}
    void start(const QList<QString> &stack, const QXmlStreamAttributes &) override
    {
        if (stack.back() == u"br" && !inside(stack, u"Fallback"))
            m_sink.lineBreak();
    }
    void end(const QList<QString> &stack) override
    {
        if (stack.back() == u"p" && !inside(stack, u"Fallback"))
            m_sink.lineBreak();
    }
    void text(const QList<QString> &stack, QStringView text) override
    {
        if (stack.back() == u"t" && !inside(stack, u"Fallback"))
            m_sink.append(text);
    }

private:
    TextSink &m_sink;
};

// content.xml of an OpenDocument file: text:p and text:h end lines (inside
// a table cell they are joined by a space), text:span and the like are
// inline, text:s/text:tab/text:line-break are white space; table cells are
// separated by tabs and rows end lines. Deleted text of tracked changes is
// left out. A cell repeated by table:number-columns-repeated is written once.
class OpenDocumentHandler : public XmlHandler {
public:
    explicit OpenDocumentHandler(TextSink &sink) : m_sink(sink) {}
    void start(const QList<QString> &stack, const QXmlStreamAttributes &attributes) override
    {
        const QString &name = stack.back();
        if (skipped(stack))
            return;
        if (name == u"p" || name == u"h") {
            if (m_cells > 0 && m_cellHasText)
                m_sink.append(u' ');
        } else if (name == u"table-cell" || name == u"covered-table-cell") {
            ++m_cells;
            m_cellHasText = false;
        } else if (name == u"s") {
            bool ok = false;
            const int count = attribute(attributes, u"c").toInt(&ok);
            for (int i = 0; i < (ok ? qBound(1, count, 64) : 1); ++i)
                m_sink.append(u' ');
        } else if (name == u"tab") {
            m_sink.append(u'\t');
        } else if (name == u"line-break") {
            m_sink.lineBreak();
        }
    }
    void end(const QList<QString> &stack) override
    {
        const QString &name = stack.back();
        if (skipped(stack))
            return;
        if (name == u"p" || name == u"h") {
            if (m_cells == 0)
                m_sink.lineBreak();
        } else if (name == u"table-cell" || name == u"covered-table-cell") {
            --m_cells;
            if (m_cellHasText)
                m_sink.append(u'\t');
        } else if (name == u"table-row") {
            m_sink.lineBreak();
        }
    }
    void text(const QList<QString> &stack, QStringView text) override
    {
        if (skipped(stack) || !(inside(stack, u"p") || inside(stack, u"h")))
            return;
        m_sink.append(text);
        if (m_cells > 0)
            m_cellHasText = true;
    }

private:
    static bool skipped(const QList<QString> &stack) { return inside(stack, u"tracked-changes"); }
    TextSink &m_sink;
    int m_cells = 0;
    bool m_cellHasText = false;
};

} // namespace

Outcome wordXmlText(const QByteArray &xml, const QString &partName, Context &ctx)
{
    WordHandler handler(ctx.sink);
    return walkXml(xml, partName, QStringLiteral("docx"), ctx, handler);
}

Outcome sharedStringsXml(const QByteArray &xml, const QString &partName, Context &ctx, QStringList &strings)
{
    SharedStringsHandler handler(strings);
    return walkXml(xml, partName, QStringLiteral("xlsx"), ctx, handler);
}

Outcome sheetXmlText(const QByteArray &xml, const QString &partName, const QStringList &sharedStrings, Context &ctx)
{
    SheetHandler handler(ctx.sink, sharedStrings);
    return walkXml(xml, partName, QStringLiteral("xlsx"), ctx, handler);
}

Outcome slideXmlText(const QByteArray &xml, const QString &partName, Context &ctx)
{
    SlideHandler handler(ctx.sink);
    return walkXml(xml, partName, QStringLiteral("pptx"), ctx, handler);
}

Outcome openDocumentXmlText(const QByteArray &xml, const QString &partName, Context &ctx)
{
    OpenDocumentHandler handler(ctx.sink);
    return walkXml(xml, partName, QStringLiteral("odt"), ctx, handler);
}

} // namespace ExtractDetail
