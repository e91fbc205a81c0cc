// PDF made text through poppler: every page's text in reading order, pages
// separated by an empty line. Poppler's own messages are silenced.
#include "extract/ExtractInternal.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <climits>
#include <memory>
#include <mutex>

namespace ExtractDetail {

namespace {

void silent(const std::string &, void *)
{
}

} // namespace

Outcome extractPdf(const QByteArray &bytes, Context &ctx)
{
    static std::once_flag quiet;
    std::call_once(quiet, [] { poppler::set_debug_error_function(silent, nullptr); });

    const QString format = QStringLiteral("pdf");
    if (bytes.size() > INT_MAX)
        return outcome(ExtractedText::Status::LimitReached, format, QStringLiteral("the PDF is too large to be read"));
    // The document reads the bytes in place: they outlive it.
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(bytes.constData(), int(bytes.size())));
    if (!doc)
        return outcome(ExtractedText::Status::Failed, format, QStringLiteral("the PDF could not be read"));
    if (doc->is_locked())
        return outcome(ExtractedText::Status::Encrypted, format, QStringLiteral("the PDF is encrypted: it needs a password to be opened"));
    const int pages = doc->pages();
    for (int i = 0; i < pages && !ctx.sink.full(); ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        if (!page)
            continue;
        const poppler::byte_array utf8 = page->text().to_utf8();
        ctx.sink.paragraphBreak();
        ctx.sink.appendUtf8(utf8.data(), qsizetype(utf8.size()));
    }
    return outcome(ExtractedText::Status::Indexed, format);
}

} // namespace ExtractDetail
