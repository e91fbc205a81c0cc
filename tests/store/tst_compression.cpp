// The helpers the store and the command line share (src/common): zstd frames
// for originals, bounded when read back, SHA-256, large texts made UTF-8 and
// the terminal progress bar.
#include "common/Compression.h"
#include "common/Sha256.h"
#include "common/TerminalProgress.h"
#include "common/Utf8.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QtTest>

#include <cstdio>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Writes a zstd frame header by hand, so a test can declare a size that its blocks don't produce.
// `size` is ignored when `withSize` is false. Either form leaves the checksum flag clear, so the
// last block ends the frame.
QByteArray frameHeader(bool withSize, quint32 size)
{
    QByteArray h("\x28\xb5\x2f\xfd", 4);   // magic number
    if (withSize) {
        // 0xa0 is binary 10100000: the top two bits choose the 4-byte size field, and the next one
        // drops the window byte, so the size follows at once.
        h += char(0xa0);   // single segment, 4-byte content size
        // Lowest byte first: 100000 (0x000186a0) is written as a0 86 01 00.
        for (int i = 0; i < 4; ++i)
            h += char((size >> (8 * i)) & 0xff);
    } else {
        h += char(0x00);   // no content size
        // A zstd block may not exceed the window, so blocks behind this header can hold at most
        // 1024 bytes.
        h += char(0x00);   // window of 1 KB
    }
    return h;
}

// A block that repeats one byte `count` times.
QByteArray rleBlock(quint32 count, bool last)
{
    // Bit 0 marks the last block, bits 1 and 2 hold the type (1 is a repeated byte), and the count
    // fills the rest. A last block of 100 gives 1 + 2 + 800 = 803, written as 23 03 00. The count
    // has to fit in 21 bits.
    const quint32 header = (last ? 1u : 0u) | (1u << 1) | (count << 3);
    QByteArray b;
    for (int i = 0; i < 3; ++i)
        b += char((header >> (8 * i)) & 0xff);
    b += 'x';
    return b;
}

QByteArray randomBytes(qsizetype n)
{
    QByteArray out(n, Qt::Uninitialized);
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    QRandomGenerator gen(42);
    for (qsizetype i = 0; i < n; ++i)
        out[i] = char(gen.bounded(256));
    return out;
}

} // namespace

// QtTest calls the private slots; a slot ending in `_data` fills the table for the slot it is
// named after, which then runs once per row.
class TestCompression : public QObject
{
    Q_OBJECT
private slots:
    void roundTrip_data();
    void roundTrip();
    void refusals_data();
    void refusals();
    void hostileSizeAllocatesNothingLarge();
    void sha256KnownVectors_data();
    void sha256KnownVectors();
    void sha256SameAsQt_data();
    void sha256SameAsQt();
    void utf8InSteps_data();
    void utf8InSteps();
    void progressSilentOffTerminal();
    void progressLineAndRedrawRate();
};

void TestCompression::roundTrip_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("one line") << QByteArray("Subject: hi\r\n\r\nbody\r\n");
    // Random bytes hardly compress, and 300000 of them need more than one zstd block, which holds
    // at most 128 KB.
    QTest::newRow("8-bit binary") << randomBytes(300000);
    QByteArray text;
    // `roundTrip` recognises this row by its size and its leading 'L' and checks the compression
    // ratio for it, so the text must keep both.
    for (int i = 0; text.size() < 12 * 1024 * 1024; ++i)
        text += "Line " + QByteArray::number(i) + " of a long message body, CRLF ended.\r\n";
    QTest::newRow("12 MB of text") << text;
}

void TestCompression::roundTrip()
{
    QFETCH(QByteArray, raw);
    const QByteArray frame = Compression::zstdCompress(raw);
    QString error;
    const std::optional<QByteArray> back = Compression::zstdDecompress(frame, &error);
    // Stops the test here on failure, before the empty optional would be dereferenced.
    QVERIFY2(back, qPrintable(error));
    QCOMPARE(*back, raw);
    if (raw.size() > 1000000 && raw.at(0) == 'L')
        QVERIFY2(frame.size() < raw.size() / 5, qPrintable(QString::number(frame.size())));

    // The same bytes in pieces.
    QByteArray pieces;
    const qint64 n = Compression::zstdDecompressTo(
        frame, [&](const char *d, qsizetype len) { pieces.append(d, len); }, &error);
    QCOMPARE(n, qint64(raw.size()));
    QCOMPARE(pieces, raw);

    // Exactly the size is allowed; one byte less is not.
    QVERIFY(Compression::zstdDecompress(frame, &error, raw.size()));
    // Empty input has no smaller size to try: the limit would become -1.
    if (!raw.isEmpty())
        QVERIFY(!Compression::zstdDecompress(frame, &error, raw.size() - 1));
}

