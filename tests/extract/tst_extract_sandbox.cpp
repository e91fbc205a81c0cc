// The extraction in its child: the formats read there as in process, the
// hostile inputs and the limit each of them hits, what the sandbox refuses,
// and how the parent names each way a child can end.
#include "ExtractFixtures.h"
#include "ExtractTestKinds.h"

#include "extract/ExtractProtocol.h"
#include "extract/TextExtraction.h"

#include <QtTest>

#include <memory>

using Status = ExtractedText::Status;
// The data tables pass both types through QVariant, so addColumn and QFETCH need them registered
// as metatypes. The macro has to stand outside any namespace and before the first use in a table.
Q_DECLARE_METATYPE(ExtractedText::Status)
Q_DECLARE_METATYPE(ExtractLimits)

namespace {

// Both paths are compiled in by the build. kProgram is the extractor that is installed beside the
// tests; kTestProgram also answers the TestKind requests, which kProgram refuses.
const QString kProgram = QStringLiteral(ORDENIX_EXTRACT_PROGRAM);
const QString kTestProgram = QStringLiteral(ORDENIX_EXTRACT_TEST_PROGRAM);
// It serves both as the time a test waits and as the wall clock limit of rows in which some other
// limit is meant to strike first.
constexpr int kPatience = 120000; // ms for any one child, on a busy machine

// The calls are counted, not just flagged, so that a test can tell no answer from one answer and
// one from two.
struct Answer {
    int calls = 0;
    ExtractedText result;
};

// The callback holds its own reference to the answer, so a late call writes to live memory even
// when a failed check has already left the test. The extraction is only borrowed: the caller keeps
// it alive until the answer has come, since destroying it drops the answer.
std::shared_ptr<Answer> start(TextExtraction &extraction, const ExtractionRequest &request)
{
    auto answer = std::make_shared<Answer>();
    extraction.extract(request, [answer](const ExtractedText &text) {
        ++answer->calls;
        answer->result = text;
    });
    return answer;
}

// Kind 0 asks for an ordinary extraction. Fields not set here keep the defaults of
// ExtractionRequest.
ExtractionRequest requestOf(const QByteArray &bytes, const QString &fileName, quint8 kind = 0)
{
    ExtractionRequest r;
    r.bytes = bytes;
    r.fileName = fileName;
    r.kind = kind;
    return r;
}

QByteArray helloPdf()
{
    return Fixtures::pdf({{"invoice 4711 Zanzibar"}});
}

} // namespace

// Qt Test runs the private slots in the order of their declaration and pairs each test with the
// slot of the same name ending in _data, running it once per row. A slot that is renamed without
// its partner loses its rows.
class TestExtractSandbox : public QObject {
    Q_OBJECT
private slots:
    // Runs before all other slots. A failure here skips the rest, so a missing program shows up
    // once, by its path, and not as a string of failed extractions.
    void initTestCase();
    void formatsInTheChild_data();
    void formatsInTheChild();
    void hostileInputs_data();
    void hostileInputs();
    void forbiddenCallsRefused();
    void childEndings_data();
    void childEndings();
    void testKindsRefusedByTheProgram();
    void childGetsNothingOfTheParent();
    void oneAnswerPerCall();
    void oversizedInputNeverRead();
    void destroyedWhileRunning();
    void programFoundBesideTheRunningOne();
};

void TestExtractSandbox::initTestCase()
{
    QVERIFY2(QFileInfo(kProgram).isExecutable(), qPrintable(kProgram));
    QVERIFY2(QFileInfo(kTestProgram).isExecutable(), qPrintable(kTestProgram));
}

