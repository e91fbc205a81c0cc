// The parts of the POP3 client on their own: the reply reader (framing,
// dot-unstuffing, bounds), the command queue (the pipelining rule), the
// prefetch policy, the watchdog's rules on a clock of the test's own, and a
// whole session through a transport without TCP.
#include "FakeTransport.h"
#include "Pop3TestUtil.h"
#include "ReferenceReply.h"
#include "pop3/Pop3Client.h"
#include "pop3/Pop3CommandQueue.h"
#include "pop3/Pop3PrefetchPolicy.h"
#include "pop3/Pop3ReplyReader.h"
#include "pop3/Pop3Watchdog.h"

#include <QtTest>

#include <set>

using Result = Pop3ReplyReader::Result;
using Rule = Pop3Watchdog::Rule;
Q_DECLARE_METATYPE(Rule)

namespace {

// Feeds `input` in pieces of `piece` bytes (0: at once) and reads one status
// line and, after a +OK, one block. Returns the block; *status gets the line.
QByteArray readReply(const QByteArray &input, qsizetype piece, QByteArray *status,
                     Pop3ReplyReader &reader, bool *complete, qsizetype *fed)
{
    *complete = false;
    *fed = 0;
    // Stays empty unless the end of the block is reached, so a caller must look at *complete to
    // tell an empty block from an unfinished one.
    QByteArray block;
    bool haveStatus = false;
    // At least 1, so that the loop always moves forward.
    const qsizetype step = piece > 0 ? piece : qMax<qsizetype>(1, input.size());
    for (qsizetype pos = 0; pos < input.size() && !*complete; pos += step) {
        // The last piece may be shorter than step. *fed is therefore capped at the input size, and
        // the caller can go on feeding from that offset.
        reader.feed(input.mid(pos, step));
        *fed = qMin(input.size(), pos + step);
        if (!haveStatus) {
            const Result r = reader.readStatus(status);
            if (r == Result::NeedMore)
                continue;
            // A status line that is too long ends the read with *complete still false.
            if (r != Result::Status)
                return QByteArray();
            haveStatus = true;
            // Starts the block as soon as the status line is out. The same piece may already hold
            // block bytes, so the code goes straight on to readBlock() instead of waiting for more
            // input.
            reader.beginBlock(1 << 20);
        }
        if (reader.readBlock() == Result::BlockEnd) {
            block = reader.takeBlock();
            *complete = true;
        }
    }
    return block;
}

} // namespace

class TestPop3Parts : public QObject
{
    Q_OBJECT
private slots:
    void replyReader_data()
    {
        QTest::addColumn<QByteArray>("lines");  // after "+OK\r\n", through the final line
        QTest::addColumn<QByteArray>("block");
        QTest::newRow("plain lines") << QByteArray("a\r\nb\r\n.\r\n") << QByteArray("a\r\nb\r\n");
        QTest::newRow("empty block") << QByteArray(".\r\n") << QByteArray();
        QTest::newRow("empty lines") << QByteArray("\r\n\r\nx\r\n.\r\n")
                                     << QByteArray("\r\n\r\nx\r\n");
        // A leading dot is removed once: "..x" gives ".x", ".." gives "." and "..." gives "..".
        // Only a line with a single dot ends the block.
        QTest::newRow("dot-stuffing") << QByteArray("..x\r\n..\r\n...\r\n.\r\n")
                                      << QByteArray(".x\r\n.\r\n..\r\n");
        QTest::newRow("a dot inside a line stays") << QByteArray("a.\r\n a\r\n.\r\n")
                                                   << QByteArray("a.\r\n a\r\n");
        // A bare LF ends a line too, the final dot line included, and the block gets CR LF in its
        // place.
        QTest::newRow("bare LF lines get CR LF") << QByteArray("a\nb\r\nc\n.\n")
                                                 << QByteArray("a\r\nb\r\nc\r\n");
        QTest::newRow("bare LF after a stuffed dot") << QByteArray("..a\n.\r\n")
                                                     << QByteArray(".a\r\n");
        // Of "c", CR, CR, LF only the last CR belongs to the line end; the first is content.
        QTest::newRow("CR inside a line stays") << QByteArray("a\rb\r\nc\r\r\n.\r\n")
                                                << QByteArray("a\rb\r\nc\r\r\n");
        // A dot and a CR look like the final line until the next byte is not LF. The reader must
        // then go on with the line and still remove the dot, keeping the CR.
        QTest::newRow("dot and CR then more") << QByteArray(".\rx\r\n.\r\r\n.\r\n")
                                              << QByteArray("\rx\r\n\r\r\n");
        // Lengths are given because the literals contain a NUL: eight bytes in, five of them in
        // the block.
        QTest::newRow("NUL and 8-bit bytes") << QByteArray("a\0\xff\r\n.\r\n", 8)
                                             << QByteArray("a\0\xff\r\n", 5);
        // The text behind the final line shows where reading stops; it is not part of the block.
        QTest::newRow("dot alone with LF only ends") << QByteArray("x\r\n.\nnot read\r\n")
                                                     << QByteArray("x\r\n");
    }

