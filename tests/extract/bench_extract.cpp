// Extractions per second of a 100 KB PDF and a DOCX, one after another
// (so on one core at a time): in the sandboxed child, start-up included,
// and in process for comparison. Prints figures; not a test.
//   bench_extract [count]
#include "ExtractFixtures.h"

#include "extract/TextExtraction.h"
#include "extract/TextExtractor.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <functional>

namespace {

QByteArray hundredKilobytePdf()
{
    // 33 pages of 40 lines with 60 characters are 79200 characters; string marks, operators and
    // page objects bring the file to about 100 KB.
    QList<QStringList> pages;
    for (int p = 0; pages.size() < 33; ++p) {
        QStringList lines;
        // Seeds run from 1 to 40 on the first page and 101 to 140 on the second, so no two lines
        // share one.
        for (int l = 0; l < 40; ++l)
            lines << Fixtures::noise(60, u'a', 26, quint32(p * 100 + l + 1));
        pages << lines;
    }
    return Fixtures::pdf(pages);
}

QByteArray docxOfParagraphs()
{
    QStringList paragraphs;
    // 100000 characters in all, as noise, so that the zip does not shrink to almost nothing.
    for (int i = 0; i < 1000; ++i)
        paragraphs << Fixtures::noise(100, u'a', 26, quint32(i + 1));
    return Fixtures::docx(paragraphs);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 100;
    struct Case {
        const char *name;
        QByteArray bytes;
        QString fileName;
    };
    const QList<Case> cases = {{"PDF", hundredKilobytePdf(), QStringLiteral("a.pdf")},
                               {"DOCX", docxOfParagraphs(), QStringLiteral("a.docx")}};

    for (const Case &c : cases) {
        QElapsedTimer timer;
        timer.start();
        // Holds the size from the last round only, as each round reads the same bytes.
        qsizetype chars = 0;
        for (int i = 0; i < count; ++i)
            chars = extractText(c.bytes, QString(), QString(), c.fileName).text.size();
        // At least 1 ms is assumed, so a very short run does not divide by zero.
        std::printf("%-4s %6lld bytes, %lld characters: in process %8.1f per second\n", c.name, qlonglong(c.bytes.size()),
                    qlonglong(chars), count * 1000.0 / double(std::max<qint64>(1, timer.elapsed())));
    }

    TextExtraction extraction;
    int caseIndex = 0;
    int done = 0;
    int failures = 0;
    QElapsedTimer timer;
    // Captures itself and main's locals by reference. That holds because main stays in app.exec()
    // for as long as extractions run.
    std::function<void()> next = [&] {
        // The end of one case: print its figure, reset the counters, move on, restart the clock,
        // then fall through to the first extraction of the next case.
        if (done == count) {
            std::printf("%-4s in a child, start-up included: %8.1f per second%s\n", cases[caseIndex].name,
                        count * 1000.0 / double(std::max<qint64>(1, timer.elapsed())),
                        failures ? " (some failed)" : "");
            done = 0;
            failures = 0;
            if (++caseIndex == cases.size()) {
                // quit only asks the event loop to end, so the return is needed to keep caseIndex
                // from being used past the list.
                QCoreApplication::quit();
                return;
            }
            timer.start();
        }
        ExtractionRequest request;
        request.bytes = cases[caseIndex].bytes;
        request.fileName = cases[caseIndex].fileName;
        // The next extraction is started from the answer to the last, which keeps them one at a
        // time.
        extraction.extract(request, [&](const ExtractedText &t) {
            if (t.status != ExtractedText::Status::Indexed)
                ++failures;
            ++done;
            next();
        });
    };
    if (extractorProgram().isEmpty()) {
        std::fprintf(stderr, "ordenix-extract not found beside this program\n");
        return 1;
    }
    timer.start();
    // Queued so that the first call runs inside the event loop, where quit has an effect.
    QMetaObject::invokeMethod(&app, next, Qt::QueuedConnection);
    return app.exec();
}