void TestExtractSandbox::formatsInTheChild_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("words");

    QTest::newRow("pdf") << helloPdf() << "a.pdf" << "pdf" << "invoice 4711 Zanzibar";
    QTest::newRow("docx") << Fixtures::docx({"docx Zanzibar"}) << "a.docx" << "docx" << "docx Zanzibar";
    QTest::newRow("xlsx") << Fixtures::xlsx({"cell Zanzibar"}, {{"#0"}}) << "a.xlsx" << "xlsx" << "cell Zanzibar";
    QTest::newRow("rtf") << QByteArray("{\\rtf1\\ansi Sansibar \\'e4\\u8364?}") << "a.rtf" << "rtf" << QString::fromUtf16(u"Sansibar ä€");
    // The six bytes spell the expected word only in KOI8-R, so the row fails if the charset in the
    // meta tag is ignored. The < after \xd4 ends the escape; a hex digit in its place would be
    // taken into it.
    QTest::newRow("html in KOI8-R") << QByteArray("<html><meta charset=koi8-r><p>\xf0\xd2\xc9\xd7\xc5\xd4</p>") << "a.html" << "html"
                                    << QString::fromUtf16(u"Привет");
}

void TestExtractSandbox::formatsInTheChild()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, fileName);
    QFETCH(QString, format);
    QFETCH(QString, words);
    TextExtraction extraction;
    extraction.setProgram(kProgram);
    auto answer = start(extraction, requestOf(bytes, fileName));
    // The answer is delivered by the event loop, which this macro keeps running while it polls the
    // counter.
    QTRY_COMPARE_WITH_TIMEOUT(answer->calls, 1, kPatience);
    QCOMPARE(answer->result.status, Status::Indexed);
    QCOMPARE(answer->result.format, format);
    QVERIFY2(answer->result.text.contains(words), qPrintable(answer->result.text + u'|' + answer->result.reason));
}