// Each row pairs a blob and a limit with a fragment of the error text, so a blob refused for
// another reason fails the test too.
void TestCompression::refusals_data()
{
    QTest::addColumn<QByteArray>("blob");
    QTest::addColumn<qint64>("maxBytes");
    QTest::addColumn<QString>("why");

    const QByteArray good = Compression::zstdCompress(QByteArray(5000, 'a') + "end");
    QTest::newRow("empty blob") << QByteArray() << qint64(1 << 20) << "not one whole zstd frame";
    QTest::newRow("not zstd") << QByteArray("plain text, not a frame") << qint64(1 << 20)
                              << "not one whole zstd frame";
    // The cut takes three of the four checksum bytes at the end of the frame and leaves the blocks
    // whole.
    QTest::newRow("cut short") << good.left(good.size() - 3) << qint64(1 << 20) << "not one whole zstd frame";
    QTest::newRow("bytes after the frame") << good + "junk" << qint64(1 << 20) << "not one whole zstd frame";
    // zstd allows frames to be joined, but a blob here must be exactly one.
    QTest::newRow("two frames") << good + good << qint64(1 << 20) << "not one whole zstd frame";
    // The frame keeps its promise of 100000 bytes, so the limit, one byte lower, is the sole
    // ground for refusing it.
    QTest::newRow("declared size over the limit")
        << frameHeader(true, 100000) + rleBlock(100000, true) << qint64(99999) << "more than the limit";
    // The limit of 4 GB lies above the declared 3,000,000,000, so the size passes and the refusal
    // has to come from the block, which yields 100 bytes.
    QTest::newRow("declared size larger than the content")
        << frameHeader(true, 3000000000u) + rleBlock(100, true) << qint64(qint64(1) << 32) << "damaged";
    // Twenty blocks of 1024 make 20480 bytes with no size declared, so the 10240 limit can be
    // noticed only while the output grows.
    QByteArray unsized = frameHeader(false, 0);
    for (int i = 0; i < 20; ++i)
        unsized += rleBlock(1024, i == 19);
    QTest::newRow("undeclared size growing past the limit") << unsized << qint64(10 * 1024)
                                                            << "more than 10240 bytes";
    QByteArray flipped = Compression::zstdCompress(randomBytes(4000));
    flipped[flipped.size() - 2] = flipped[flipped.size() - 2] ^ 0x20;   // in the checksum
    QTest::newRow("checksum wrong") << flipped << qint64(1 << 20) << "damaged";
}

void TestCompression::refusals()
{
    QFETCH(QByteArray, blob);
    QFETCH(qint64, maxBytes);
    QFETCH(QString, why);
    QString error;
    QVERIFY(!Compression::zstdDecompress(blob, &error, maxBytes));
    QVERIFY2(error.contains(why), qPrintable(error));
    // Cleared so that the second check can't pass on the text left by the first call.
    error.clear();
    // Failure is -1 because 0 is the proper result for a frame of empty data.
    QCOMPARE(Compression::zstdDecompressTo(blob, [](const char *, qsizetype) {}, &error, maxBytes), qint64(-1));
    QVERIFY2(error.contains(why), qPrintable(error));
}

void TestCompression::hostileSizeAllocatesNothingLarge()
{
    // A 13-byte blob that claims 3 GB, read in a child whose address space
    // has room for 256 MB more than it uses: a decompressor that trusted the
    // claim would fail to allocate (and the child exit with 3).
    const QByteArray blob = frameHeader(true, 3000000000u) + rleBlock(100, true);
    const pid_t pid = ::fork();
    QVERIFY(pid >= 0);
    // The child leaves through `_exit`, so it neither returns into the test run nor flushes the
    // output buffers it copied from the parent. Its codes: 0 refused with a message, 1 accepted or
    // no message, 3 allocation failed, 4 memory use not read.
    if (pid == 0) {
        FILE *status = std::fopen("/proc/self/statm", "r");
        unsigned long pages = 0;
        if (!status || std::fscanf(status, "%lu", &pages) != 1)
            ::_exit(4);
        std::fclose(status);
        // The first number in statm is the whole address space in pages. With 50000 pages of 4096
        // bytes the limit is 204,800,000 + 268,435,456 = 473,235,456 bytes, far below the claimed
        // size.
        const rlim_t limit = rlim_t(pages) * ::sysconf(_SC_PAGESIZE) + (rlim_t(256) << 20);
        struct rlimit rl{limit, limit};
        ::setrlimit(RLIMIT_AS, &rl);
        try {
            QString error;
            const bool refused = !Compression::zstdDecompress(blob, &error);
            ::_exit(refused && !error.isEmpty() ? 0 : 1);
        } catch (const std::bad_alloc &) {
            ::_exit(3);
        }
    }
    int status = 0;
    QCOMPARE(::waitpid(pid, &status, 0), pid);
    // The exit code means something only after a normal exit; a child ended by a signal fails
    // here.
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
}

