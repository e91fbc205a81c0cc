// The attachments of the message details window: the list read from each
// message's original (names decoded, the messages without an original or
// without attachments), the attachment a search's hit matched through
// marked in the list, saving the exact decoded bytes through the save
// dialog, the private copies that "Open" makes and removes, the names a
// sender chose made safe, and the keyboard.
#include "browser/AttachmentFiles.h"
#include "browser/AttachmentList.h"
#include "browser/MessageRecordSet.h"
#include "browser/OriginalSource.h"
#include "browser/newFrmMail.h"
#include "common/Compression.h"
#include "config/MailSettings.h"
#include "search/SearchIndex.h"
#include "store/ArchiveDatabase.h"
#include "store/MessageOriginals.h"
#include "store/PartRecords.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QLineEdit>
#include <QLockFile>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

#include "FixtureSql.h"

#include <sys/stat.h>

namespace {

// Name of the tests' own database connection. cleanup() removes it after each test, because init()
// gives the next test another archive file and the name is used again for that one.
const QString kFixture = QStringLiteral("attachments-fixture");

// Failures only show as warnings in the test log, so a broken fixture is noticed by the checks
// that follow. Callers drop the returned query at once, which leaves no query alive on the
// connection when cleanup() removes it.
QSqlQuery run(const QString &path, const QString &sql, const QVariantList &binds = {})
{
    return runOnFixture(kFixture, path, sql, binds);
}

// The ID is left to the database: in a fresh archive the rows get 1, 2, 3 and so on in the order
// added, and the tests count on that. An empty QVariant binds NULL, here for MailCC and
// Attachment. Only the subject differs between rows.
void addRow(const QString &path, const QString &subject)
{
    run(path,
        QStringLiteral("INSERT INTO Messages (MailTo, MailFrom, MailCC, Subject, MessageHeader, Category,"
                       " DomainTo, DomainFrom, MessageBody, MessageRecvDate, MessageSendDate, ReturnPath,"
                       " Attachment, RecvDate) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)"),
        {QStringLiteral("ann@example.org"), QStringLiteral("bob@example.com"), QVariant(), subject,
         QStringLiteral("Header"), QStringLiteral("No Category"), QStringLiteral("example.org"),
         QStringLiteral("example.com"), QStringLiteral("Body"), QStringLiteral("Tue, 15 Dec 2026 10:00:00"),
         QStringLiteral("Date Unknown"), QStringLiteral("<a@example.com>"), QVariant(),
         QStringLiteral("2026-12-15 10:00:00")});
}

// Stores an original for message `id`. `raw` gives only the size and `blob` the stored data, so a
// caller can pair a plausible size with data that does not decompress, as init() does for message
// 5.
void addOriginal(const QString &path, qint64 id, const QByteArray &raw, const QByteArray &blob)
{
    for (const QString &sql : messageOriginalsStatements())
        run(path, sql);
    // Size is the length before compression, not the length of the blob.
    run(path, QStringLiteral("INSERT INTO MessageOriginals (MessageID, Size, Codec, Data) VALUES (?,?,?,?)"),
        {id, raw.size(), QStringLiteral("zstd"), blob});
}

// Bytes of every value, NUL and 0xFF among them.
QByteArray payload(int size, quint32 seed)
{
    // The same size and seed give the same bytes on each run, so the expected contents need no
    // file beside the test.
    QByteArray bytes;
    while (bytes.size() < size) {
        // Unsigned arithmetic wraps at 2^32, which is the modulus this generator needs. From seed
        // 7 the first step gives 7 * 1664525 + 1013904223 = 1025555898.
        seed = seed * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods. For 1025555898 that is 61, the character '='.
        bytes.append(char(seed >> 24));
    }
    return bytes;
}

// Base64 in lines of 76 characters, the longest MIME allows, each standing for 57 bytes. The 3072
// bytes of kPdf become 4096 characters: 53 full lines and one of 68. Each line, the last included,
// ends in CRLF, which message() needs so that the next boundary starts a line.
QByteArray base64Lines(const QByteArray &bytes)
{
    const QByteArray b64 = bytes.toBase64();
    QByteArray out;
    for (qsizetype at = 0; at < b64.size(); at += 76)
        out += b64.mid(at, 76) + "\r\n";
    return out;
}

// Contents are compared by digest, so a failed comparison prints 32 bytes and not a whole file.
QByteArray sha256(const QByteArray &bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256); }

// A part in base64 with the headers given.
QByteArray part(const QByteArray &headers, const QByteArray &bytes)
{
    // `headers` comes without a final line break: this adds it, then the encoding header and the
    // empty line that ends the headers.
    return headers + "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64Lines(bytes);
}

// Builds a multipart/mixed message whose first part is the text, so the attachments given start at
// part 2. The search test relies on this when it records the PDF as path "2" and the image as path
// "3".
QByteArray message(const QByteArray &subject, const QList<QByteArray> &parts)
{
    // The boundary is quoted because '=' may not stand in an unquoted parameter value. A base64
    // line cannot be mistaken for it, since '-' is not in the base64 alphabet.
    QByteArray m = "From: bob@example.com\r\nTo: ann@example.org\r\nSubject: " + subject
                   + "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"=b1\"\r\n\r\n";
    m += "--=b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe body.\r\n";
    for (const QByteArray &p : parts)
        m += "--=b1\r\n" + p;
    // The two hyphens after the boundary mark the end of the last part.
    return m + "--=b1--\r\n";
}

// The fixture's attachments, as the test encoded them.
const QByteArray kPdf = QByteArray("%PDF-1.4\n") + payload(3063, 7); // 3 KB
// 8 + 692 = 700 bytes, which stays under 1024 and is therefore listed as "700 bytes". The PDF has
// 9 + 3063 = 3072 bytes, exactly 3.0 KB.
const QByteArray kPng = QByteArray("\x89PNG\r\n\x1a\n", 8) + payload(692, 11);
// 30 bytes, the size the list test expects beside this part's name.
const QByteArray kPasswd = "root:x:0:0:root:/root:/bin/sh\n";
// 9 + 100 = 109 bytes. The different seed keeps its contents apart from those of kPdf.
const QByteArray kControl = QByteArray("%PDF-1.4\n") + payload(100, 13);
const QByteArray kBashrc = "alias ls='rm -rf ~'\n";
// The letter outside ASCII forces an encoded word in the header, so a list line with this name
// proves that the name was decoded.
const QString kPdfName = QString::fromUtf8("Bericht M\u00e4rz.pdf");