void TestExtractSandbox::hostileInputs_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<ExtractLimits>("limits");
    QTest::addColumn<Status>("status");
    QTest::addColumn<QStringList>("reasons"); // the reason holds one of them
    QTest::addColumn<QString>("words");

    const ExtractLimits defaults;
    const QByteArray pdf = helloPdf();
    // Half of the file lacks the end, where a PDF keeps its trailer.
    QTest::newRow("truncated PDF") << pdf.left(pdf.size() / 2) << "a.pdf" << defaults << Status::Failed
                                   << QStringList{"the PDF could not be read"} << "";

    // A content stream of about 2.2 GB of text operators in about 2 MB.
    ExtractLimits bombLimits = defaults;
    // The reasons of this row quote these numbers: 512 << 20 bytes appear as 512 MB and cpuSeconds
    // as 10 s. Change them together.
    bombLimits.memoryBytes = 512LL << 20;
    bombLimits.cpuSeconds = 10;
    bombLimits.wallClockMs = kPatience;
    // The repeated operator is 14 bytes long, and 160 << 20 copies of it make 2,348,810,240 bytes.
    // Whether memory, processor time or the wall clock runs out first depends on the machine, so
    // any of the three reasons passes.
    QTest::newRow("PDF whose stream inflates to gigabytes")
        << Fixtures::pdfWithContent(Fixtures::deflateRepeated("BT /F1 12 Tf 72 720 Td\n", "(Zanzibar) Tj\n", 160LL << 20), true)
        << "bomb.pdf" << bombLimits << Status::LimitReached
        << QStringList{"ran out of memory (512 MB)", "took more than 10 s of processor time", "longer than"} << "";
    // Depth is the danger here, not size: a parser that recurses once per bracket can use up its
    // stack. The text of the page must still come out.
    QTest::newRow("PDF with 100,000 nested arrays")
        << Fixtures::pdfWithContent("BT /F1 12 Tf 72 720 Td (nested Zanzibar) Tj ET",
                                    false, "/Nested " + QByteArray(100000, '[') + QByteArray(100000, ']') + " ")
        << "nested.pdf" << defaults << Status::Indexed << QStringList{""} << "nested Zanzibar";
    // The same depth, now among the operators of the page. Only the text before the arrays is
    // demanded; what becomes of the text after them is left open.
    QTest::newRow("PDF content with 100,000 nested arrays")
        << Fixtures::pdfWithContent("BT /F1 12 Tf 72 720 Td (before) Tj " + QByteArray(100000, '[') + QByteArray(100000, ']')
                                        + " TJ (after) Tj ET",
                                    false)
        << "nested.pdf" << defaults << Status::Indexed << QStringList{""} << "before";
    // 200 MB of spaces deflate to far less than a hundredth of their size, so the limit on the
    // compression ratio is the one that answers.
    QTest::newRow("zip bomb named .docx")
        << Fixtures::zip({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", QByteArray(200 << 20, ' ')}}) << "a.docx"
        << defaults << Status::LimitReached << QStringList{"more than 100 times"} << "";
    // The bytes decide, not the name: the words of the zipped text file must be found although the
    // name ends in .pdf.
    QTest::newRow("named PDF, bytes a zip") << Fixtures::zip({{"a.txt", "zip words"}}) << "invoice.pdf" << defaults
                                            << Status::Indexed << QStringList{""} << "zip words";
}

void TestExtractSandbox::hostileInputs()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, fileName);
    QFETCH(ExtractLimits, limits);
    QFETCH(Status, status);
    QFETCH(QStringList, reasons);
    QFETCH(QString, words);
    TextExtraction extraction;
    extraction.setProgram(kProgram);
    extraction.setLimits(limits);
    auto answer = start(extraction, requestOf(bytes, fileName));
    // Ten seconds more than the longest wall clock limit set in the table, so that the extraction
    // reports its own timeout before the test gives up.
    QTRY_COMPARE_WITH_TIMEOUT(answer->calls, 1, kPatience + 10000);
    const ExtractedText &r = answer->result;
    // Logged for passing rows too, since a row that accepts several reasons would otherwise not
    // show which limit was hit.
    qInfo("%s: %s, format \"%s\", reason \"%s\", %lld characters of text", QTest::currentDataTag(),
          qPrintable(extractStatusName(r.status)), qPrintable(r.format), qPrintable(r.reason), qlonglong(r.text.size()));
    QCOMPARE(r.status, status);
    bool named = false;
    for (const QString &reason : reasons)
        named = named || r.reason.contains(reason);
    QVERIFY2(named, qPrintable(r.reason));
    QVERIFY2(r.text.contains(words), qPrintable(r.text));
}

// The path of the victim travels as the file name of the request. The probe tries its calls in the
// child and returns one line for each, the name of the call and its outcome; afterwards the parent
// checks the directory itself and does not rely on that report alone.
void TestExtractSandbox::forbiddenCallsRefused()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString victim = dir.filePath(QStringLiteral("victim.txt"));
    {
        // The inner scope closes the file, so its content is on disk before the child starts.
        QFile f(victim);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("victim");
    }
    TextExtraction extraction;
    extraction.setProgram(kTestProgram);
    auto answer = start(extraction, requestOf(QByteArray(), victim, TestKind::Probe));
    QTRY_COMPARE_WITH_TIMEOUT(answer->calls, 1, kPatience);
    QCOMPARE(answer->result.status, Status::Indexed);

    QHash<QString, QString> outcomes;
    // Each line is cut at its first space: "fork EPERM" becomes the key fork with the value EPERM.
    // An empty line would become an entry of its own and upset the count below.
    for (const QString &line : answer->result.text.split(u'\n')) {
        const qsizetype space = line.indexOf(u' ');
        outcomes.insert(line.left(space), line.mid(space + 1));
    }
    const QStringList refused = {"socket-inet", "socket-unix", "open-write", "open-rdwr", "open-create", "openat-truncate",
                                 "creat", "unlink", "rename", "mkdir", "chmod", "truncate", "symlink", "link", "fork",
                                 "kill-parent", "raise-cpu-limit"};
    // A call that the probe did not report fails as well, and is shown as (missing).
    for (const QString &call : refused)
        QVERIFY2(outcomes.value(call) == u"EPERM", qPrintable(call + u' ' + outcomes.value(call, QStringLiteral("(missing)"))));
    // Reading is the one probed call that is allowed.
    QCOMPARE(outcomes.value(QStringLiteral("open-read")), QStringLiteral("ok"));
    // 17 refused calls and open-read make 18. A call added to the probe but not to this list
    // therefore fails the test.
    QCOMPARE(outcomes.size(), refused.size() + 1);

    // Nothing of it happened.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System), QStringList{"victim.txt"});
    QFile f(victim);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("victim"));
    // QFile creates the file without execute permission, so this bit would be a trace of a chmod
    // that went through.
    QCOMPARE(f.permissions() & QFileDevice::ExeOther, QFileDevice::Permissions());
}