    // Every split of the input gives the same block, the same as the
    // line-by-line rules, and the bytes after the block stay for the next
    // reply.
    void replyReader()
    {
        QFETCH(QByteArray, lines);
        QFETCH(QByteArray, block);
        // Checks the table itself first: the expected block must agree with the simple
        // line-by-line reference before the reader is measured against it.
        const ReferenceBlock reference = referenceBlock(lines);
        QVERIFY(reference.complete);
        QCOMPARE(reference.block, block);
        const QByteArray next = "+OK next\r\n";
        // left(consumed) cuts off what stands behind the final line, such as "not read", so that
        // the next reply follows the block directly.
        const QByteArray input = "+OK list follows\r\n" + lines.left(reference.consumed) + next;
        // Pieces of one byte separate CR from LF and the dot from both; 64 and 0 (all at once) can
        // deliver status line, block and next reply together.
        for (qsizetype piece : {1, 2, 3, 5, 64, 0}) {
            Pop3ReplyReader reader;
            QByteArray status;
            bool complete = false;
            qsizetype fed = 0;
            // How much of the next reply is already in the reader depends on the piece size. For
            // the empty block the input has 18 + 3 + 10 = 31 bytes: in single bytes, 21 are fed
            // when the block ends and the other 10 follow below; with 64, everything is in already
            // and the feed below adds nothing.
            const QByteArray got = readReply(input, piece, &status, reader, &complete, &fed);
            QVERIFY2(complete, qPrintable(QString::number(piece)));
            QCOMPARE(status, QByteArray("+OK list follows\r\n"));
            QCOMPARE(got, block);
            // The bytes after the block, those fed and the rest, are the next reply.
            reader.feed(input.mid(fed));
            QByteArray line;
            const Result r = reader.readStatus(&line);
            QCOMPARE(int(r), int(Result::Status));
            QCOMPARE(line, next);
        }
    }

