#pragma once
// The countdown of the archive cycle: a timer whose every tick moves a bar
// from 0 to 100; the tick that finds the bar at 100 starts a check and puts
// the bar back to 0. Widget-free: the window mirrors the bar's value.
#include <QObject>
#include <QTimer>
#include <functional>

class Countdown : public QObject
{
    Q_OBJECT
public:
    static constexpr int kStartTickMs = 2000;
    static constexpr int kBarMax = 100;

    explicit Countdown(QObject *parent = nullptr);

    // Runs a check; called by the tick that finds the bar full.
    std::function<void()> onCheck;

    // The switch ("Auto-Update:"): on starts the ticks (when the tick length
    // is above 0), off stops them and puts the bar back to 0.
    void setEnabled(bool enabled);
    bool isEnabled() const { return m_enabled; }

    // A tick length of 0 stops the ticks without touching the switch.
    void setTickLength(int ms);
    int tickLength() const { return m_tickMs; }
    bool isTicking() const { return m_timer.isActive(); }

    int value() const { return m_value; }
    void setValue(int value);

    // One tick, as the timer gives it.
    void tick();

signals:
    void valueChanged(int value);

private:
    void updateTimer();

    QTimer m_timer;
    bool m_enabled = true;
    int m_tickMs = kStartTickMs;
    int m_value = 0;
};