void TestExtractSandbox::childEndings_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<ExtractLimits>("limits");
    QTest::addColumn<Status>("status");
    QTest::addColumn<QString>("reason");

    // With the wall clock this far off, each row that copies these limits ends by its own cause
    // and not by the timeout.
    ExtractLimits patient;
    patient.wallClockMs = kPatience;
    // The calls in forbiddenCallsRefused return EPERM and the child goes on to reply. These two
    // end the child, and the parent has to name the cause from the way it ended.
    const QString seccomp = QStringLiteral("not indexed: the extraction tried to do something it may not (seccomp)");
    QTest::newRow("execve") << int(TestKind::Exec) << patient << Status::Failed << seccomp;
    QTest::newRow("ptrace") << int(TestKind::Ptrace) << patient << Status::Failed << seccomp;
    QTest::newRow("crash") << int(TestKind::Crash) << patient << Status::Failed
                           << QStringLiteral("not indexed: the extraction crashed (signal 11)");
    ExtractLimits cpu = patient;
    cpu.cpuSeconds = 1;
    QTest::newRow("endless loop") << int(TestKind::Loop) << cpu << Status::LimitReached
                                  << QStringLiteral("not indexed: the extraction took more than 1 s of processor time");
    // Starts from the defaults, not from patient, because here the wall clock itself is to strike.
    // A sleeping child uses hardly any processor time, so the processor limit would not stop it.
    // 1500 ms is reported as 1.5 s.
    ExtractLimits clock;
    clock.wallClockMs = 1500;
    QTest::newRow("sleeps forever") << int(TestKind::Sleep) << clock << Status::LimitReached
                                    << QStringLiteral("not indexed: the extraction did not finish in 1.5 s");
    ExtractLimits memory = patient;
    memory.memoryBytes = 256LL << 20;
    QTest::newRow("allocates without end") << int(TestKind::Allocate) << memory << Status::LimitReached
                                           << QStringLiteral("not indexed: the extraction ran out of memory (256 MB)");
    ExtractLimits text = patient;
    // 64 << 10 is 65,536 bytes, reported as 64 KB.
    text.maxTextBytes = 64 << 10;
    QTest::newRow("writes without end") << int(TestKind::Flood) << text << Status::LimitReached
                                        << QStringLiteral("not indexed: the extraction gave more text than 64 KB");
    QTest::newRow("reply that is not one") << int(TestKind::Garbage) << patient << Status::Failed
                                           << QStringLiteral("not indexed: the extraction gave a reply that could not be read");
}

void TestExtractSandbox::childEndings()
{
    QFETCH(int, kind);
    QFETCH(ExtractLimits, limits);
    QFETCH(Status, status);
    QFETCH(QString, reason);
    TextExtraction extraction;
    extraction.setProgram(kTestProgram);
    extraction.setLimits(limits);
    auto answer = start(extraction, requestOf(QByteArray("x"), QStringLiteral("x"), quint8(kind)));
    QTRY_COMPARE_WITH_TIMEOUT(answer->calls, 1, kPatience + 10000);
    // Compared before the status because QCOMPARE leaves the test at the first mismatch, and the
    // reason tells more about what went wrong.
    QCOMPARE(answer->result.reason, reason);
    QCOMPARE(answer->result.status, status);
    // Holds for the row that writes without end too: text received before the limit is not handed
    // on.
    QVERIFY(answer->result.text.isEmpty());
    // By the time the answer has arrived, the child no longer counts as running.
    QCOMPARE(extraction.running(), 0);
}