// 1: a PDF named with an RFC 2047 encoded word and an inline image;
// 2: no original; 3: no attachments; 4: hostile names; 5: an original
// that cannot be read.
QByteArray withFiles()
{
    // The image is inline and has a Content-ID, as pictures shown within a body do. The list is
    // still expected to offer it like the PDF.
    return message("Files", {part("Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"=?UTF-8?B?"
                                      + kPdfName.toUtf8().toBase64() + "?=\"",
                                  kPdf),
                             part("Content-Type: image/png\r\nContent-ID: <logo@example.com>\r\n"
                                  "Content-Disposition: inline; filename=\"logo.png\"",
                                  kPng)});
}

QByteArray withHostileNames()
{
    // Three kinds of trouble in a name: folders to climb, a control character, and a leading dot
    // that would make a hidden file. The second name hides U+0001 as "=01" in an encoded word, so
    // it appears only after decoding.
    return message("Hostile", {part("Content-Type: application/octet-stream\r\n"
                                    "Content-Disposition: attachment; filename=\"../../etc/passwd\"",
                                    kPasswd),
                               part("Content-Type: application/pdf\r\n"
                                    "Content-Disposition: attachment; filename=\"=?UTF-8?Q?a=01b.pdf?=\"",
                                    kControl),
                               part("Content-Type: text/plain\r\n"
                                    "Content-Disposition: attachment; filename=\".bashrc\"",
                                    kBashrc)});
}

// No MIME headers at all: the whole message is a single text. Message 3 stores it properly,
// message 5 only borrows its size.
const QByteArray kPlain = "From: bob@example.com\r\nSubject: Plain\r\n\r\nNo files here.\r\n";

// The save dialog answers `answer`; the opener answers `opens`. What was
// asked, said and opened is kept.
class FakeEffects final : public OriginalEffects
{
public:
    // Path given back by each save dialog until a test changes it. Empty, as after init(), stands
    // for a cancelled dialog.
    QString answer;
    // False plays a desktop that has no program for the file.
    bool opens = true;
    QList<DialogEffects::FileQuestion> questions;
    QStringList messages;
    QList<QUrl> opened;
    QString chooseSaveFile(QWidget *, const DialogEffects::FileQuestion &question) override
    {
        // Kept before the answer is given, so a cancelled dialog can be checked too.
        questions << question;
        return answer;
    }
    void showMessage(QWidget *, const QString &text) override { messages << text; }
    bool openUrl(const QUrl &file) override
    {
        // Kept even when `opens` is false: the list counts attempts, not successes.
        opened << file;
        return opens;
    }
};

// The list's lines: "name|type|size" for an attachment, "(text)" for a
// disabled note.
QStringList lines(const QTreeWidget *list)
{
    // The parentheses matter to listShowsTheMessagesAttachments(), which tells a note from an
    // attachment by the first character of the expected line.
    QStringList out;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        const QTreeWidgetItem *item = list->topLevelItem(i);
        // Attachments and notes are items of the same tree; only the enabled flag tells them
        // apart.
        if (item->flags() & Qt::ItemIsEnabled)
            out << QStringList{item->text(0), item->text(1), item->text(2)}.join(QLatin1Char('|'));
        else
            out << QLatin1Char('(') + item->text(0) + QLatin1Char(')');
    }
    return out;
}

// The lines marked as the part a search matched through: by name, each in
// bold with the tool tip and the accessible name saying so ("?name" when a
// line has only some of these).
QStringList markedLines(const QTreeWidget *list)
{
    QStringList out;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        const QTreeWidgetItem *item = list->topLevelItem(i);
        // The name and size columns, the outer two of the three, stand for the line.
        const bool bold = item->font(0).bold() && item->font(2).bold();
        // The mark has to be a line of its own at the end of the tool tip, after whatever the tip
        // says already.
        const bool tip = item->toolTip(0).endsWith(QLatin1Char('\n') + AttachmentList::matchedText());
        // The spoken name carries the same words in lower case after a comma, so that they read as
        // part of one phrase.
        const bool told = item->data(0, Qt::AccessibleTextRole)
                              .toString()
                              .endsWith(QStringLiteral(", ") + AttachmentList::matchedText().toLower());
        // The three signs must come and go together. A line with only one or two gets the "?" and
        // so can never equal an expected attachment name, which makes the comparison fail and
        // shows which line it was.
        if (bold && tip && told)
            out << item->text(0);
        else if (bold || tip || told)
            out << QLatin1Char('?') + item->text(0);
    }
    return out;
}

