#include "common/Utf8.h"

#include <QStringView>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <sys/mman.h>
#include <unistd.h>

namespace Utf8 {

namespace {

// The length of text.toUtf8(), which writes a lone surrogate as '?'.
qsizetype utf8Length(QStringView text)
{
    qsizetype n = 0;
    const char16_t *p = text.utf16();
    const char16_t *const end = p + text.size();
    while (p < end) {
        const char16_t c = *p++;
        if (c < 0x80) {
            n += 1;
        } else if (c < 0x800) {
            n += 2;
        } else if (QChar::isHighSurrogate(c) && p < end && QChar::isLowSurrogate(*p)) {
            n += 4;
            ++p;
        } else {
            n += QChar::isSurrogate(c) ? 1 : 3;
        }
    }
    return n;
}

} // namespace

QByteArray takeUtf8(QString &&text, qsizetype step)
{
    if (text.size() <= step || !text.isDetached()) {
        QByteArray whole = text.toUtf8();
        text = QString();
        return whole;
    }
    QByteArray out(utf8Length(text), Qt::Uninitialized);
    qsizetype written = out.size();   // out[written ..] is done

    // The pages of the text past its new end are given back to the system
    // after each step: its storage is not reallocated (shrinking it could
    // copy what is left), and nothing reads beyond a text's size. Only
    // whole pages between its new end and its first end are given back,
    // never the room around it (the storage may begin before the text).
    const auto page = std::uintptr_t(sysconf(_SC_PAGESIZE));
    std::uintptr_t kept = reinterpret_cast<std::uintptr_t>(text.constData() + text.size()) & ~(page - 1);
    auto giveBack = [&] {
        const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(text.constData() + text.size()) + 2 + page - 1)
                                    & ~(page - 1);
        if (from < kept) {
            madvise(reinterpret_cast<void *>(from), kept - from, MADV_DONTNEED);
            kept = from;
        }
    };
    while (!text.isEmpty()) {
        qsizetype from = std::max<qsizetype>(text.size() - step, 0);
        // A surrogate pair stays in one step.
        if (from > 0 && text.at(from).isLowSurrogate() && text.at(from - 1).isHighSurrogate())
            --from;
        const QByteArray piece = QStringView(text).sliced(from).toUtf8();
        if (piece.size() > written)
            throw std::logic_error("UTF-8 longer than counted");
        written -= piece.size();
        std::memcpy(out.data() + written, piece.constData(), size_t(piece.size()));
        text.truncate(from);
        giveBack();
    }
    if (written != 0)
        throw std::logic_error("UTF-8 shorter than counted");
    text = QString();
    return out;
}

} // namespace Utf8
