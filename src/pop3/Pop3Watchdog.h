#pragma once
// Time-outs of a POP3 session. Three rules, all only while a reply is awaited:
// - Progress: time runs in windows of timeoutMs. A window starts when the
//   client begins to wait, and again whenever a reply is complete. When a
//   window ends with fewer than 1,024 bytes received in it, the server is
//   too slow: timedOut().
// - Deadline: each reply must be complete within timeoutMs plus one second
//   per bytesPerSecond() (16 KB by default) of the larger of its expected
//   size (for RETR, what LIST gave) and the bytes received of it so far. A
//   reply that trickles in just fast enough for the windows still ends in
//   time: its budget grows only as fast as its bytes come, at that rate.
//   A reply's clock starts when the previous reply ended (or when the client
//   began to wait, or when its command only then went out), so replies
//   requested ahead of time do not use up each other's time. Time in which
//   the client could not read at all (its event loop held by the caller for
//   longer than a tick) does not count either.
// - Login: connecting, the greeting, CAPA, STLS, USER and PASS (or the AUTH exchange) together get
//   timeoutMs of waiting in all (time spent by the caller between the steps,
//   with nothing awaited, does not count).
// Before judging, `poll` is called: the caller may have kept the event loop
// busy while the reply was already waiting in the system.
//
// Times come from a clock that tests replace (setClock); check() judges the
// rules at its time, as the timer does.
#include <QObject>
#include <QTimer>

#include <functional>

class Pop3Watchdog : public QObject
{
    Q_OBJECT
public:
    static constexpr qint64 kMinBytesPerWindow = 1024;
    static constexpr qint64 kDefaultBytesPerSecond = 16 * 1024;

    // The rule that raised the last timedOut().
    enum class Rule { None, Window, Deadline, Login };

    explicit Pop3Watchdog(QObject *parent = nullptr);

    void setTimeoutMs(int ms) { m_timeoutMs = ms; }
    int timeoutMs() const { return m_timeoutMs; }
    // The rate of the reply deadline (0 or below: the default).
    void setBytesPerSecond(qint64 rate) { m_rate = rate > 0 ? rate : kDefaultBytesPerSecond; }
    qint64 bytesPerSecond() const { return m_rate; }
    // Milliseconds of a steady clock (default: QElapsedTimer's).
    void setClock(std::function<qint64()> nowMs);
    // Called before a rule is judged.
    void setPoll(std::function<void()> poll) { m_poll = std::move(poll); }

    // Whether a reply is awaited; the clocks run only while it is.
    void setAwaiting(bool awaiting);
    void received(qint64 bytes);
    // The reply under way is expected to be about this many bytes long.
    void expectReply(qint64 bytes);
    void replyComplete();
    // Restarts the current window (commands went out only now), and the
    // reply's clock when nothing of it has come yet.
    void restartWindow();

    void startLogin();
    void loginDone();
    bool loginRunning() const { return m_loginActive; }

    void stop();

    // Judges the rules now (the timer calls it; tests call it at the times
    // of their clock).
    void check();
    Rule lastRule() const { return m_lastRule; }
    // The current reply's budget and the time counted against it.
    qint64 replyBudgetMs() const;
    qint64 replyCountedMs() const { return m_replyCountedMs; }

signals:
    void timedOut();

private:
    qint64 now() const { return m_clock(); }
    // Counts the time since the last look at the clock against the reply.
    void advance();
    void startWindow();
    void startReply();
    bool due() const;
    void schedule();
    qint64 tickMs() const;

    int m_timeoutMs = 60000;
    qint64 m_rate = kDefaultBytesPerSecond;
    std::function<qint64()> m_clock;
    std::function<void()> m_poll;
    bool m_awaiting = false;
    QTimer m_timer;
    qint64 m_lastSeen = 0;
    Rule m_lastRule = Rule::None;

    qint64 m_windowStart = 0;
    qint64 m_windowBytes = 0;

    qint64 m_replyCountedMs = 0;
    qint64 m_replyBytes = 0;
    qint64 m_replyExpected = 0;

    bool m_loginActive = false;
    qint64 m_loginLeftMs = 0;
    qint64 m_loginStart = 0;
};