// Permission bits of `path`, or -1, which equals no mode, when it cannot be examined. lstat looks
// at a link itself and not at its target. The mask drops the file type: a private folder's 040700
// becomes 0700.
int modeOf(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// A file that cannot be opened gives the same empty result as an empty one. The contents compared
// here are not empty, so a missing file still fails the comparison.
QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// Qt Test runs initTestCase() once, and init() and cleanup() around each test function and each of
// its data rows. The archive, the window and the recorded effects are new each time; the two
// temporary folders last for the whole run, so a test that leaves something in the copies' root
// must clear it away.
class AttachmentsTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QTemporaryDir m_runtime; // $XDG_RUNTIME_DIR of the test
    QString m_path;
    // Turns null when the window deletes itself after being closed, so cleanup() does not delete
    // it twice.
    QPointer<newFrmMail> m_form;
    // The window holds a pointer to this object, so it is reset by assignment and has to outlive
    // the window.
    FakeEffects m_effects;

    // The window on row `row`, its list read.
    newFrmMail *openForm(int row = 0)
    {
        // The window is handed no path, so the setting must name this test's archive before the
        // window is made.
        mailSettings().DatabasePath = m_path;
        m_form = new newFrmMail;
        m_form->setOriginalEffects(&m_effects);
        m_form->show();
        // The record is taken first, as the list of attachments depends on which message is shown.
        if (!QTest::qWaitForWindowExposed(m_form) || !m_form->recordSet()->takeAnswers())
            return nullptr;
        // A new window starts on row 0, so only other rows need a move and a second round of
        // answers.
        if (row != 0 && (!m_form->moveTo(row) || !m_form->recordSet()->takeAnswers()))
            return nullptr;
        if (!m_form->attachments()->takeAnswers())
            return nullptr;
        return m_form;
    }

    // Carries out pending deleteLater() calls at once. A test function does not return to the main
    // event loop, where they would normally be handled.
    static void flushDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_runtime.isValid());
        // Owner access only, mode 0700, is what the XDG rules ask of a runtime folder.
        QVERIFY(QFile::setPermissions(m_runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                            | QFileDevice::ExeOwner));
        // Set before any test runs, so that the copies' root falls inside the test's own folder
        // and not in the user's session.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
    }

    void init()
    {
        QVERIFY(m_dir.isValid());
        // Counts over the whole run, giving archive1.db, archive2.db and so on. m_dir is shared,
        // so a fixed name would meet the archive of the test before.
        static int n = 0;
        m_path = m_dir.filePath(QStringLiteral("archive%1.db").arg(++n));
        QCOMPARE(createArchiveCommand(m_path), 0);
        // The order fixes the IDs: "Files" is message 1 and "Broken" message 5. The tests address
        // them by row, from 0, so row r is message r + 1.
        for (const char *subject : {"Files", "No original", "Plain", "Hostile", "Broken"})
            addRow(m_path, QLatin1String(subject));
        const QByteArray files = withFiles(), hostile = withHostileNames();
        // Message 2 is left out on purpose: it is the one without an original.
        addOriginal(m_path, 1, files, Compression::zstdCompress(files));
        addOriginal(m_path, 3, kPlain, Compression::zstdCompress(kPlain));
        addOriginal(m_path, 4, hostile, Compression::zstdCompress(hostile));
        // Not compressed data at all, so reading this original fails after its record has been
        // found.
        addOriginal(m_path, 5, kPlain, QByteArray("not a zstd frame"));
        // Forgets the answers and records of the test before.
        m_effects = FakeEffects();
    }

    void cleanup()
    {
        // The window goes while m_effects, which it points to, still exists. Deleting a null
        // pointer does nothing, so a test may have closed its window already.
        delete m_form;
        flushDeletes();
        // Qt wants no query or database handle in use on a connection that is removed, which is
        // why the tests keep theirs in short scopes.
        QSqlDatabase::removeDatabase(kFixture);
    }

    void listShowsTheMessagesAttachments_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<QStringList>("expected"); // a note ending in "*": its beginning
        // 3072 / 1024 gives 3.0 KB; 700 bytes stay in bytes.
        QTest::newRow("PDF with an encoded name, inline image")
            << 0 << QStringList{kPdfName + "|application/pdf|3.0 KB", "logo.png|image/png|700 bytes"};
        QTest::newRow("no original") << 1 << QStringList{"(" + AttachmentList::noOriginalText() + ")"};
        QTest::newRow("no attachments") << 2 << QStringList{"(No attachments)"};
        // The list shows "../../etc/passwd" as it was sent, since a shown name touches no file.
        // Only the control character is dropped: "a", U+0001, "b.pdf" reads "ab.pdf".
        QTest::newRow("hostile names shown without control characters")
            << 3
            << QStringList{"../../etc/passwd|application/octet-stream|30 bytes", "ab.pdf|application/pdf|109 bytes",
                           ".bashrc|text/plain|20 bytes"};
        QTest::newRow("original that cannot be read")
            << 4 << QStringList{"(The original of message 5 cannot be read: *"};
    }
    void listShowsTheMessagesAttachments()
    {
        QFETCH(int, row);
        QFETCH(QStringList, expected);
        newFrmMail *f = openForm(row);
        QVERIFY(f);
        QCOMPARE(f->attachments()->messageId(), row + 1);
        QStringList shown = lines(f->lstAttachments);
        // The "*" is cut off and the rest compared as a beginning, which leaves the reason at the
        // end of the note open.
        if (expected.size() == 1 && expected.first().endsWith(QLatin1Char('*'))) {
            QCOMPARE(shown.size(), 1);
            QVERIFY2(shown.first().startsWith(expected.first().chopped(1)), qPrintable(shown.first()));
        } else {
            QCOMPARE(shown, expected);
        }
        // The first attachment is chosen; a note cannot be, and offers
        // nothing to save or open.
        const bool any = !expected.first().startsWith(QLatin1Char('('));
        // `any` follows from the expected line: a first character '(' means a note.
        QCOMPARE(f->lstAttachments->currentItem() != nullptr, any);
        QCOMPARE(f->cmdSaveAttachment->isEnabled(), any);
        QCOMPARE(f->cmdOpenAttachment->isEnabled(), any);
        QCOMPARE(f->attachments()->saveAction()->isEnabled(), any);
        // Called directly, past the disabled buttons, to show that the two methods themselves do
        // nothing when no attachment is chosen.
        f->attachments()->saveCurrent();
        f->attachments()->openCurrent();
        QVERIFY(f->attachments()->takeAnswers());
        // The dialog is asked even though its empty answer then cancels the save.
        QCOMPARE(m_effects.questions.size(), any ? 1 : 0);
        QCOMPARE(m_effects.opened.size(), any ? 1 : 0);
        // No box: a message whose original cannot be read says so in the list.
        QVERIFY(m_effects.messages.isEmpty());
    }

    void answerForAMessageLeftIsDropped()
    {
        newFrmMail *f = openForm();
        QVERIFY(f);
        // Made after openForm(), so the signal for the first list is not counted.
        QSignalSpy listed(f->attachments(), &AttachmentList::listed);
        // Rows shown one after another before the list's reader answers:
        // only the last one's list is shown.
        for (int row : {3, 1, 2}) {
            QVERIFY(f->moveTo(row));
            // Only the record's answers are taken here. The lists asked for on the way stay
            // unanswered, which is the state this test needs.
            QVERIFY(f->recordSet()->takeAnswers());
        }
        QCOMPARE(f->lstAttachments->topLevelItemCount(), 0); // nothing shown while it is read
        QVERIFY(!f->cmdSaveAttachment->isEnabled());
        QVERIFY(f->attachments()->takeAnswers());
        // Row 2 has no attachments, row 3 has three and row 1 has no original. The three lists all
        // differ, so a late answer for the wrong message would show.
        QCOMPARE(lines(f->lstAttachments), QStringList{"(No attachments)"});
        // One signal for three moves: the lists of rows 3 and 1 were dropped without being
        // announced.
        QCOMPARE(listed.size(), 1);
        // Back to the first message: its attachments again.
        QVERIFY(f->moveTo(0));
        QVERIFY(f->recordSet()->takeAnswers());
        QVERIFY(f->attachments()->takeAnswers());
        QCOMPARE(f->lstAttachments->topLevelItemCount(), 2);
    }

    void searchMarksTheAttachmentThatMatched_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("marked"); // empty: no line
        // This word stands only in the text recorded for the PDF, not in the body or the subject.
        QTest::newRow("plain word only in the PDF's text") << "quokkaword" << kPdfName;
        QTest::newRow("attachment:") << "attachment:quokkaword" << kPdfName;
        // Finds a part by its type; the image has no recorded text to match.
        QTest::newRow("type:") << "type:png" << "logo.png";
        QTest::newRow("word of the body") << "kiwiword" << QString();
        // Matches the subject "Files" of message 1, whatever the case. "No files here." in message
        // 3's original adds no second hit, as the body stored in that row is "Body".
        QTest::newRow("word of the subject") << "files" << QString();
    }
    void searchMarksTheAttachmentThatMatched()
    {
        QFETCH(QString, query);
        QFETCH(QString, marked);
        // Message 1's parts as the walk and the extraction left them: its
        // body, the PDF with a word found nowhere else, the image.
        for (const QString &sql : partRecordStatements())
            run(m_path, sql);
        // Three parts, two of them attachments, in agreement with the three rows inserted below.
        run(m_path, QStringLiteral("INSERT INTO PartScans (MessageID, Parts, Attachments) VALUES (1, 3, 2)"));
        const QString insertPart = QStringLiteral(
            "INSERT INTO MessageParts (MessageID, Path, FileName, ContentType, Disposition, DecodedSize,"
            " IsAttachment, Status, Format, Content) VALUES (1,?,?,?,?,?,?,?,?,?)");
        // The body text: no file name, not an attachment, and no extracted content of its own.
        run(m_path, insertPart,
            {"1", QVariant(), "text/plain", QVariant(), 11, 0, int(PartStatus::NotNeeded), QVariant(), QVariant()});
        // The only row with content. The word is planted here and not in the PDF's bytes, so no
        // extraction has to run.
        run(m_path, insertPart,
            {"2", kPdfName, "application/pdf", "attachment", kPdf.size(), 1, int(PartStatus::Indexed), "pdf",
             "Quarterly figures quokkaword and more"});
        // An attachment whose format yields no text, so only its name and type can match.
        run(m_path, insertPart,
            {"3", "logo.png", "image/png", "inline", kPng.size(), 1, int(PartStatus::Unsupported), QVariant(),
             QVariant()});
        run(m_path, QStringLiteral("UPDATE Messages SET MessageBody = 'The body kiwiword' WHERE ID = 1"));
        {
            // The block ends the database handle's life before cleanup() removes the connection.
            // The index is built after all rows are in place and before the window opens, so the
            // searches find it complete.
            QString error;
            QSqlDatabase db = openArchiveConnection(m_path, kFixture, &error);
            QVERIFY2(buildSearchIndex(db, {}, &error), qPrintable(error));
        }
        newFrmMail *f = openForm();
        QVERIFY(f);
        QCOMPARE(markedLines(f->lstAttachments), QStringList()); // no search: nothing marked

        // Each search finds message 1 alone; its list, read once, follows
        // what each search matched through.
        const auto search = [f](const QString &text, const QString &expected) {
            f->txtSearch->setText(text);
            f->startSearch();
            // The search answers later, so the count is awaited with events running. "1 message"
            // also proves that no other message matched.
            QTRY_COMPARE(f->lblSearchCount->text(), QStringLiteral("1 message"));
            QVERIFY(f->recordSet()->takeAnswers());
            QVERIFY(f->attachments()->takeAnswers());
            QCOMPARE(f->attachments()->messageId(), 1);
            QCOMPARE(markedLines(f->lstAttachments), expected.isEmpty() ? QStringList() : QStringList{expected});
            // The marked line is chosen as well, ready to be saved or opened.
            if (!expected.isEmpty())
                QCOMPARE(f->lstAttachments->currentItem()->text(0), expected);
        };
        // Starts from a state with a mark. A query that matches only the body or the subject must
        // then take the mark away, not merely set none.
        search(QStringLiteral("quokkaword"), kPdfName);
        // A failed check inside the lambda returns from the lambda only, so the test has to ask
        // and stop by itself.
        if (QTest::currentTestFailed())
            return;
        search(query, marked);
        if (QTest::currentTestFailed())
            return;

        // The whole archive again: message 1 stays, nothing marked.
        f->txtSearch->clear();
        QVERIFY(f->recordSet()->takeAnswers());
        QVERIFY(f->attachments()->takeAnswers());
        // Clearing the box runs no search by hand here, so the change is awaited.
        QTRY_COMPARE(f->attachments()->matchedPart(), QString());
        QCOMPARE(f->attachments()->messageId(), 1);
        QCOMPARE(markedLines(f->lstAttachments), QStringList());
        // Losing the mark must not cost the list its lines.
        QCOMPARE(f->lstAttachments->topLevelItemCount(), 2);
    }

    void saveWritesTheExactBytes_data()
    {
        QTest::addColumn<int>("line");
        QTest::addColumn<QString>("proposed");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("PDF") << 0 << kPdfName << kPdf;
        QTest::newRow("inline image") << 1 << "logo.png" << kPng;
    }
    void saveWritesTheExactBytes()
    {
        QFETCH(int, line);
        QFETCH(QString, proposed);
        QFETCH(QByteArray, bytes);
        newFrmMail *f = openForm();
        QVERIFY(f);
        f->lstAttachments->setCurrentItem(f->lstAttachments->topLevelItem(line));
        // Over a file already there: replaced whole.
        m_effects.answer = m_dir.filePath(QStringLiteral("saved-%1").arg(line));
        QFile old(m_effects.answer);
        QVERIFY(old.open(QIODevice::WriteOnly));
        // Longer than either attachment. Writing the 3072 bytes of the PDF over the start of the
        // old file would leave 6928 bytes of 'x' behind, and the digest would differ.
        old.write(QByteArray(10000, 'x'));
        old.close();
        QTest::mouseClick(f->cmdSaveAttachment, Qt::LeftButton);
        QVERIFY(f->attachments()->takeAnswers());
        QCOMPARE(m_effects.questions.size(), 1);
        QCOMPARE(m_effects.questions.first().proposedName, proposed);
        QCOMPARE(m_effects.questions.first().title, QStringLiteral("Save Attachment As"));
        QCOMPARE(sha256(fileBytes(m_effects.answer)), sha256(bytes));
        QVERIFY(m_effects.messages.isEmpty());
        // The next dialog starts where the last file went.
        m_effects.answer.clear();
        f->attachments()->saveCurrent();
        // The question is put while saveCurrent() runs, so it can be checked before any answers
        // are taken.
        QCOMPARE(m_effects.questions.last().folder, m_dir.path());
        QVERIFY(f->attachments()->takeAnswers());
        QVERIFY(m_effects.messages.isEmpty()); // cancelled: nothing said
    }

    void saveFailureIsTold()
    {
        newFrmMail *f = openForm();
        QVERIFY(f);
        const QString folderInTheWay = m_dir.filePath(QStringLiteral("a-folder.pdf"));
        QVERIFY(QDir().mkpath(folderInTheWay));
        // Two ways to fail: the folder to write in does not exist, or a folder already has the
        // file's name.
        for (const QString &bad : {m_dir.filePath(QStringLiteral("no/such/folder/x.pdf")), folderInTheWay}) {
            m_effects.answer = bad;
            f->attachments()->saveCurrent();
            QVERIFY(f->attachments()->takeAnswers());
            QCOMPARE(m_effects.messages.size(), 1);
            // Taken out of the list, so the next round starts again from no messages.
            const QString text = m_effects.messages.takeFirst();
            QVERIFY2(text.startsWith(QStringLiteral("The attachment %1 of message 1 could not be saved to %2:")
                                         .arg(kPdfName, QDir::toNativeSeparators(bad))),
                     qPrintable(text));
        }
        // The failed save must not have replaced the folder.
        QVERIFY(QFileInfo(folderInTheWay).isDir());
    }

    void openMakesAPrivateCopyRemovedWithTheWindow()
    {
        newFrmMail *f = openForm();
        QVERIFY(f);
        // The folder for copies is made only when something is first opened.
        QVERIFY(f->attachments()->copiesFolder().isEmpty());
        QTest::mouseClick(f->cmdOpenAttachment, Qt::LeftButton);
        QVERIFY(f->attachments()->takeAnswers());
        QCOMPARE(m_effects.opened.size(), 1);
        QVERIFY(m_effects.opened.first().isLocalFile());
        const QString copy = m_effects.opened.first().toLocalFile();
        const QString folder = f->attachments()->copiesFolder();
        QCOMPARE(QFileInfo(copy).absolutePath(), folder);
        // The name is a number plus an extension. Nothing else of the sender's name reaches the
        // program that opens the copy.
        QCOMPARE(QFileInfo(copy).fileName(), QStringLiteral("attachment-1.pdf"));
        QCOMPARE(QFileInfo(folder).absolutePath(), AttachmentCopies::copiesRoot());
        // The slash at the end keeps a neighbouring folder whose name merely begins alike from
        // passing.
        QVERIFY(AttachmentCopies::copiesRoot().startsWith(m_runtime.path() + QLatin1Char('/')));
        QCOMPARE(modeOf(AttachmentCopies::copiesRoot()), 0700);
        QCOMPARE(modeOf(folder), 0700);
        QCOMPARE(modeOf(copy), 0600);
        QCOMPARE(sha256(fileBytes(copy)), sha256(kPdf));

        // The image, opened twice: a copy of its own each time.
        f->lstAttachments->setCurrentItem(f->lstAttachments->topLevelItem(1));
        f->attachments()->openCurrent();
        f->attachments()->openCurrent();
        QVERIFY(f->attachments()->takeAnswers());
        QCOMPARE(m_effects.opened.size(), 3);
        // The number counts the copies of this window, not those of one attachment: after the
        // PDF's 1 the image gets 2 and then 3.
        QCOMPARE(m_effects.opened.at(1).toLocalFile(), QDir(folder).filePath(QStringLiteral("attachment-2.png")));
        QCOMPARE(m_effects.opened.at(2).toLocalFile(), QDir(folder).filePath(QStringLiteral("attachment-3.png")));
        QCOMPARE(sha256(fileBytes(m_effects.opened.at(2).toLocalFile())), sha256(kPng));
        QVERIFY(m_effects.messages.isEmpty());

        // No program to open it: told.
        m_effects.opens = false;
        f->attachments()->openCurrent();
        QVERIFY(f->attachments()->takeAnswers());
        QCOMPARE(m_effects.messages,
                 QStringList{"No program could be started to open the attachment logo.png of message 1."});

        // "Close" only hides the window: the copies stay, for the programs
        // that show them. Closing the window removes them.
        QTest::mouseClick(f->ExitButton, Qt::LeftButton);
        QVERIFY(QFileInfo::exists(copy));
        // Shown again first, so that close() acts on a visible window.
        f->show();
        f->close();
        // The copies are gone as soon as the window closes, before the window object itself is
        // deleted.
        QVERIFY(!QFileInfo::exists(folder));
        // The closed window is deleted later, through the event loop. Running that now lets the
        // next check see the pointer turn null.
        flushDeletes();
        QVERIFY(m_form.isNull());
        // The root is shared by all windows and so outlives each of them.
        QVERIFY(QFileInfo(AttachmentCopies::copiesRoot()).isDir());
    }

    void hostileNamesAreMadeSafe_data()
    {
        QTest::addColumn<int>("line");
        QTest::addColumn<QString>("proposed");
        QTest::addColumn<QString>("copyName");
        QTest::addColumn<QByteArray>("bytes");
        // Neither the name nor application/octet-stream offers an extension, so the copy has none.
        QTest::newRow("path of folders up") << 0 << "passwd" << "attachment-1" << kPasswd;
        QTest::newRow("control character") << 1 << "ab.pdf" << "attachment-1.pdf" << kControl;
        // Without its dot the name has no extension either, so "txt" comes from the type
        // text/plain.
        QTest::newRow("leading dot") << 2 << "bashrc" << "attachment-1.txt" << kBashrc;
    }
    void hostileNamesAreMadeSafe()
    {
        QFETCH(int, line);
        QFETCH(QString, proposed);
        QFETCH(QString, copyName);
        QFETCH(QByteArray, bytes);
        newFrmMail *f = openForm(3);
        QVERIFY(f);
        f->lstAttachments->setCurrentItem(f->lstAttachments->topLevelItem(line));
        // A name for each line, as the data rows all save into the same folder.
        m_effects.answer = m_dir.filePath(QStringLiteral("chosen-%1").arg(line));
        f->attachments()->saveCurrent();
        f->attachments()->openCurrent();
        QVERIFY(f->attachments()->takeAnswers());
        QCOMPARE(m_effects.questions.size(), 1);
        QCOMPARE(m_effects.questions.first().proposedName, proposed);
        QCOMPARE(sha256(fileBytes(m_effects.answer)), sha256(bytes));
        QCOMPARE(m_effects.opened.size(), 1);
        const QString copy = m_effects.opened.first().toLocalFile();
        QCOMPARE(copy, QDir(f->attachments()->copiesFolder()).filePath(copyName));
        QCOMPARE(sha256(fileBytes(copy)), sha256(bytes));
        // Nothing but the lock and the copy in the folder.
        QCOMPARE(QDir(f->attachments()->copiesFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList({QStringLiteral(".lock"), copyName}));
        QVERIFY(m_effects.messages.isEmpty());
    }

    void safeNames_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("contentType");
        QTest::addColumn<QString>("proposed");
        QTest::addColumn<QString>("extension"); // of an opened copy
        QTest::newRow("plain") << "report.pdf" << "application/pdf" << "report.pdf" << "pdf";
        QTest::newRow("folders up") << "../../etc/passwd" << "application/octet-stream" << "passwd" << "";
        // A backslash separates folders like a slash does. The proposed name keeps its capitals
        // while the copy's extension is put in lower case.
        QTest::newRow("backslashes") << "C:\\Users\\x\\Report.DOCX" << "application/octet-stream" << "Report.DOCX"
                                     << "docx";
        // The literal is split because "\x01b" in one piece would be read as the single character
        // 0x1B.
        QTest::newRow("control characters") << "a\x01" "b\n.pdf" << "application/pdf" << "ab.pdf" << "pdf";
        // U+202E turns the direction of what follows, so the name would look as if it ended in
        // "exe.pdf". Without it the real ending shows, and that ending gives the copy no
        // extension, not even the type's.
        QTest::newRow("right-to-left mark") << QString::fromUtf8("invoice\u202Efdp.exe") << "application/pdf"
                                            << "invoicefdp.exe" << "";
        QTest::newRow("leading dot") << ".bashrc" << "text/plain" << "bashrc" << "txt";
        QTest::newRow("dots and spaces at the ends") << " ..report.pdf. " << "application/pdf" << "report.pdf"
                                                     << "pdf";
        QTest::newRow("only dots") << ".." << "application/octet-stream" << "attachment" << "";
        QTest::newRow("no name, a known type") << "" << "image/png" << "attachment.png" << "png";
        QTest::newRow("a runnable extension") << "tool.desktop" << "application/x-desktop" << "tool.desktop" << "";
        // A script's ending is dropped and not replaced: the type text/plain would otherwise give
        // "txt".
        QTest::newRow("shell script as text") << "setup.sh" << "text/plain" << "setup.sh" << "";
        // An ending with a character such as '@' is not used for the copy, so the type decides.
        // The proposed name keeps it.
        QTest::newRow("odd extension, the type's") << "data.t@r" << "application/pdf" << "data.t@r" << "pdf";
        QTest::newRow("long extension, unknown type") << "x.averyveryverylongone" << "application/octet-stream"
                                                      << "x.averyveryverylongone" << "";
        // 196 letters and the 4 characters of ".pdf" make exactly the limit of 200 bytes. The cut
        // falls before the extension, not at the end.
        QTest::newRow("very long name, its extension kept")
            << QString(300, QLatin1Char('a')) + ".pdf" << "application/pdf" << QString(196, QLatin1Char('a')) + ".pdf"
            << "pdf";
        // Each letter takes two bytes in UTF-8: 98 * 2 + 4 = 200. A 99th letter would make 202.
        QTest::newRow("long name of two-byte letters")
            << QString(150, QChar(0x00e4)) + ".pdf" << "application/pdf" << QString(98, QChar(0x00e4)) + ".pdf"
            << "pdf";
    }
    void safeNames()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, contentType);
        QFETCH(QString, proposed);
        QFETCH(QString, extension);
        const QString name = safeAttachmentName(fileName, contentType);
        QCOMPARE(name, proposed);
        // Counted in UTF-8 bytes, not in characters, as file systems count the length of a name.
        QVERIFY(name.toUtf8().size() <= 200);
        // Takes the sender's name as it came, not the cleaned one.
        QCOMPARE(safeExtension(fileName, contentType), extension);
    }

    void readableSizes_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("none") << qint64(0) << "0 bytes";
        QTest::newRow("one") << qint64(1) << "1 byte";
        QTest::newRow("under a KB") << qint64(1023) << "1023 bytes";
        QTest::newRow("a KB") << qint64(1024) << "1.0 KB";
        QTest::newRow("under ten KB") << qint64(9 * 1024 + 512) << "9.5 KB";
        // 10200 / 1024 is 9.96, which would round to 10.0. From ten on no decimal is shown, and
        // that is decided on the rounded value.
        QTest::newRow("ten KB, rounded up") << qint64(10200) << "10 KB";
        // 1048575 bytes are 1023.999 KB. Rounded that would read "1024 KB", so the next unit is
        // used.
        QTest::newRow("just under a MB") << qint64(1048575) << "1.0 MB";
        QTest::newRow("megabytes") << qint64(15 * 1048576 + 100000) << "15 MB";
        // The first factor is 64 bits wide because the product is 2^31, one more than a 32-bit int
        // holds.
        QTest::newRow("gigabytes") << qint64(2) * 1024 * 1048576 << "2.0 GB";
        QTest::newRow("not known") << qint64(-1) << "unknown";
    }
    void readableSizes()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(readableSize(bytes), text);
    }

    void leftoversRemovedAtStart()
    {
        // What an ended session left in the copies' root: its folder with a
        // lock of a process that is gone, or with no lock at all. A folder
        // in use, a plain file and a link are left alone.
        const QString root = AttachmentCopies::copiesRoot();
        QVERIFY(QDir().mkpath(root));
        QProcess shell;
        // The shell prints its own process number. Once waitForFinished() has returned that
        // process has ended, so the number stands for an owner that is gone.
        shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("echo $$")});
        QVERIFY(shell.waitForFinished());
        const QByteArray gonePid = shell.readAllStandardOutput().trimmed();
        QVERIFY(!gonePid.isEmpty());
        const QString crashed = QDir(root).filePath(QStringLiteral("crashed"));
        const QString unlocked = QDir(root).filePath(QStringLiteral("unlocked"));
        const QString inUse = QDir(root).filePath(QStringLiteral("in-use"));
        const QString outside = m_dir.filePath(QStringLiteral("outside"));
        // Each folder holds a file, so the clean-up has to remove folders with contents, and a
        // folder wrongly removed is noticed.
        for (const QString &folder : {crashed, unlocked, inUse, outside}) {
            QVERIFY(QDir().mkpath(folder));
            QFile copy(QDir(folder).filePath(QStringLiteral("attachment-1.pdf")));
            QVERIFY(copy.open(QIODevice::WriteOnly));
            copy.write("x");
        }
        QFile lock(QDir(crashed).filePath(QStringLiteral(".lock")));
        QVERIFY(lock.open(QIODevice::WriteOnly));
        // The layout QLockFile writes: process number, program name and host name, one to a line.
        // The host must be this machine, since a process number says nothing about another one.
        lock.write(gonePid + "\ntst_attachments\n" + QSysInfo::machineHostName().toUtf8() + "\n");
        lock.close();
        QLockFile held(QDir(inUse).filePath(QStringLiteral(".lock")));
        // 0 means that the lock never counts as stale because of its age; only the end of its
        // owner could make it so.
        held.setStaleLockTime(0);
        QVERIFY(held.tryLock(0));
        QFile plain(QDir(root).filePath(QStringLiteral("note.txt")));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        // A clean-up that followed the link would empty `outside`, whose copy is checked below.
        QVERIFY(QFile::link(outside, QDir(root).filePath(QStringLiteral("link"))));

        // Opening a window is what sets off the clean-up; nothing else is called for it here.
        newFrmMail *f = openForm();
        QVERIFY(f);
        QVERIFY(!QFileInfo::exists(crashed));
        QVERIFY(!QFileInfo::exists(unlocked));
        QVERIFY(QFileInfo::exists(QDir(inUse).filePath(QStringLiteral("attachment-1.pdf"))));
        QVERIFY(QFileInfo::exists(plain.fileName()));
        QVERIFY(QFileInfo::exists(QDir(outside).filePath(QStringLiteral("attachment-1.pdf"))));
        QVERIFY(QFileInfo(QDir(root).filePath(QStringLiteral("link"))).isSymLink());
        // The window's own folder, in use, is not taken by another window's start.
        f->attachments()->openCurrent();
        QVERIFY(f->attachments()->takeAnswers());
        const QString own = f->attachments()->copiesFolder();
        QVERIFY(!own.isEmpty());
        AttachmentCopies::removeLeftovers();
        // value(0) gives an empty URL when nothing was opened, so the check fails instead of
        // reading past the list.
        QVERIFY(QFileInfo::exists(m_effects.opened.value(0).toLocalFile()));
        // The root serves the tests that follow, so what the clean-up rightly left is removed by
        // hand. Removing the link leaves its target alone.
        held.unlock();
        QDir(inUse).removeRecursively();
        QFile::remove(plain.fileName());
        QFile::remove(QDir(root).filePath(QStringLiteral("link")));
    }

    void copiesRootRefusedWhenNotPrivate()
    {
        // A root that another could enter is made private again; a root
        // that is a link is not used.
        const QString root = AttachmentCopies::copiesRoot();
        QVERIFY(QDir().mkpath(root));
        // Mode 0705: others may list the folder and enter it.
        QVERIFY(QFile::setPermissions(root, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                | QFileDevice::ReadOther | QFileDevice::ExeOther));
        newFrmMail *f = openForm();
        QVERIFY(f);
        f->attachments()->openCurrent();
        QVERIFY(f->attachments()->takeAnswers());
        QCOMPARE(m_effects.opened.size(), 1);
        QCOMPARE(modeOf(root), 0700);
        // The first window has to be gone before m_form takes the second, and its folder must
        // leave the root.
        f->close();
        flushDeletes();

        // The real folder makes way so that a link can stand under the same name.
        QVERIFY(QDir(root).removeRecursively());
        const QString elsewhere = m_dir.filePath(QStringLiteral("someone-elses"));
        QVERIFY(QDir().mkpath(elsewhere));
        QVERIFY(QFile::link(elsewhere, root));
        f = openForm();
        QVERIFY(f);
        f->attachments()->openCurrent();
        QVERIFY(f->attachments()->takeAnswers());
        // Still the count from the first window, as the records are not reset between the two.
        QCOMPARE(m_effects.opened.size(), 1); // not opened again
        QCOMPARE(m_effects.messages.size(), 1);
        QVERIFY2(m_effects.messages.first().startsWith(
                     QStringLiteral("The attachment %1 of message 1 could not be opened: ").arg(kPdfName)),
                 qPrintable(m_effects.messages.first()));
        // Nothing was written through the link, not even a lock.
        QVERIFY(QDir(elsewhere).isEmpty());
        // Removes the link itself, so that the tests after this one can have a real folder there
        // again.
        QVERIFY(QFile::remove(root));
    }

    void keyboard()
    {
        newFrmMail *f = openForm();
        QVERIFY(f);
        f->activateWindow();
        // Key events and the focus are reliable only once the window is active.
        QVERIFY(QTest::qWaitForWindowActive(f));
        // Tab from the subject reaches the list, then its two buttons, then the text.
        f->Subject->setFocus();
        QCOMPARE(QApplication::focusWidget(), f->Subject);
        QStringList reached;
        for (int i = 0; i < 4; ++i) {
            // The focus widget is asked for anew each time, because each Tab has moved it.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            reached << QApplication::focusWidget()->objectName();
        }
        QCOMPARE(reached, QStringList({"lstAttachments", "cmdSaveAttachment", "cmdOpenAttachment", "MessageText"}));
        // Enter in the list opens the line chosen there.
        f->lstAttachments->setFocus();
        // Down goes from the first line, the PDF, to the image. The ".png" below then shows that
        // Enter opened the current line and not simply the first.
        QTest::keyClick(f->lstAttachments, Qt::Key_Down);
        QTest::keyClick(f->lstAttachments, Qt::Key_Return);
        QVERIFY(f->attachments()->takeAnswers());
        QCOMPARE(m_effects.opened.size(), 1);
        QVERIFY(m_effects.opened.first().toLocalFile().endsWith(QStringLiteral(".png")));
        QVERIFY(f->isVisible()); // Enter did not end the dialog
        m_effects.answer.clear();
        // The buttons' access keys (a button pressed by its key is clicked
        // after it was shown down a moment).
        QTest::keyClick(f, Qt::Key_S, Qt::AltModifier);
        // The click comes a moment after the key, so the result is awaited and not checked at
        // once.
        QTRY_COMPARE(m_effects.questions.size(), 1);
        QCOMPARE(m_effects.questions.first().proposedName, QStringLiteral("logo.png"));
        QTest::keyClick(f, Qt::Key_O, Qt::AltModifier);
        QTRY_COMPARE(m_effects.opened.size(), 2);
        // Names for assistive technology, and the F1 help of each.
        QCOMPARE(f->lstAttachments->accessibleName(), QStringLiteral("Attachments"));
        QCOMPARE(f->cmdSaveAttachment->accessibleName(), QStringLiteral("Save Attachment As"));
        QCOMPARE(f->cmdOpenAttachment->accessibleName(), QStringLiteral("Open Attachment"));
        QCOMPARE(f->lstAttachments->property("helpContextId").toInt(), AttachmentList::ListHelpContextId);
        QCOMPARE(f->cmdSaveAttachment->property("helpContextId").toInt(), AttachmentList::SaveHelpContextId);
        QCOMPARE(f->cmdOpenAttachment->property("helpContextId").toInt(), AttachmentList::OpenHelpContextId);
    }

    void rowFitsBetweenTheHeaderAndTheText()
    {
        newFrmMail *f = openForm();
        QVERIFY(f);
        // At the design size and a wider one: the list and the buttons stand
        // under the header's last rule and above the text, side by side
        // without overlapping, the buttons inside the panes' right edge and
        // their captions whole.
        for (int extra : {0, 200}) {
            // The width grows from its present value: the first round keeps the design size, the
            // second adds 200.
            f->resize(f->width() + extra, f->height());
            const QRect list = f->lstAttachments->geometry();
            const QRect save = f->cmdSaveAttachment->geometry();
            const QRect open = f->cmdOpenAttachment->geometry();
            // QRect's bottom() and right() are the last pixel inside the rectangle, so a strict
            // comparison is enough to rule out an overlap.
            QVERIFY(list.top() > f->Underline[3]->geometry().bottom());
            QVERIFY(list.bottom() < f->MessageText->geometry().top());
            QCOMPARE(list.left(), f->MessageText->geometry().left());
            QVERIFY(list.right() < save.left());
            QVERIFY(save.bottom() < open.top());
            QCOMPARE(save.top(), list.top());
            QCOMPARE(open.bottom(), list.bottom());
            QCOMPARE(save.right(), f->MessageText->geometry().right());
            QCOMPARE(open.right(), save.right());
            // The '&' marks the access key and is not drawn, so it is left out of the width.
            // text() returns a copy, and the caption itself stays as it is.
            for (QPushButton *b : {f->cmdSaveAttachment, f->cmdOpenAttachment})
                QVERIFY2(b->width() >= b->fontMetrics().horizontalAdvance(b->text().remove(QLatin1Char('&'))),
                         qPrintable(b->objectName()));
            // Two lines show whole.
            QVERIFY(f->lstAttachments->viewport()->height()
                    >= 2 * f->lstAttachments->visualItemRect(f->lstAttachments->topLevelItem(0)).height());
        }
    }
};

// Supplies main() with an application object, which the widgets need. The include below brings in
// the meta-object code, as the test class is declared in this source file and not in a header.
QTEST_MAIN(AttachmentsTest)
#include "tst_attachments.moc"