    void replyReaderBounds_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("result");
        // 4 bytes in front, kMaxStatusLine - 6 of filling and 2 for CR LF make exactly
        // kMaxStatusLine, so the line end counts towards the bound.
        const QByteArray full = "+OK " + QByteArray(Pop3ReplyReader::kMaxStatusLine - 6, 'x') + "\r\n";
        QTest::newRow("status line at the bound") << full << int(Result::Status);
        QTest::newRow("status line one byte over") << ("+" + full) << int(Result::StatusTooLong);
        // An overlong line is rejected without waiting for its end; otherwise a server that never
        // sends one could make the buffer grow without limit.
        QTest::newRow("unfinished line over the bound")
            << QByteArray(Pop3ReplyReader::kMaxStatusLine + 1, 'x') << int(Result::StatusTooLong);
        QTest::newRow("unfinished line at the bound")
            << QByteArray(Pop3ReplyReader::kMaxStatusLine, 'x') << int(Result::NeedMore);
    }

    void replyReaderBounds()
    {
        QFETCH(QByteArray, input);
        Pop3ReplyReader reader;
        reader.feed(input);
        QByteArray line;
        QTEST(int(reader.readStatus(&line)), "result");
    }

    // A block grows to its limit and not beyond; an endless line or an
    // endless run of lines is cut at the limit while the input held stays
    // small.
    void replyReaderBlockLimit_data()
    {
        QTest::addColumn<QByteArray>("unit");
        QTest::newRow("endless line") << QByteArray(1000, 'y');
        QTest::newRow("endless lines") << QByteArray("a line of text\r\n").repeated(60);
        QTest::newRow("endless bare LF lines") << QByteArray("a line\n").repeated(100);
        QTest::newRow("endless dot-stuffed lines") << QByteArray("..x\r\n").repeated(200);
    }

    void replyReaderBlockLimit()
    {
        QFETCH(QByteArray, unit);
        constexpr qsizetype limit = 100000;
        Pop3ReplyReader reader;
        // A block can be started without a status line before it.
        reader.beginBlock(limit);
        Result r = Result::NeedMore;
        qsizetype fed = 0;
        // The second condition ends the loop when the reader fails to stop, so that a broken limit
        // gives a failed test and not a hang.
        while (r == Result::NeedMore && fed < 10 * limit) {
            reader.feed(unit);
            fed += unit.size();
            // Checked right after feeding: at most the newest unit may be waiting, so the earlier
            // ones must have been taken out of the input buffer, even when no line end has come
            // yet.
            QVERIFY(reader.buffered() <= unit.size());
            r = reader.readBlock();
        }
        QCOMPARE(int(r), int(Result::BlockTooLong));
        QVERIFY(reader.blockSize() > limit);
        // The limit may be overrun by what the last unit adds. That can be more than was fed, as
        // 100 bare LF lines of 7 bytes become 800 bytes with CR LF, so two units are allowed.
        QVERIFY2(reader.blockSize() <= limit + 2 * unit.size(), qPrintable(QString::number(reader.blockSize())));

        // Exactly at the limit is fine.
        Pop3ReplyReader exact;
        // "abcdef" with CR LF is 8 bytes. The final dot line does not count, so a limit of 8 is
        // enough and 7 is not.
        exact.beginBlock(8);
        exact.feed(QByteArray("abcdef\r\n.\r\n"));
        QCOMPARE(int(exact.readBlock()), int(Result::BlockEnd));
        QCOMPARE(exact.takeBlock(), QByteArray("abcdef\r\n"));
        Pop3ReplyReader over;
        over.beginBlock(7);
        over.feed(QByteArray("abcdef\r\n.\r\n"));
        QCOMPARE(int(over.readBlock()), int(Result::BlockTooLong));
    }

    void commandQueue_data()
    {
        QTest::addColumn<bool>("pipelining");
        QTest::addColumn<QList<QByteArray>>("commands");  // "!" in front: gated
        QTest::addColumn<QList<QByteArray>>("written");   // at first, then after each reply
        // Without line ends, because the queue writes the bytes just as they were pushed and joins
        // them without a separator.
        const QList<QByteArray> deles = {"DELE 1", "DELE 2", "DELE 3"};
        // The written list has one entry more than there are commands: the first write, then one
        // per reply, empty when nothing new may go out.
        QTest::newRow("no pipelining: one at a time")
            << false << deles << QList<QByteArray>{"DELE 1", "DELE 2", "DELE 3", ""};
        QTest::newRow("pipelining: all at once")
            << true << deles << QList<QByteArray>{"DELE 1DELE 2DELE 3", "", "", ""};
        // STAT waits for two replies, so the entry after the first is empty. After the second it
        // goes out, and RETR 3 leaves with it, since a gated command holds itself back but not the
        // ones behind it.
        QTest::newRow("gated waits for every earlier reply")
            << true << QList<QByteArray>{"RETR 1", "RETR 2", "!STAT", "RETR 3"}
            << QList<QByteArray>{"RETR 1RETR 2", "", "STATRETR 3", "", ""};
        // PASS must wait for the reply to USER; the two RETR commands then go out together with
        // PASS.
        QTest::newRow("gated first, then pipelined")
            << true << QList<QByteArray>{"!USER u", "!PASS p", "RETR 1", "RETR 2"}
            << QList<QByteArray>{"USER u", "PASS pRETR 1RETR 2", "", "", ""};
        QTest::newRow("gated without pipelining")
            << false << QList<QByteArray>{"!STAT", "LIST", "!RETR 1"}
            << QList<QByteArray>{"STAT", "LIST", "RETR 1", ""};
    }

    // What goes on the wire at first and after each reply.
    void commandQueue()
    {
        QFETCH(bool, pipelining);
        QFETCH(QList<QByteArray>, commands);
        QFETCH(QList<QByteArray>, written);
        Pop3CommandQueue queue;
        queue.setPipelining(pipelining);
        for (QByteArray c : commands) {
            const bool gated = c.startsWith('!');
            if (gated)
                c.remove(0, 1);
            // The kind is the same for all, as this test looks at bytes and gating alone.
            queue.push(Pop3CommandQueue::Kind::Retr, c, gated);
        }
        QList<QByteArray> seen;
        seen << queue.takeWritable();
        // Each pass stands for one reply: the oldest command is finished, then the queue is asked
        // again what may be written.
        while (!queue.empty()) {
            QVERIFY(queue.frontSent());  // a reply is only ever awaited for a written command
            queue.popFront();
            seen << queue.takeWritable();
        }
        QCOMPARE(seen, written);
    }

    void commandQueueDropUnsent()
    {
        Pop3CommandQueue queue;
        queue.push(Pop3CommandQueue::Kind::Retr, "RETR 1\r\n", false, 1);
        queue.push(Pop3CommandQueue::Kind::Retr, "RETR 2\r\n", false, 2);
        queue.push(Pop3CommandQueue::Kind::Dele, "DELE 1\r\n", false, 1);
        QCOMPARE(queue.takeWritable(), QByteArray("RETR 1\r\n"));  // no pipelining yet
        // The sent command has to stay, because its reply is still to come and must be matched to
        // it. The two unsent ones are handed back in the order they were pushed, with message
        // number and kind intact.
        const auto dropped = queue.dropUnsent();
        QCOMPARE(dropped.size(), size_t(2));
        QCOMPARE(dropped[0].message, 2);
        QCOMPARE(dropped[1].kind, Pop3CommandQueue::Kind::Dele);
        // Nothing unsent is left, so the size and the number of awaited replies agree.
        QCOMPARE(queue.size(), size_t(1));
        QCOMPARE(queue.awaiting(), size_t(1));
    }

    void prefetchPolicy_data()
    {
        QTest::addColumn<int>("taken");       // good messages taken before
        QTest::addColumn<qint64>("largest");  // largest message arrived (0: none)
        QTest::addColumn<qint64>("held");     // bytes held when asking
        QTest::addColumn<QList<int>>("pending");
        QTest::addColumn<QList<int>>("excluded");
        QTest::addColumn<QList<int>>("batch");  // after message 1 of 200
        // Both ends are included, so range(2, 9) is eight messages.
        auto range = [](int a, int b) {
            QList<int> r;
            for (int i = a; i <= b; ++i)
                r << i;
            return r;
        };
        QTest::newRow("start window of 8") << 0 << qint64(0) << qint64(0) << QList<int>{}
                                           << QList<int>{} << range(2, 9);
        // Ten good messages widen the window from 8 to 18: messages 2 to 19.
        QTest::newRow("grows by one per message") << 10 << qint64(100) << qint64(0)
                                                  << QList<int>{} << QList<int>{} << range(2, 19);
        QTest::newRow("never beyond 64") << 500 << qint64(100) << qint64(0) << QList<int>{}
                                         << QList<int>{} << range(2, 65);
        // The window would be 64, but 21 messages of 3 MB already make 63 MB, and a 22nd would
        // bring it to 66 MB, over the budget.
        QTest::newRow("held to the flight budget") << 500 << qint64(3 << 20) << qint64(0)
                                                   << QList<int>{} << QList<int>{} << range(2, 22);
        // Eight messages of 40 MB are far more than the budget of the row above allows; the
        // minimum of 8 wins over it.
        QTest::newRow("flight budget never below 8") << 500 << qint64(40 << 20) << qint64(0)
                                                     << QList<int>{} << QList<int>{} << range(2, 9);
        QTest::newRow("nothing while 16 MB held")
            << 0 << qint64(1 << 20) << qint64((16 << 20) + 1) << QList<int>{} << QList<int>{}
            << QList<int>{};
        // Four of eight places are still pending, and that gives no new batch. With three pending,
        // as in the next row, the other five are filled. Asking in batches avoids a single request
        // after every message.
        QTest::newRow("batch only when half the window is used")
            << 0 << qint64(0) << qint64(0) << range(2, 5) << QList<int>{} << QList<int>{};
        QTest::newRow("batch fills up the window")
            << 0 << qint64(0) << qint64(0) << range(2, 4) << QList<int>{} << range(5, 9);
        // Excluded messages use up their place: the window still covers 2 to 9 and leaves six,
        // without adding 10 and 11 instead.
        QTest::newRow("messages over the limit never asked for")
            << 0 << qint64(0) << qint64(0) << QList<int>{} << QList<int>{2, 5} << QList<int>{3, 4, 6, 7, 8, 9};
    }

    void prefetchPolicy()
    {
        QFETCH(int, taken);
        QFETCH(qint64, largest);
        QFETCH(qint64, held);
        QFETCH(QList<int>, pending);
        QFETCH(QList<int>, excluded);
        Pop3PrefetchPolicy policy;
        for (int i = 0; i < taken; ++i)
            policy.taken(true);
        policy.taken(false);  // a failed message does not widen it
        // Arriving and being released at once makes the policy remember the size as the largest
        // while the bytes held go back to zero. Without the release it would count towards the
        // held bytes of the row.
        if (largest > 0) {
            policy.arrived(largest);
            policy.released(largest);
        }
        policy.arrived(held);
        const std::set<int> p(pending.begin(), pending.end());
        const std::set<int> x(excluded.begin(), excluded.end());
        // Message 1 is the current one of 200, so the batch can start at 2. The first function
        // tells which messages are already pending, the second which are excluded.
        const std::vector<int> batch = policy.nextBatch(
            1, 200, [&](int m) { return p.count(m) > 0; }, [&](int m) { return x.count(m) > 0; });
        QTEST(QList<int>(batch.begin(), batch.end()), "batch");
    }

    void watchdogRates_data()
    {
        QTest::addColumn<qint64>("rate");     // the deadline's bytes per second
        QTest::addColumn<qint64>("size");     // of each reply
        QTest::addColumn<bool>("listed");     // its size known beforehand (RETR after LIST)
        QTest::addColumn<qint64>("unit");     // bytes sent at a time
        QTest::addColumn<int>("everyS");      // seconds between them
        QTest::addColumn<int>("replies");     // one after another
        QTest::addColumn<Rule>("rule");       // None: every reply arrives
        QTest::addColumn<int>("endS");        // when the rule ends it
        const qint64 kb = 1024;
        const qint64 rate = 16 * kb;
        QTest::newRow("1,100 bytes every 55 s, size unknown")
            << rate << 60 * kb << false << qint64(1100) << 55 << 1 << Rule::Deadline << 61;
        QTest::newRow("1,100 bytes every 55 s, 60 KB listed")
            << rate << 60 * kb << true << qint64(1100) << 55 << 1 << Rule::Deadline << 64;
        // The same trickle with almost no deadline: the windows alone let it
        // go on for 51 minutes.
        QTest::newRow("1,100 bytes every 55 s, 1 byte a second allowed")
            << qint64(1) << 60 * kb << false << qint64(1100) << 55 << 1 << Rule::None << 0;
        QTest::newRow("1,000 bytes every 55 s fail the window")
            << rate << 60 * kb << false << qint64(1000) << 55 << 1 << Rule::Window << 60;
        QTest::newRow("half the rate, size unknown")
            << rate << 4096 * kb << false << 8 * kb << 1 << 1 << Rule::Deadline << 120;
        QTest::newRow("17 KB a second, size unknown")
            << rate << 4096 * kb << false << 17 * kb << 1 << 1 << Rule::None << 0;
        QTest::newRow("17 KB a second, 4 MB listed")
            << rate << 4096 * kb << true << 17 * kb << 1 << 1 << Rule::None << 0;
        // Requested together: each reply's time starts when the one before
        // it ended, not when all were sent. Each takes 50 s of its 97.5 s;
        // all eight together would be over their budget after 6 minutes.
        QTest::newRow("eight listed replies in a row at 12 KB a second")
            << rate << 600 * kb << true << 12 * kb << 1 << 8 << Rule::None << 0;
    }

    // The watchdog against a server that sends `unit` bytes every `everyS`
    // seconds, on the test's clock, judged every second as the timer does.
    void watchdogRates()
    {
        QFETCH(qint64, rate);
        QFETCH(qint64, size);
        QFETCH(bool, listed);
        QFETCH(qint64, unit);
        QFETCH(int, everyS);
        QFETCH(int, replies);
        QFETCH(Rule, rule);
        QFETCH(int, endS);
        qint64 now = 0;
        Pop3Watchdog watchdog;
        watchdog.setClock([&now] { return now; });
        watchdog.setTimeoutMs(60000);
        watchdog.setBytesPerSecond(rate);
        QSignalSpy timedOut(&watchdog, &Pop3Watchdog::timedOut);
        watchdog.setAwaiting(true);
        if (listed)
            watchdog.expectReply(size);
        int done = 0;
        qint64 got = 0;
        for (int second = 1; timedOut.isEmpty() && done < replies && second < 100000; ++second) {
            now = second * qint64(1000);
            if (second % everyS == 0) {
                const qint64 n = qMin(unit, size - got);
                watchdog.received(n);
                got += n;
                if (got == size) {
                    ++done;
                    got = 0;
                    watchdog.replyComplete();
                    if (listed)
                        watchdog.expectReply(size);
                }
            }
            watchdog.check();
        }
        if (rule == Rule::None) {
            QCOMPARE(timedOut.count(), 0);
            QCOMPARE(done, replies);
            return;
        }
        QCOMPARE(timedOut.count(), 1);
        QCOMPARE(watchdog.lastRule(), rule);
        QVERIFY2(qAbs(now - endS * qint64(1000)) <= 1000, qPrintable(QString::number(now)));
    }

    // Time in which the client could not read (its event loop held by the
    // caller) does not count against a reply: an honest reply of 1 MB at
    // 20 KB a second (a budget of 124 s) arrives whole although the caller
    // held the loop for five minutes in the middle of it.
    void watchdogHeldEventLoop()
    {
        const qint64 size = 1024 * 1024;
        qint64 now = 0;
        qint64 got = 0;
        Pop3Watchdog watchdog;
        watchdog.setClock([&now] { return now; });
        watchdog.setTimeoutMs(60000);
        QSignalSpy timedOut(&watchdog, &Pop3Watchdog::timedOut);
        int polls = 0;
        watchdog.setPoll([&] {
            ++polls;
            watchdog.received(4096);  // what waited in the system meanwhile
            got += 4096;
        });
        watchdog.setAwaiting(true);
        watchdog.expectReply(size);
        QCOMPARE(watchdog.replyBudgetMs(), 124000);
        auto second = [&] {
            now += 1000;
            const qint64 n = qMin<qint64>(20 * 1024, size - got);
            watchdog.received(n);
            got += n;
            watchdog.check();
        };
        for (int i = 0; i < 30; ++i)
            second();
        now += 300000;
        watchdog.check();  // the window ended long ago: judged by what is found
        QCOMPARE(polls, 1);
        QVERIFY2(watchdog.replyCountedMs() <= 32000,
                 qPrintable(QString::number(watchdog.replyCountedMs())));
        while (got < size && timedOut.isEmpty())
            second();
        QCOMPARE(timedOut.count(), 0);
        QCOMPARE(got, size);
        watchdog.replyComplete();
        QCOMPARE(watchdog.replyCountedMs(), 0);
    }

    void transportSession_data()
    {
        QTest::addColumn<qint64>("chunk");
        QTest::newRow("one byte at a time") << qint64(1);
        QTest::newRow("seven bytes at a time") << qint64(7);
        QTest::newRow("as it comes") << qint64(0);
    }

    // A whole session against a scripted transport, with replies split
    // anywhere: STLS before the login, the count, three messages (dot-stuffed,
    // bare LF, encoded words), the deletions and QUIT.
    void transportSession()
    {
        QFETCH(qint64, chunk);
        const QList<QByteArray> wire = {
            "From: =?utf-8?Q?J=C3=BCrgen?= <j@x.org>\r\nSubject: one\r\n\r\n..dot\r\nend\r\n",
            "Subject: two\n\nbare\nLF\n",
            "Subject: three\r\nDate: Mon, 7 Dec 2026 10:00:00 +0100\r\n\r\n.\r\n",
        };
        const QList<QByteArray> bodies = {".dot\r\nend\r\n", "bare\r\nLF\r\n", ".\r\n"};
        const QList<QByteArray> stuffed = {
            wire[0] + ".\r\n", wire[1] + ".\r\n",
            "Subject: three\r\nDate: Mon, 7 Dec 2026 10:00:00 +0100\r\n\r\n..\r\n.\r\n"};
        Pop3Client client;
        ClientRecord record(client);
        FakeTransport *transport = nullptr;  // valid until the session ends
        QList<QByteArray> commands;
        client.setTransportFactory([&] {
            transport = new FakeTransport;
            transport->chunk = chunk;
            transport->onCommand = [&](FakeTransport &t, const QByteArray &line) {
                commands << line;
                if (line == "CAPA")
                    t.reply(t.isEncrypted() ? "+OK\r\nPIPELINING\r\n.\r\n"
                                            : "+OK\r\nSTLS\r\nUSER\r\n.\r\n");
                else if (line == "STLS")
                    t.reply("+OK go ahead\r\n");
                else if (line == "STAT")
                    t.reply("+OK 3 300\r\n");
                else if (line == "LIST")
                    t.reply("+OK\r\n1 80\r\n2 40\r\n3 70\r\n.\r\n");
                else if (line.startsWith("RETR "))
                    t.reply("+OK\r\n" + stuffed.value(line.mid(5).toInt() - 1));
                else
                    t.reply("+OK\r\n");
            };
            return transport;
        });
        client.setHostName(QStringLiteral("mail.invalid"));
        client.setPort(110);
        client.setLoginName(QStringLiteral("user"));
        client.setPassword(QStringLiteral("secret"));
        QVERIFY(Sync::connectToServer(client) > 0);
        QVERIFY(client.isEncrypted());
        QCOMPARE(commands, (QList<QByteArray>{"CAPA", "STLS"}));
        QCOMPARE(transport->tlsStartedAt, 2);
        loginAndCount(client, record);
        QCOMPARE(record.statReceived, 1);
        QCOMPARE(client.messageCount(), 3);
        for (int i = 1; i <= 3; ++i) {
            client.setCurrentMessage(i);
            QVERIFY2(Sync::retrieve(client), qPrintable(client.lastFailureText()));
            QCOMPARE(client.bodyText(), QString::fromLatin1(bodies[i - 1]));
        }
        QCOMPARE(client.dateText(), QStringLiteral("Mon, 7 Dec 2026 10:00:00 +0100"));
        QVERIFY(Sync::deleteMessages(client, 1, 3));
        QVERIFY(Sync::quit(client));
        QCOMPARE(client.lastFailure(), Pop3Client::Failure::None);
        // After STLS: a fresh CAPA, the login, and each message asked for once.
        const QList<QByteArray> after = commands.mid(2);
        QCOMPARE(after.mid(0, 3), (QList<QByteArray>{"USER user", "PASS secret", "CAPA"}));
        QCOMPARE(after.count("RETR 1"), 1);
        QCOMPARE(after.count("RETR 3"), 1);
        QCOMPARE(after.last(), QByteArray("QUIT"));
        QVERIFY(record.errors.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestPop3Parts)
#include "tst_pop3_parts.moc"
