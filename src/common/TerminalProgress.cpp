/*
 * Keeps running counts of items and bytes and turns them into one terminal line that is redrawn in
 * place. Calls to advance() add to the counts and redraw when enough time has passed; finish()
 * draws the last state once and ends the line. Both go through draw(), which fits the text from
 * line() to the terminal's current width.
 */
#include "common/TerminalProgress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace {

// Redraws are at least this far apart.
constexpr qint64 RedrawMs = 100;

int terminalColumns(FILE *out)
{
    struct winsize ws {};
    if (::ioctl(::fileno(out), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 80;
}

} // namespace

TerminalProgress::TerminalProgress(QString label, qint64 total, FILE *out)
    : m_label(std::move(label)), m_total(total), m_out(out)
{
    m_active = m_out && ::isatty(::fileno(m_out));
    m_clock.start();
}

TerminalProgress::~TerminalProgress()
{
    finish();
}

void TerminalProgress::advance(qint64 n, qint64 bytes)
{
    // Counted before the early return, so line() is right even when nothing is drawn.
    m_done += n;
    m_bytes += bytes;
    if (!m_active || m_finished)
        return;
    const qint64 now = m_clock.elapsed();
    // The -1 that m_lastDrawMs starts with lets the first call draw at once.
    if (m_lastDrawMs >= 0 && now - m_lastDrawMs < RedrawMs)
        return;
    m_lastDrawMs = now;
    draw();
}

void TerminalProgress::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    if (!m_active)
        return;
    draw();
    std::fputc('\n', m_out);
    std::fflush(m_out);
}

QString TerminalProgress::line(int columns) const
{
    // At least 1 ms, so the rates never divide by zero.
    const double seconds = std::max<qint64>(m_clock.elapsed(), 1) / 1000.0;
    QString counts = m_total >= 0 ? QStringLiteral("%1/%2").arg(m_done).arg(m_total)
                                  : QString::number(m_done);
    QString rate = QStringLiteral("%1 msg/s").arg(m_done / seconds, 0, 'f', 1);
    if (m_bytes > 0)
        rate += QStringLiteral(", %1 MB/s").arg(m_bytes / seconds / 1e6, 0, 'f', 1);
    QString text = QStringLiteral("%1 %2 (%3)").arg(m_label, counts, rate);
    if (m_total > 0) {
        // The bar takes what is left of the line, between brackets.
        const int width = columns - int(text.size()) - 4;
        if (width >= 10) {
            // With 80 columns and 30 characters of text, width is 46; 50 of 200 done fills 11 and
            // leaves 35 dots. The whole line is then 79 long, which keeps the last column free.
            const qint64 filled = std::min<qint64>(width, width * std::min(m_done, m_total) / m_total);
            const QString bar = QString(qsizetype(filled), QLatin1Char('#'))
                                + QString(qsizetype(width - filled), QLatin1Char('.'));
            text = QStringLiteral("%1 [%2]").arg(text, bar);
        }
    }
    if (text.size() > columns - 1)
        text.truncate(std::max(columns - 1, 0));
    return text;
}

void TerminalProgress::draw()
{
    const QByteArray text = line(terminalColumns(m_out)).toLocal8Bit();
    // Carriage return, the line, then the rest of the old line cleared.
    std::fputc('\r', m_out);
    std::fwrite(text.constData(), 1, size_t(text.size()), m_out);
    std::fputs("\033[K", m_out);
    std::fflush(m_out);
}