void TestCompression::sha256KnownVectors_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("hex");
    // FIPS 180-2 and NIST's example values.
    QTest::newRow("empty") << QByteArray()
                           << QByteArray("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    QTest::newRow("abc") << QByteArray("abc")
                         << QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    QTest::newRow("two blocks") << QByteArray("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")
                                << QByteArray("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    QTest::newRow("a million a") << QByteArray(1000000, 'a')
                                 << QByteArray("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

void TestCompression::sha256KnownVectors()
{
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, hex);
    QCOMPARE(Sha256::hash(data).toHex(), hex);

    // Added in uneven pieces (one byte, then pieces across the 64-byte
    // blocks), the result is the same; and the object starts again after it.
    Sha256 h;
    const qsizetype cuts[] = {1, 63, 64, 65, 1000};
    qsizetype pos = 0;
    for (int i = 0; pos < data.size(); i = (i + 1) % 5) {
        // The last piece is cut to what remains: "abc" goes in as 1 byte, then 2.
        const qsizetype n = qMin(cuts[i], data.size() - pos);
        h.addData(data.constData() + pos, n);
        pos += n;
    }
    QCOMPARE(h.result().toHex(), hex);
    h.addData(data);
    QCOMPARE(h.result().toHex(), hex);
    // Nothing was added since the last `result()`, so this must be the hash of empty data.
    QCOMPARE(h.result().toHex(), QByteArray("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));

    // Moved, it goes on with what was added before.
    Sha256 first;
    // For the million-byte row, half is 500000 bytes, or 7812 blocks and 32 bytes over, so the
    // move has to carry a partly filled block as well as the running state.
    first.addData(data.left(data.size() / 2));
    Sha256 moved(std::move(first));
    moved.addData(data.mid(data.size() / 2));
    QCOMPARE(moved.result().toHex(), hex);
}

void TestCompression::sha256SameAsQt_data()
{
    QTest::addColumn<qsizetype>("size");
    // SHA-256 padding needs 9 bytes: 55 + 9 just fills one 64-byte block, while 56 spills into a
    // second.
    for (qsizetype n : {qsizetype(1), qsizetype(55), qsizetype(56), qsizetype(64), qsizetype(4097),
                        qsizetype(3 * 1024 * 1024 + 7)})
        QTest::newRow(qPrintable(QString::number(n))) << n;
}

void TestCompression::sha256SameAsQt()
{
    QFETCH(qsizetype, size);
    const QByteArray data = randomBytes(size);
    const QByteArray qt = QCryptographicHash::hash(data, QCryptographicHash::Sha256);
    QCOMPARE(Sha256::hash(data), qt);
    Sha256 h;
    // For size 1 the first piece is empty, so this also adds nothing once.
    h.addData(data.left(size / 3));
    h.addData(data.mid(size / 3));
    QCOMPARE(h.result(), qt);
}

void TestCompression::utf8InSteps_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qsizetype>("step");
    const QString mixed = QString::fromUtf8("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z");   // 1, 2, 3, 4 bytes
    QTest::newRow("empty") << QString() << qsizetype(3);
    QTest::newRow("one step") << mixed << qsizetype(100);
    // Steps of 1 to 3 units cut everywhere, between the halves of the
    // surrogate pair too.
    for (qsizetype step : {1, 2, 3})
        QTest::newRow(qPrintable(QStringLiteral("mixed, steps of %1").arg(step))) << mixed.repeated(50) << step;
    // The high surrogate at the end is followed by 'x' in the next copy, so it stays alone. The
    // unit is 5 long and the step 2, so the cuts fall differently in neighbouring copies.
    QString lone = QStringLiteral("x");
    lone += QChar(0xd83d);   // a high surrogate alone
    lone += QStringLiteral("y");
    lone += QChar(0xde00);   // a low surrogate alone
    lone += QChar(0xd83d);   // and a high one at the end
    QTest::newRow("lone surrogates") << lone.repeated(20) << qsizetype(2);
    QString big;
    QRandomGenerator gen(3);
    // The range stops below the surrogates at 0xd800, so each unit is a whole character of 1 to 3
    // bytes.
    for (int i = 0; i < 300000; ++i)
        big += QChar(char16_t(gen.bounded(0x20, 0xd000)));
    QTest::newRow("300,000 characters in steps of 4,096") << big << qsizetype(4096);
}

void TestCompression::utf8InSteps()
{
    QFETCH(QString, text);
    QFETCH(qsizetype, step);
    // Qt's conversion in one go is the reference, including what it puts in place of lone
    // surrogates.
    const QByteArray expected = text.toUtf8();
    QString own(text.constData(), text.size());   // not shared: converted in steps
    QCOMPARE(Utf8::takeUtf8(std::move(own), step), expected);
    QVERIFY(own.isEmpty());
    // A text whose storage begins before it (a header taken off its front
    // in place, as a message's body is).
    QString body = QString(5000, u'h') + text;
    body.remove(0, 5000);
    QCOMPARE(Utf8::takeUtf8(std::move(body), step), expected);
    QString shared = text;   // shared with `text`: converted whole, `text` untouched
    QCOMPARE(Utf8::takeUtf8(std::move(shared), step), expected);
    QCOMPARE(text.toUtf8(), expected);
}

void TestCompression::progressSilentOffTerminal()
{
    FILE *file = std::tmpfile();
    QVERIFY(file);
    {
        TerminalProgress p(QStringLiteral("Exporting"), 3, file);
        QVERIFY(!p.active());
        for (int i = 0; i < 3; ++i)
            p.advance(1, 1000);
    }
    // Read after the inner scope ends, so anything written by the destructor would count too.
    QCOMPARE(std::ftell(file), 0L);
    std::fclose(file);
}

void TestCompression::progressLineAndRedrawRate()
{
    int master = -1, slave = -1;
    QVERIFY(::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0);
    FILE *tty = ::fdopen(slave, "w");
    QVERIFY(tty);
    {
        TerminalProgress p(QStringLiteral("Verifying"), 1000, tty);
        QVERIFY(p.active());
        // A thousand steps at once: drawn once at the start, not each time.
        for (int i = 0; i < 500; ++i)
            p.advance(1, 2000000);
        const QString line = p.line(80);
        QVERIFY2(line.startsWith("Verifying 500/1000 ("), qPrintable(line));
        QVERIFY2(line.contains(" msg/s, ") && line.contains(" MB/s)"), qPrintable(line));
        // One column less than the width asked for, so the line doesn't reach the terminal's last
        // column.
        QVERIFY2(line.size() <= 79, qPrintable(line));
        const qsizetype open = line.indexOf('['), close = line.indexOf(']');
        QVERIFY(open > 0 && close > open);
        const QString bar = line.mid(open + 1, close - open - 1);
        // Half of the total is done; a bar of odd width can't split evenly, hence the difference
        // of 1.
        QVERIFY(qAbs(bar.count('#') - bar.count('.')) <= 1);
        for (int i = 0; i < 500; ++i)
            p.advance();
        p.finish();
    }
    std::fflush(tty);
    QByteArray drawn;
    char buf[4096];
    // Stops at the newline because the slave side is still open, and another read would wait for
    // more output.
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) {
        drawn.append(buf, n);
        if (drawn.endsWith('\n'))
            break;
    }
    std::fclose(tty);
    ::close(master);
    // The terminal turns "\n" into "\r\n", so that return is subtracted; the others each begin a
    // drawn line.
    QCOMPARE(drawn.count('\r') - drawn.count("\r\n"), qsizetype(2));   // the first draw and the last
    QVERIFY2(drawn.contains("1000/1000"), drawn.constData());
    // Unknown total: a count, no bar.
    TerminalProgress unknown(QStringLiteral("Importing"), -1, nullptr);
    // `line()` is asked for its text directly, so no terminal is needed here.
    unknown.advance(7);
    QVERIFY(unknown.line(80).startsWith("Importing 7 ("));
    QVERIFY(!unknown.line(80).contains('['));
}

// Runs without a GUI application, so the tests need no display.
QTEST_GUILESS_MAIN(TestCompression)
#include "tst_compression.moc"
