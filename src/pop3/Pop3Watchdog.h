#pragma once
// Time-outs of a POP3 session. Two rules, both only while a reply is awaited:
// - Progress: time runs in windows of timeoutMs. A window starts when the
//   client begins to wait, and again whenever a reply is complete. When a
//   window ends with fewer than 1,024 bytes received in it, the server is
//   too slow: timedOut(). So a reply that trickles in can hold the client
//   for at most one window per 1,024 bytes, and is in the end bounded by its
//   size limit.
// - Login: connecting, the greeting, CAPA, STLS, USER and PASS together get
//   timeoutMs of waiting in all (time spent by the caller between the steps,
//   with nothing awaited, does not count).
// Before judging, `poll` is called: the caller may have kept the event loop
// busy while the reply was already waiting in the system.
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>

class Pop3Watchdog : public QObject
{
    Q_OBJECT
public:
    static constexpr qint64 kMinBytesPerWindow = 1024;

    explicit Pop3Watchdog(QObject *parent = nullptr);

    void setTimeoutMs(int ms) { m_timeoutMs = ms; }
    int timeoutMs() const { return m_timeoutMs; }
    // Called at the end of a window before it is judged.
    void setPoll(std::function<void()> poll) { m_poll = std::move(poll); }

    // Whether a reply is awaited; the clocks run only while it is.
    void setAwaiting(bool awaiting);
    void received(qint64 bytes);
    void replyComplete();
    // Restarts the current window (commands went out only now).
    void restartWindow();

    void startLogin();
    void loginDone();
    bool loginRunning() const { return m_loginActive; }

    void stop();

signals:
    void timedOut();

private:
    void onWindowEnd();
    void onLoginEnd();
    void startWindow();

    int m_timeoutMs = 60000;
    std::function<void()> m_poll;
    bool m_awaiting = false;
    QTimer m_window;
    qint64 m_windowBytes = 0;
    quint64 m_windowSerial = 0;  // counts window starts
    QTimer m_login;
    bool m_loginActive = false;
    qint64 m_loginLeftMs = 0;
    QElapsedTimer m_loginClock;
};
