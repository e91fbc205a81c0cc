#pragma once
// A one-line progress bar for long command-line runs (verify, export,
// import): count of total, rate in messages a second and, when bytes are
// given, in MB a second. Drawn only when the stream is a terminal, and
// redrawn at most about ten times a second; silent otherwise.
#include <QElapsedTimer>
#include <QString>

#include <cstdio>

class TerminalProgress
{
public:
    // `total`: the number of items expected, or -1 when unknown.
    TerminalProgress(QString label, qint64 total, FILE *out = stderr);
    ~TerminalProgress();
    TerminalProgress(const TerminalProgress &) = delete;
    TerminalProgress &operator=(const TerminalProgress &) = delete;

    // `n` more items done, `bytes` more bytes handled.
    void advance(qint64 n = 1, qint64 bytes = 0);
    // Draws the final state and ends the line. Called by the destructor
    // when not called before.
    void finish();

    // Whether anything is drawn at all (the stream is a terminal).
    bool active() const { return m_active; }
    // The line as it would be drawn now, `columns` wide (for tests).
    QString line(int columns) const;

private:
    void draw();

    QString m_label;
    qint64 m_total;
    FILE *m_out;
    bool m_active = false;
    bool m_finished = false;
    qint64 m_done = 0;
    qint64 m_bytes = 0;
    qint64 m_lastDrawMs = -1;
    QElapsedTimer m_clock;
};
