// The mail file readers and writers: mbox (both quoting directions, message
// boundaries, broken files), single message files, Maildir, and the option
// values of the export.
#include "transfer/Export.h"
#include "transfer/MailFiles.h"
#include "transfer/MailText.h"
#include "transfer/Mbox.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <limits>

#include <sys/resource.h>
#include <unistd.h>

namespace {

// One expected outcome of the reader: "M:" + message bytes, "R:" + a word
// of the refusal, "F:" + a word of the failure.
QStringList readAll(const QByteArray &file, qint64 max)
{
    // QBuffer ignores setData while it is open, so the bytes go in first and the open follows. The
    // limit max is handed to the reader unchanged, so a row can place it right at the size of its
    // message.
    QBuffer buf;
    buf.setData(file);
    buf.open(QIODevice::ReadOnly);
    MboxReader reader(buf, max);
    QStringList out;
    // At most 100 items are asked for. A reader that never gives End or Failed then yields a list
    // ending in "reader did not end", which matches no expected list, and the test fails instead
    // of hanging.
    for (int guard = 0; guard < 100; ++guard) {
        MboxReader::Item item = reader.next();
        switch (item.status) {
        case MboxReader::Status::End:
            return out;
        case MboxReader::Status::Message:
            // Latin-1 maps each byte to one character, so comparing these strings compares the
            // message bytes one for one, the CR LF ends included.
            out << QStringLiteral("M:") + QString::fromLatin1(item.bytes);
            break;
        case MboxReader::Status::Refused:
            out << QStringLiteral("R:") + item.reason;
            break;
        case MboxReader::Status::Failed:
            // A failure concerns the file and not one message, so reading stops here without
            // another call of next(). An "F:" entry can therefore only be the last one of a list.
            out << QStringLiteral("F:") + item.reason;
            return out;
        }
    }
    return out << QStringLiteral("reader did not end");
}

bool matches(const QStringList &got, const QStringList &expected)
{
    // The counts are compared first because the loop indexes both lists with one index, and
    // because a message too many or too few is a mismatch by itself.
    if (got.size() != expected.size())
        return false;
    for (qsizetype i = 0; i < got.size(); ++i) {
        const QString &e = expected[i];
        // A message must be equal in full, while a refusal or failure needs only its kind and a
        // word of its reason. For "R:truncated", left(2) is "R:", which the result must start
        // with, and mid(2) is "truncated", which it must hold somewhere.
        if (e.startsWith(QLatin1String("M:")) ? got[i] != e : !(got[i].startsWith(e.left(2)) && got[i].contains(e.mid(2))))
            return false;
    }
    return true;
}

} // namespace

// Qt Test runs a slot that has a partner ending in _data once for each row of that partner, and
// QFETCH picks the columns by name and exact type. The class has no members, so nothing carries
// over from one row to the next.
class TestMailFormats : public QObject
{
    Q_OBJECT

private slots:
    void mboxRead_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<qint64>("max");
        QTest::addColumn<QStringList>("expected");
        // This is 1048576 bytes, far above the message sizes in the rows that use it, so the limit
        // plays no part there. The rows about size give their own limit.
        const qint64 big = 1 << 20;
        const QByteArray from = "From someone@example.org Mon Jan  1 00:00:00 2024\n";