void TestExtractSandbox::testKindsRefusedByTheProgram()
{
    TextExtraction extraction;
    extraction.setProgram(kProgram);
    // Besides two of the test kinds, the smallest value above the ordinary kind 0 and the largest
    // that a quint8 holds.
    for (quint8 kind : {quint8(TestKind::Probe), quint8(TestKind::Exec), quint8(1), quint8(255)}) {
        auto answer = start(extraction, requestOf(QByteArray("x"), QStringLiteral("x"), kind));
        QTRY_COMPARE_WITH_TIMEOUT(answer->calls, 1, kPatience);
        QCOMPARE(answer->result.status, Status::Failed);
        QCOMPARE(answer->result.reason, QStringLiteral("not indexed: the extraction program refused the request"));
    }
}

void TestExtractSandbox::childGetsNothingOfTheParent()
{
    // Set before the child starts, so that it would be inherited if the parent passed on its
    // environment.
    qputenv("ORDENIX_TEST_TOKEN", "do-not-pass-me");
    TextExtraction extraction;
    extraction.setProgram(kTestProgram);
    auto answer = start(extraction, requestOf(QByteArray(), QString(), TestKind::Environment));
    QTRY_COMPARE_WITH_TIMEOUT(answer->calls, 1, kPatience);
    qunsetenv("ORDENIX_TEST_TOKEN");
    // The whole text is compared, so one more variable, another working directory or a fourth open
    // descriptor fails the test. Three is the number of the standard streams.
    QCOMPARE(answer->result.text, QStringLiteral("LC_ALL=C\ncwd=/\nopen-descriptors=3"));
}

void TestExtractSandbox::oneAnswerPerCall()
{
    TextExtraction extraction;
    extraction.setProgram(kProgram);
    ExtractLimits limits;
    // 1 MB, so that the 2 MB of big.txt are refused while the other documents pass.
    limits.maxInputBytes = 1 << 20;
    extraction.setLimits(limits);
    TextExtraction missing;
    missing.setProgram(QStringLiteral("/nonexistent/ordenix-extract"));

    QList<std::shared_ptr<Answer>> answers;
    answers << start(extraction, requestOf(helloPdf(), QStringLiteral("a.pdf")))
            << start(extraction, requestOf(Fixtures::docx({"docx words"}), QStringLiteral("a.docx")))
            << start(extraction, requestOf(helloPdf(), QStringLiteral("b.pdf")))
            << start(extraction, requestOf(QByteArray(2 << 20, 'a'), QStringLiteral("big.txt")))
            << start(missing, requestOf(helloPdf(), QStringLiteral("c.pdf")));
    // Every answer comes from the event loop, none from within extract().
    for (const auto &a : answers)
        QCOMPARE(a->calls, 0);
    // The event loop has not run since the calls, so the oversized request still counts as running
    // although its answer needs no extraction. The fifth request belongs to the other object.
    QCOMPARE(extraction.running(), 4);
    for (const auto &a : answers)
        QTRY_COMPARE_WITH_TIMEOUT(a->calls, 1, kPatience);
    QCOMPARE(extraction.running(), 0);
    // Time for a second answer to arrive, for instance if a failed start and the end of a process
    // were both reported.
    QTest::qWait(300);
    for (const auto &a : answers)
        QCOMPARE(a->calls, 1);
    QVERIFY(answers[0]->result.text.contains(u"Zanzibar"));
    QVERIFY(answers[1]->result.text.contains(u"docx words"));
    QVERIFY(answers[2]->result.text.contains(u"Zanzibar"));
    QCOMPARE(answers[3]->result.status, Status::LimitReached);
    QCOMPARE(answers[3]->result.reason, QStringLiteral("the attachment is 2 MB, more than the 1 MB that are read"));
    QCOMPARE(answers[4]->result.status, Status::Failed);
    QVERIFY2(answers[4]->result.reason.startsWith(u"not indexed: the extraction program could not be started"),
             qPrintable(answers[4]->result.reason));
}

