// Network error texts, the countdown's tick length, the port rule and the
// countdown itself.
#include "app/Countdown.h"
#include "app/CycleRules.h"
#include "app/NetErrorText.h"

#include <QSignalSpy>
#include <QtTest>

#include <climits>

// Checks the rules behind a timed check by plain calls and comparisons: error number to name and
// text, interval text to tick length, port text to number, and the countdown that starts a check.
// Qt Test runs each table-driven slot once per row of the `_data` slot with the same name. The two
// countdown tests have no table: they build their own Countdown and call tick() directly, so
// neither waits for real time. They share no state, so the order of the slots does not matter.
class TestCycleRules : public QObject
{
    Q_OBJECT
private slots:
    void netErrorText_data();
    void netErrorText();
    void netErrorTextWithoutName();
    void tickLength_data();
    void tickLength();
    void portNumber_data();
    void portNumber();
    void countdownFillsThenChecks();
    void countdownSwitchAndZeroTick();
};

// The numbers are Winsock codes less 10000: 10061 (connection refused) is looked up as 61.
void TestCycleRules::netErrorText_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("explanation");
    QTest::newRow("refused") << 61 << "WSAECONNREFUSED" << "Connection refused";
    QTest::newRow("base") << -10000 << "WSABASEERR" << "No Error";
    QTest::newRow("first") << 4 << "WSAEINTR" << "Interrupted system call";
    QTest::newRow("apostrophe") << 49 << "WSAEADDRNOTAVAIL" << "Can't assign requested address";
    QTest::newRow("timeout") << 60 << "WSAETIMEDOUT" << "Connection timed out";
    QTest::newRow("reset") << 54 << "WSAECONNRESET" << "Connection reset by peer";
    QTest::newRow("no route") << 65 << "WSAEHOSTUNREACH" << "No Route to Host";
    QTest::newRow("last of block") << 71 << "WSAEREMOTE" << "Too many levels of remote in path";
    QTest::newRow("not initialised") << 93 << "WSANOTINITIALISED"
                                     << "Successful WSASTARTUP not yet performed";
    QTest::newRow("host not found") << 1001 << "WSAHOST_NOT_FOUND" << "Host not found";
    QTest::newRow("no recovery") << 1003 << "WSANO_RECOVERY"
                                 << "Non-Recoverable errors: FORMERR, REFUSED, NOTIMP";
    QTest::newRow("two names") << 1004 << "WSANO_DATA or WSANO_ADDRESS"
                               << "Valid name, no data record of requested type *OR* No address, look for MX record";
    // From here on the numbers have no entry, gaps inside the range included: the text is "Unknown
    // Error" and the name comes back empty.
    QTest::newRow("zero") << 0 << "" << "Unknown Error";
    QTest::newRow("five") << 5 << "" << "Unknown Error";
    QTest::newRow("gap 72") << 72 << "" << "Unknown Error";
    QTest::newRow("gap 90") << 90 << "" << "Unknown Error";
    // The same error as 61 above, but without the 10000 taken off, so it must not match.
    QTest::newRow("full code") << 10061 << "" << "Unknown Error";
    QTest::newRow("negative") << -1 << "" << "Unknown Error";
}

void TestCycleRules::netErrorText()
{
    QFETCH(int, number);
    QFETCH(QString, name);
    QFETCH(QString, explanation);
    // Catches a lookup that takes the number by reference and changes the caller's copy.
    const int before = number;
    // Filled beforehand so that the rows with an empty name prove the output is cleared, not just
    // left alone.
    QString gotName = QStringLiteral("stale");
    QCOMPARE(NetErrorText(number, &gotName), explanation);
    QCOMPARE(gotName, name);
    QCOMPARE(number, before);
}

// The name pointer may be omitted, for a known number as well as an unknown one.
void TestCycleRules::netErrorTextWithoutName()
{
    QCOMPARE(NetErrorText(61), QStringLiteral("Connection refused"));
    QCOMPARE(NetErrorText(12345), QStringLiteral("Unknown Error"));
}