        // Exactly one '>' goes from a line of '>' signs followed directly by "From ": ">>From
        // there" becomes ">From there". "> From stays" has a space after the sign, so it is no
        // quoted line and stays whole.
        QTest::newRow("two messages, quoted From lines lose one '>'")
            << from + "A: 1\n\nbody\n>From here\n>>From there\n> From stays\n\n" + from + "B: 2\n\nx\n"
            << big
            << QStringList{"M:A: 1\r\n\r\nbody\r\nFrom here\r\n>From there\r\n> From stays\r\n", "M:B: 2\r\n\r\nx\r\n"};
        QTest::newRow("From line without an empty line before it is body")
            << from + "A: 1\n\nline\nFrom me to you\n" << big
            << QStringList{"M:A: 1\r\n\r\nline\r\nFrom me to you\r\n"};
        QTest::newRow("message without a final newline")
            << from + "A: 1\n\nlast" << big << QStringList{"M:A: 1\r\n\r\nlast\r\n"};
        // QByteArray::replace changes the array it is called on and from is const, so each use
        // converts a copy of its own.
        QTest::newRow("CRLF file reads as the LF one")
            << QByteArray(from).replace("\n", "\r\n") + "A: 1\r\n\r\nbody\r\n\r\n" + QByteArray(from).replace("\n", "\r\n") + "B: 2\r\n\r\ny\r\n"
            << big << QStringList{"M:A: 1\r\n\r\nbody\r\n", "M:B: 2\r\n\r\ny\r\n"};
        // After "b" and its line end come two empty lines. The last one separates messages and is
        // dropped, the other belongs to the body, which leaves "b", CR LF, CR LF.
        QTest::newRow("empty lines at the end: only the separator's goes")
            << from + "A: 1\n\nb\n\n\n" << big << QStringList{"M:A: 1\r\n\r\nb\r\n\r\n"};
        // The single empty line could end the header or separate messages. It counts as the
        // separator, so the message comes out as its header line alone.
        QTest::newRow("header-only message") << from + "A: 1\n\n" << big << QStringList{"M:A: 1\r\n"};
        QTest::newRow("empty file") << QByteArray() << big << QStringList{"F:empty"};
        // The literal is split after \x7f because the E that follows would be read as another hex
        // digit. The length of 16 is given since the array would otherwise end at the first NUL.
        // The "From " inside does not make the file an mbox.
        QTest::newRow("binary file") << QByteArray("\x7f" "ELF\x02\x01\x01\0\0\0\0From ", 16) << big
                                     << QStringList{"F:binary"};
        QTest::newRow("text that is not mail") << QByteArray("Dear diary,\ntoday nothing.\n") << big
                                               << QStringList{"F:not an mbox"};
        // The file stops in the middle of a header line, before an empty line has ended the
        // header, so the last message is refused. A cut in the body cannot be told from a missing
        // line end, and the row "message without a final newline" is accepted.
        QTest::newRow("truncated inside the last header")
            << from + "A: 1\n\nbody\n\n" + from + "B: 2\nC: cut of" << big
            << QStringList{"M:A: 1\r\n\r\nbody\r\n", "R:truncated"};
        QTest::newRow("a message that is not mail, the next one taken")
            << from + "just words\n\n" + from + "B: 2\n\nok\n" << big
            << QStringList{"R:not a mail message", "M:B: 2\r\n\r\nok\r\n"};
        // The length 16 counts the NUL: 6 bytes of header and empty line, "bad", the NUL, "byte"
        // and two line ends. Unlike the binary file above, one such message is refused alone and
        // reading goes on.
        QTest::newRow("NUL byte in one message")
            << from + QByteArray("A: 1\n\nbad\0byte\n\n", 16) + from + "B: 2\n\nok\n" << big
            << QStringList{"R:binary", "M:B: 2\r\n\r\nok\r\n"};
        QTest::newRow("over the size limit, skipped, the next taken")
            << from + "A: 1\n\n" + QByteArray(200, 'x') + "\n\n" + from + "B: 2\n\nok\n" << qint64(100)
            << QStringList{"R:larger than the limit", "M:B: 2\r\n\r\nok\r\n"};
        QTest::newRow("exactly at the size limit")
            << from + "A: 1\n\nok\n" << qint64(12) << QStringList{"M:A: 1\r\n\r\nok\r\n"};
        QTest::newRow("empty message between two")
            << from + "A: 1\n\na\n\n" + from + "\n" + from + "B: 2\n\nb\n" << big
            << QStringList{"M:A: 1\r\n\r\na\r\n", "R:empty", "M:B: 2\r\n\r\nb\r\n"};
        // Lines longer than the reader's read-ahead (1 MB) and the limit.
        const QByteArray longLine(2 << 20, 'x');
        // The line "more" after the long one belongs to the refused message and must be skipped
        // with it. The reason numbers messages from 1.
        QTest::newRow("a line longer than the limit, the next message taken")
            << from + "A: 1\n\n" + longLine + "\nmore\n\n" + from + "B: 2\n\nok\n" << qint64(1000)
            << QStringList{"R:message 1 is larger than the limit", "M:B: 2\r\n\r\nok\r\n"};
        QTest::newRow("a long line in the header, CRLF")
            << from + "A: " + longLine + "\r\nB: 1\r\n\r\nx\r\n\r\n" + from + "C: 2\n\nok\n" << qint64(1000)
            << QStringList{"R:larger than the limit", "M:C: 2\r\n\r\nok\r\n"};
        // Here the end of the file, not a line end, closes the long line. The refusal must still
        // come out, with number 2, since the message before it was taken.
        QTest::newRow("a long last line without a line end")
            << from + "A: 1\n\nok\n\n" + from + "B: 2\n\n" + longLine << qint64(1000)
            << QStringList{"M:A: 1\r\n\r\nok\r\n", "R:message 2 is larger than the limit"};
        // A separator is not part of a message, so its 2 MB do not count against the limit of
        // 1000. Both short messages are taken.
        QTest::newRow("long separator lines begin messages")
            << "From " + longLine + "\nA: 1\n\nok\n\nFrom " + longLine + "\nB: 2\n\nb\n" << qint64(1000)
            << QStringList{"M:A: 1\r\n\r\nok\r\n", "M:B: 2\r\n\r\nb\r\n"};
        QTest::newRow("a long line that is not a separator at the start")
            << "x" + longLine + "\n" << qint64(1000) << QStringList{"F:not an mbox"};
    }
    void mboxRead()
    {
        QFETCH(QByteArray, file);
        QFETCH(qint64, max);
        QFETCH(QStringList, expected);
        const QStringList got = readAll(file, max);
        if (!matches(got, expected))
            QFAIL(qPrintable(QStringLiteral("got:\n  %1\nexpected:\n  %2").arg(got.join(QStringLiteral("\n  ")), expected.join(QStringLiteral("\n  ")))));
    }

    // A line of 256 MB (read from a device that makes it up as it goes) is
    // not held whole: the reader keeps about the limit of it, refuses its
    // message and takes the next one.
    void mboxLongLineNotHeld()
    {
        // A device that supplies head, then length times 'x', then tail, and keeps only the two
        // short ends in memory. The memory measured below is thus the reader's use and not that of
        // the test input.
        class LongLine : public QIODevice
        {
        public:
            LongLine(QByteArray head, qint64 length, QByteArray tail)
                : m_head(std::move(head)), m_length(length), m_tail(std::move(tail))
            {
            }
            // A sequential device has no position to seek to and no size to ask for, so the reader
            // has to get through the line by reading it.
            bool isSequential() const override { return true; }

        protected:
            qint64 readData(char *data, qint64 max) override
            {
                const qint64 total = m_head.size() + m_length + m_tail.size();
                qint64 n = 0;
                // Copies head or tail byte by byte and stops where the run of 'x' begins. The head
                // here has 13 bytes, so a first request for more than that returns 13 and the run
                // starts with the next call. Short reads are allowed for a QIODevice.
                for (; n < max && m_at < total; ++n, ++m_at) {
                    if (m_at < m_head.size())
                        data[n] = m_head[m_at];
                    else if (m_at < m_head.size() + m_length)
                        break;
                    else
                        data[n] = m_tail[m_at - m_head.size() - m_length];
                }
                // Entered only when the call starts inside the run. It fills as much as was asked
                // for, but not past the end of the run, so the tail always begins a call of its
                // own.
                if (n == 0 && m_at < m_head.size() + m_length) {
                    n = std::min(max, m_head.size() + m_length - m_at);
                    std::memset(data, 'x', size_t(n));
                    m_at += n;
                }
                // For a sequential device 0 means that nothing is there at the moment, and -1 that
                // nothing will ever come. Without the -1 a reader could go on waiting for more
                // after the tail.
                return n == 0 && m_at >= total ? -1 : n;
            }
            qint64 writeData(const char *, qint64) override { return -1; }

        private:
            QByteArray m_head;
            qint64 m_length;
            QByteArray m_tail;
            qint64 m_at = 0;
        };
        const qint64 length = qint64(256) << 20;
        // The first line end of the tail closes the long line, the second makes the empty line
        // without which "From b" would count as body.
        LongLine in("From a\nA: 1\n\n", length, "\n\nFrom b\nB: 2\n\nok\n");
        QVERIFY(in.open(QIODevice::ReadOnly));
        MboxReader reader(in, 4096);
        // The two readings enclose only the first next(), the call that has to get past the long
        // line. The limit of 4096 is 65536 times smaller than that line, and the growth allowed
        // below is 32 MB, an eighth of it.
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        const MboxReader::Item first = reader.next();
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        QCOMPARE(first.status, MboxReader::Status::Refused);
        QVERIFY2(first.reason.contains(QLatin1String("message 1 is larger than the limit")), qPrintable(first.reason));
        const MboxReader::Item second = reader.next();
        QCOMPARE(second.status, MboxReader::Status::Message);
        QCOMPARE(second.bytes, QByteArray("B: 2\r\n\r\nok\r\n"));
        QCOMPARE(reader.next().status, MboxReader::Status::End);
        // Shows that the reader went through the whole line to reach the second message, so the
        // small memory growth does not come from stopping early.
        QVERIFY(reader.bytesRead() > length);
        // ru_maxrss is in KB: the peak grew by far less than the line.
        QVERIFY2(after.ru_maxrss - before.ru_maxrss < 32 * 1024,
                 qPrintable(QStringLiteral("peak grew by %1 KB").arg(after.ru_maxrss - before.ru_maxrss)));
    }

    void mboxWrite_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QByteArray>("written");   // after the From line
        QTest::newRow("CRLF to LF, an empty line after")
            << QByteArray("A: 1\r\n\r\nbody\r\n") << QByteArray("A: 1\n\nbody\n\n");
        // The writer adds one '>' to lines that already have some as well. Otherwise ">From y" and
        // a quoted "From y" would look the same in the file, and the reader could not give both
        // back.
        QTest::newRow("From lines quoted once more")
            << QByteArray("A: 1\r\n\r\nFrom x\r\n>From y\r\n>>From z\r\n")
            << QByteArray("A: 1\n\n>From x\n>>From y\n>>>From z\n\n");
        // Quoting needs "From " with its space, at the line start or straight after '>' signs.
        // "From" alone, "Fromage", "> From x" and the indented lower-case line all miss that, and
        // an added sign would stay when read back.
        QTest::newRow("look-alikes not quoted")
            << QByteArray("A: 1\r\n\r\nFrom\r\nFromage\r\n> From x\r\n from y\r\n")
            << QByteArray("A: 1\n\nFrom\nFromage\n> From x\n from y\n\n");
        QTest::newRow("no final line end: one added")
            << QByteArray("A: 1\r\n\r\nlast") << QByteArray("A: 1\n\nlast\n\n");
        // Only the pair CR LF becomes LF. A CR by itself is content and stays where it is.
        QTest::newRow("lone CR kept") << QByteArray("A: 1\r\n\r\na\rb\r\n") << QByteArray("A: 1\n\na\rb\n\n");
    }
    void mboxWrite()
    {
        QFETCH(QByteArray, message);
        QFETCH(QByteArray, written);
        QBuffer buf;
        buf.open(QIODevice::WriteOnly);
        MboxWriter w(buf);
        const QDateTime when(QDate(2024, 3, 5), QTime(7, 8, 9));
        QVERIFY(w.write(message, when));
        // The day is padded with a space to two places and the time with zeros, so 5 March,
        // 7:08:09, gives "Mar  5 07:08:09".
        QCOMPARE(buf.data(), QByteArray("From MAILER-DAEMON Tue Mar  5 07:08:09 2024\n") + written);
    }

    // Whatever the writer writes, the reader gives back (as CR LF).
    void mboxRoundTrip()
    {
        // The second message has an empty line before "From ", which would begin a new message if
        // written unquoted. In the last one "From" lacks the space, so it needs no quoting even
        // after an empty line. The fourth checks that just one empty line is added and taken away
        // again.
        const QList<QByteArray> messages = {
            "A: 1\r\n\r\nFrom the start\r\n",
            "A: 2\r\n\r\n>From quoted\r\n>>>From deep\r\n\r\nFrom \r\n",
            "A: 3\r\n\r\nends without newline",
            "A: 4\r\n\r\ntrailing empty lines\r\n\r\n\r\n",
            "A: 5\r\n",
            "A: 6\r\n\r\nFrom\r\n",
        };
        QBuffer buf;
        buf.open(QIODevice::WriteOnly);
        MboxWriter w(buf);
        for (const QByteArray &m : messages)
            QVERIFY(w.write(m, QDateTime()));
        const QStringList got = readAll(buf.data(), 1 << 20);
        // A body line taken for a separator would split a message and raise this count. The check
        // also keeps the index below within the list.
        QCOMPARE(got.size(), messages.size());
        for (qsizetype i = 0; i < messages.size(); ++i)
            QCOMPARE(got[i], QStringLiteral("M:") + QString::fromLatin1(MailText::toCrlf(messages[i])));
    }

    void messageFile_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<qint64>("max");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("reason");
        QTest::newRow("LF made CRLF") << QByteArray("A: 1\n\nbody\n") << qint64(1000)
                                      << QByteArray("A: 1\r\n\r\nbody\r\n") << QString();
        QTest::newRow("mixed line ends") << QByteArray("A: 1\r\n\nbody") << qint64(1000)
                                         << QByteArray("A: 1\r\n\r\nbody\r\n") << QString();
        QTest::newRow("empty") << QByteArray() << qint64(1000) << QByteArray() << QStringLiteral("empty");
        QTest::newRow("binary") << QByteArray("A: 1\n\n\0\0\0", 9) << qint64(1000) << QByteArray()
                                << QStringLiteral("binary");
        QTest::newRow("not mail") << QByteArray("<html><body>hi</body></html>\n") << qint64(1000)
                                  << QByteArray() << QStringLiteral("not a mail message");
        QTest::newRow("over the limit") << QByteArray("A: 1\n\n") + QByteArray(100, 'x') << qint64(50)
                                        << QByteArray() << QStringLiteral("larger than the limit");
        // The file holds 46 bytes, under the limit of 48. Two line ends made CR LF bring it to 48
        // and the added final one to 50, so the size has to be judged after the conversion.
        QTest::newRow("over the limit only once made CRLF")
            << QByteArray("A: 1\n\n") + QByteArray(40, 'x') << qint64(48) << QByteArray()
            << QStringLiteral("larger than the limit");
    }
    void messageFile()
    {
        QFETCH(QByteArray, content);
        QFETCH(qint64, max);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("m.eml"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
        f.close();
        const MailFiles::FileMessage m = MailFiles::readMessageFile(path, max);
        // Compared for refusals too: a refused file must come back with no bytes, not with the
        // part read so far.
        QCOMPARE(m.bytes, bytes);
        if (reason.isEmpty())
            QCOMPARE(m.reason, QString());
        else
            QVERIFY2(m.reason.contains(reason), qPrintable(m.reason));
    }

    void unreadableFile()
    {
        // Root may read a file whatever its mode, so taking the permissions away would have no
        // effect and the reason expected below would not appear.
        if (::geteuid() == 0)
            QSKIP("root reads every file");
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("locked.eml"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("A: 1\n\nx\n");
        f.close();
        QVERIFY(QFile::setPermissions(path, QFileDevice::Permissions()));
        const MailFiles::FileMessage m = MailFiles::readMessageFile(path, 1000);
        QVERIFY(m.bytes.isEmpty());
        QVERIFY2(m.reason.contains(QLatin1String("cannot be read")), qPrintable(m.reason));
    }

    void maildirListing()
    {
        QTemporaryDir dir;
        QDir d(dir.path());
        for (const char *sub : {"tmp", "new", "cur"})
            QVERIFY(d.mkpath(QLatin1String(sub)));
        auto put = [&](const QString &rel) {
            QFile f(d.filePath(rel));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("A: 1\n\nx\n");
        };
        put(QStringLiteral("cur/1700000002.M1P1.host:2,S"));
        put(QStringLiteral("new/1700000001.M1P1.host"));
        put(QStringLiteral("cur/1700000003.M1P1.host:2,RS"));
        put(QStringLiteral("tmp/1700000000.half"));
        put(QStringLiteral("cur/.hidden"));
        QVERIFY(MailFiles::isMaildir(dir.path()));
        QStringList names;
        for (const QString &p : MailFiles::maildirFiles(dir.path()))
            names << d.relativeFilePath(p);
        // The files were made out of order, yet the list comes in order of their leading numbers.
        // What lies in tmp is a delivery not finished yet, and the dot file is no message, so both
        // are left out.
        QCOMPARE(names, (QStringList{"new/1700000001.M1P1.host", "cur/1700000002.M1P1.host:2,S",
                                     "cur/1700000003.M1P1.host:2,RS"}));
        // The folder cur holds messages but has no tmp, new and cur of its own, which is what
        // makes a Maildir.
        QVERIFY(!MailFiles::isMaildir(d.filePath(QStringLiteral("cur"))));
    }

    void maildirUniqueName_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("unique");
        QTest::newRow("flags") << "1700.M1P2.host:2,S" << "1700.M1P2.host";
        QTest::newRow("no flags") << "1700.M1P2.host" << "1700.M1P2.host";
        QTest::newRow("'!' separator") << "1700.M1P2.host!2,FS" << "1700.M1P2.host";
        QTest::newRow("empty flags") << "1700.host:2," << "1700.host";
    }
    void maildirUniqueName()
    {
        QFETCH(QString, file);
        QFETCH(QString, unique);
        QCOMPARE(MailFiles::maildirUniqueName(file), unique);
    }

    void maildirWriter()
    {
        QTemporaryDir dir;
        const QString md = dir.filePath(QStringLiteral("out"));
        MailFiles::MaildirWriter w;
        QString error;
        QVERIFY(w.open(md, &error));
        QVERIFY2(w.write("A: 1\r\n\r\none\r\n", &error), qPrintable(error));
        QVERIFY2(w.write("A: 2\r\n\r\ntwo\r\n", &error), qPrintable(error));
        // A Maildir message is written in tmp and then moved, so that other programs never see
        // half of one. Nothing may be left behind in tmp.
        QCOMPARE(QDir(md + QStringLiteral("/tmp")).entryList(QDir::Files).size(), 0);
        const QStringList cur = QDir(md + QStringLiteral("/cur")).entryList(QDir::Files, QDir::Name);
        QCOMPARE(cur.size(), 2);
        QCOMPARE(MailFiles::MaildirWriter::messageCount(md), 2);
        QByteArrayList contents;
        for (const QString &n : cur) {
            QVERIFY2(n.endsWith(QLatin1String(":2,S")), qPrintable(n));
            QFile f(md + QStringLiteral("/cur/") + n);
            QVERIFY(f.open(QIODevice::ReadOnly));
            contents << f.readAll();
        }
        // The file names are not promised to sort in writing order, so the contents are sorted
        // before the comparison. They have LF line ends although CR LF was handed in.
        std::sort(contents.begin(), contents.end());
        QCOMPARE(contents, (QByteArrayList{"A: 1\n\none\n", "A: 2\n\ntwo\n"}));
        QVERIFY(MailFiles::maildirUniqueName(cur[0]) != MailFiles::maildirUniqueName(cur[1]));
    }

    void emlOrder()
    {
        QTemporaryDir dir;
        for (const char *n : {"10.eml", "9.eml", "b.eml", "a.EML", "100.eml", "notes.txt"}) {
            QFile f(dir.filePath(QLatin1String(n)));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("sub.eml")));
        QStringList names;
        for (const QString &p : MailFiles::emlFiles(dir.path()))
            names << QFileInfo(p).fileName();
        // Names made of a number are ordered by its value, so 9 comes before 10, where plain text
        // order would put 10 and 100 first. The ending counts in either case, and the folder
        // "sub.eml" is left out despite its name.
        QCOMPARE(names, (QStringList{"9.eml", "10.eml", "100.eml", "a.EML", "b.eml"}));
    }

    void idList_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("ranges");   // "a-b a-b", or "error"
        const QString open = QString::number(std::numeric_limits<qint64>::max());
        QTest::newRow("one") << "5" << "5-5";
        QTest::newRow("list, unsorted") << "7,1,3" << "1-1 3-3 7-7";
        // Ranges join when they overlap and also when they only touch: 10-20 and 15-30 give 10-30,
        // and 31 follows directly, which gives 10-31. The result is in rising order whatever the
        // order of the text.
        QTest::newRow("ranges merged") << "10-20,15-30,31,1-2" << "1-2 10-31";
        QTest::newRow("open end swallows the rest") << "100-,5,200-300" << QStringLiteral("5-5 100-") + open;
        QTest::newRow("blanks") << " 1 , 2-3 " << "1-3";
        QTest::newRow("empty") << "" << "error";
        QTest::newRow("zero") << "0" << "error";
        QTest::newRow("backwards") << "9-3" << "error";
        QTest::newRow("word") << "1,two" << "error";
        QTest::newRow("negative") << "-5" << "error";
        QTest::newRow("empty item") << "1,,2" << "error";
    }
    void idList()
    {
        QFETCH(QString, text);
        QFETCH(QString, ranges);
        QList<std::pair<qint64, qint64>> got;
        QString error;
        const bool ok = parseIdList(text, &got, &error);
        if (ranges == QLatin1String("error")) {
            QVERIFY(!ok);
            QVERIFY(error.contains(QLatin1String("message IDs")));
            return;
        }
        QVERIFY2(ok, qPrintable(error));
        QStringList parts;
        // An open end is stored as the largest qint64 and printed here as that number, which is
        // why the expected text of that row is built from it.
        for (const auto &[a, b] : got)
            parts << QStringLiteral("%1-%2").arg(a).arg(b);
        QCOMPARE(parts.join(QLatin1Char(' ')), ranges);
    }

    void dateBound_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("endOfDay");
        QTest::addColumn<QString>("bound");   // empty: refused
        QTest::newRow("date from") << "2024-02-29" << false << "2024-02-29 00:00:00";
        QTest::newRow("date until: the whole day") << "2024-02-29" << true << "2024-02-29 23:59:59";
        // Until means up to the end of the unit given, so a time without seconds gets 59 and a
        // bare date gets 23:59:59. Seconds that are given stay as they are.
        QTest::newRow("minutes until") << "2024-01-02 10:30" << true << "2024-01-02 10:30:59";
        QTest::newRow("T and seconds") << "2024-01-02T10:30:15" << false << "2024-01-02 10:30:15";
        QTest::newRow("no such day") << "2023-02-29" << false << "";
        QTest::newRow("no such hour") << "2024-01-02 25:00" << false << "";
        QTest::newRow("other form") << "02/01/2024" << false << "";
        QTest::newRow("trailing words") << "2024-01-02 noon" << false << "";
    }
    void dateBound()
    {
        QFETCH(QString, text);
        QFETCH(bool, endOfDay);
        QFETCH(QString, bound);
        QString got, error;
        const bool ok = parseDateBound(text, endOfDay, &got, &error);
        QCOMPARE(ok, !bound.isEmpty());
        if (ok)
            QCOMPARE(got, bound);
        else
            QVERIFY(error.contains(QLatin1String("YYYY-MM-DD")));
    }

    void reconstructed()
    {
        // The marker line comes first, then the header in UTF-8, the empty line and the body with
        // CR LF ends, a missing last one added. The literal is split before "e" because \x9f would
        // otherwise take it as a hex digit.
        QCOMPARE(reconstructedMessage(QStringLiteral("Subject: Grüße\r\nFrom: a@b\r\n"), QStringLiteral("line\nnext")),
                 QByteArray("X-Ordenix-Reconstructed: yes\r\nSubject: Gr\xc3\xbc\xc3\x9f" "e\r\nFrom: a@b\r\n\r\nline\r\nnext\r\n"));
    }
};

QTEST_GUILESS_MAIN(TestMailFormats)
#include "tst_mailformats.moc"