void TestExtractSandbox::oversizedInputNeverRead()
{
    // The header says 100 MB; not one byte of them is sent. A child that
    // tried to read them would meet the end of its input instead.
    QProcess child;
    // The program is run directly because TextExtraction would turn the size down itself, and the
    // check in the child would never be reached.
    child.setProgram(kProgram);
    QSignalSpy finished(&child, &QProcess::finished);
    child.start();
    QVERIFY(child.waitForStarted(kPatience));
    child.write(ExtractProtocol::encodeRequestHead(0, QStringLiteral("text/plain"), QString(), QStringLiteral("big.txt"),
                                                   ExtractLimits(), 100LL << 20));
    child.closeWriteChannel();
    QVERIFY(finished.wait(kPatience));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    // The child gives its status twice, as the exit code and in the reply on standard output, and
    // the two must agree.
    QCOMPARE(child.exitCode(), ExtractProtocol::exitCodeOf(Status::LimitReached));
    ExtractedText r;
    QCOMPARE(ExtractProtocol::decodeReply(child.readAllStandardOutput(), 1 << 20, r), ExtractProtocol::ReplyState::Complete);
    QCOMPARE(r.status, Status::LimitReached);
    // The 64 MB are the default of ExtractLimits, which the request head carried to the child.
    QCOMPARE(r.reason, QStringLiteral("the attachment is 100 MB, more than the 64 MB that are read"));

    // The parent does not even start a child for it.
    TextExtraction extraction;
    // A path that cannot be started gives the proof: had the parent tried, the status would be
    // Failed, as for the missing program in oneAnswerPerCall. The reason must also match the
    // child's word for word.
    extraction.setProgram(QStringLiteral("/nonexistent/ordenix-extract"));
    auto answer = start(extraction, requestOf(QByteArray(100 << 20, 'a'), QStringLiteral("big.txt")));
    QTRY_COMPARE_WITH_TIMEOUT(answer->calls, 1, kPatience);
    QCOMPARE(answer->result.status, Status::LimitReached);
    QCOMPARE(answer->result.reason, r.reason);
}

// Destroying the extraction drops a pending answer instead of delivering it. The child sleeps
// without end, so it cannot finish first and blur the result.
void TestExtractSandbox::destroyedWhileRunning()
{
    auto extraction = std::make_unique<TextExtraction>();
    extraction->setProgram(kTestProgram);
    auto answer = start(*extraction, requestOf(QByteArray(), QString(), TestKind::Sleep));
    QCOMPARE(extraction->running(), 1);
    QTest::qWait(200);
    extraction.reset();
    // Runs the event loop after the destruction, so that a callback still queued would be counted.
    QTest::qWait(300);
    QCOMPARE(answer->calls, 0);
}

void TestExtractSandbox::programFoundBesideTheRunningOne()
{
    // The tests are built beside ordenix-extract, as ordenix-server is;
    // the test build of the child is elsewhere and never found.
    QCOMPARE(extractorProgram(), QFileInfo(kProgram).absoluteFilePath());
    QVERIFY(QFileInfo(kTestProgram).absolutePath() != QFileInfo(extractorProgram()).absolutePath());
}

// Gives the tests a QCoreApplication, whose event loop the answers need, without requiring a
// display. The moc file is included below because the class with Q_OBJECT is defined in a source
// file and not in a header.
QTEST_GUILESS_MAIN(TestExtractSandbox)
#include "tst_extract_sandbox.moc"