// A tick is a hundredth of the interval, 600 ms per minute: 2 minutes are 120000 ms, so 1200 ms a
// tick. Text without a usable positive number gives 0.
void TestCycleRules::tickLength_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("ms");
    QTest::newRow("two minutes") << "2 minutes" << 1200;
    QTest::newRow("fraction") << "1.5 minutes" << 900;
    QTest::newRow("rounded") << "0.0011 minutes" << 1;      // 0.66 ms
    QTest::newRow("rounded down") << "0.0008 minutes" << 0; // 0.48 ms
    QTest::newRow("leading blanks") << "  3 minutes" << 1800;
    QTest::newRow("nothing stored") << " minutes" << 0;
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("words") << "abc minutes" << 0;
    QTest::newRow("zero") << "0 minutes" << 0;
    QTest::newRow("negative") << "-5 minutes" << 0;
    QTest::newRow("past the old 16-bit timer") << "120 minutes" << 72000;
    QTest::newRow("a day") << "1440 minutes" << 864000;
    // About 6e13 ms does not fit an int, so the result stops at INT_MAX instead of wrapping.
    QTest::newRow("huge") << "99999999999 minutes" << INT_MAX;
    QTest::newRow("point only") << ". minutes" << 0;
    QTest::newRow("leading point") << ".5 minutes" << 300;
}

void TestCycleRules::tickLength()
{
    QFETCH(QString, text);
    QFETCH(int, ms);
    QCOMPARE(CycleRules::tickLengthMs(text), ms);
}

// Results lie in 1 to 65535; 0 stands for an unusable port.
void TestCycleRules::portNumber_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("port");
    QTest::newRow("plain") << "110" << 110;
    QTest::newRow("tls") << "995" << 995;
    QTest::newRow("above 16-bit signed") << "40000" << 40000;
    QTest::newRow("highest") << "65535" << 65535;
    QTest::newRow("too high") << "65536" << 0;
    QTest::newRow("zero") << "0" << 0;
    QTest::newRow("negative") << "-110" << 0;
    QTest::newRow("letters") << "abc" << 0;
    QTest::newRow("empty") << "" << 0;
    // The leading number counts and the text after it is ignored.
    QTest::newRow("trailing text") << "110 pop" << 110;
    // 110.5 is equally far from 110 and 111 and goes to the even one; 110.6 is simply nearer to
    // 111.
    QTest::newRow("half to even") << "110.5" << 110;
    QTest::newRow("fraction up") << "110.6" << 111;
}

void TestCycleRules::portNumber()
{
    QFETCH(QString, text);
    QFETCH(int, port);
    QCOMPARE(CycleRules::portNumber(text), port);
}

void TestCycleRules::countdownFillsThenChecks()
{
    Countdown countdown;
    countdown.setTickLength(0);   // driven by hand
    int checks = 0;
    int barAtCheck = -1;
    // Records the bar inside the callback, because tick() has already put it back to 0 by the time
    // it returns.
    countdown.onCheck = [&] {
        ++checks;
        barAtCheck = countdown.value();
    };
    // A hundred ticks fill the bar without starting a check, so the full bar stays visible for one
    // more tick.
    for (int i = 0; i < 100; ++i)
        countdown.tick();
    QCOMPARE(countdown.value(), 100);
    QCOMPARE(checks, 0);
    countdown.tick();   // the 101st tick starts the check
    QCOMPARE(checks, 1);
    QCOMPARE(barAtCheck, 100);
    QCOMPARE(countdown.value(), 0);
    countdown.tick();
    QCOMPARE(countdown.value(), 1);
}

// Ticking needs both the switch on and a tick length above 0; each condition is taken away in turn
// while the other holds.
void TestCycleRules::countdownSwitchAndZeroTick()
{
    Countdown countdown;
    QVERIFY(countdown.isEnabled());
    QCOMPARE(countdown.tickLength(), 2000);
    QVERIFY(countdown.isTicking());

    // Interval text without a number yields 0, which stops the ticking.
    countdown.setTickLength(CycleRules::tickLengthMs(QStringLiteral(" minutes")));
    QVERIFY(!countdown.isTicking());
    QVERIFY(countdown.isEnabled());   // the switch is untouched

    countdown.setTickLength(1200);
    QVERIFY(countdown.isTicking());
    // Any count from 1 to 100 would do: the bar must be above 0 for the reset to show, and no
    // check may have started.
    for (int i = 0; i < 57; ++i)
        countdown.tick();
    // Attached after the ticks, so the single signal counted is the reset from 57 to 0.
    QSignalSpy changed(&countdown, &Countdown::valueChanged);
    countdown.setEnabled(false);
    QVERIFY(!countdown.isTicking());
    QCOMPARE(countdown.value(), 0);
    QCOMPARE(changed.count(), 1);
    // Switching on again starts from an empty bar; the 57 ticks are not restored.
    countdown.setEnabled(true);
    QVERIFY(countdown.isTicking());
    QCOMPARE(countdown.value(), 0);
}

QTEST_GUILESS_MAIN(TestCycleRules)
#include "tst_cyclerules.moc"
