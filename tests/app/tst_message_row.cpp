// The row rules of the archive pass on their own: from what the header parser
// left and the client's texts to the row's values and the log line's texts.
#include "row/MessageRow.h"

#include <QtTest>

namespace {

// The row is compared with these two notices character for character, so their odd wording is part
// of the expected value and a change in the rules must be matched here.
const QString ToNotice = QStringLiteral("'MAIL TO' LIST TO LONG TO LIST HERE - MOVED TO TOP OF MESSAGE");
const QString CcNotice = QStringLiteral("CC LIST TO LONG TO LIST HERE - MOVED TO TOP OF MESSAGE");

// The names a row may carry. rules() walks this list to check presence and absence, and also
// rejects a value under a name outside it, so a new column has to be added here too.
const QStringList Columns = {"MailTo", "MailFrom", "MailCC", "Subject", "MessageHeader", "Category",
                             "DomainTo", "DomainFrom", "MessageBody", "MessageRecvDate",
                             "MessageSendDate", "ReturnPath", "Attachment", "RecvDate"};

// What the header parser of a plain message leaves.
QVariantMap plainParsed()
{
    // The parser's date is two seconds earlier than the client's (17:31:40 against 17:31:42),
    // which lets a case tell which of the two filled a column.
    return {{"ReturnPath", " <alice@example.com>"},
            {"ReceivedDate", "Fri, 5 Dec 1997 17:31:40 -0800"},
            {"DomainFrom", "example"},
            {"MailTo", "bob@example.org"},
            {"DomainTo", "example"},
            {"Attachment", "Text"}};
}

// The first body line, with its arrow, is where the category comes from: "-> Sales" followed by CR
// LF gives "Sales" with the CR still attached in plainRow().
QVariantMap plainTexts()
{
    return {{"header", "From: Alice <alice@example.com>\r\nTo: bob@example.org\r\n"},
            {"body", "-> Sales\r\nHello Bob.\r\n"},
            {"sender", "Alice <alice@example.com>"},
            {"subject", "Plain one"},
            {"date", "Fri, 5 Dec 1997 17:31:42 -0800"}};
}

// The row of the plain message; cases change a few columns of it.
QVariantMap plainRow()
{
    // MailCC is left out because the plain message has no copy list and the column must then stay
    // unset. RecvDate keeps the clock time of the client's date, 17:31:42, without applying the
    // -0800 offset.
    return {{"MailTo", "bob@example.org"},
            {"MailFrom", "Alice <alice@example.com>"},
            {"Subject", "Plain one"},
            {"MessageHeader", "From: Alice <alice@example.com>\r\nTo: bob@example.org\r\n"},
            {"Category", "Sales\r"},
            {"DomainTo", "example"},
            {"DomainFrom", "example"},
            {"MessageBody", "-> Sales\r\nHello Bob.\r\n"},
            {"MessageRecvDate", "Fri, 5 Dec 1997 17:31:42 -0800"},
            {"MessageSendDate", "Fri, 5 Dec 1997 17:31:40 -0800"},
            {"ReturnPath", " <alice@example.com>"},
            {"Attachment", "Text"},
            {"RecvDate", "1997-12-05 17:31:42"}};
}

QVariantMap with(QVariantMap base, const QVariantMap &changes)
{
    // An invalid QVariant means "take this key away", any other value replaces or adds it. The
    // base is passed by value, so the shared plain maps are rebuilt unchanged for the next case.
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        if (!it.value().isValid())
            base.remove(it.key());
        else
            base.insert(it.key(), it.value());
    }
    return base;
}

// A key missing from the map becomes an empty string, so an empty map stands for a header parser
// that found nothing.
ParsedMessage parsedFrom(const QVariantMap &m)
{
    ParsedMessage pm;
    pm.ReturnPath = m.value("ReturnPath").toString();
    pm.ReceivedDate = m.value("ReceivedDate").toString();
    pm.DomainFrom = m.value("DomainFrom").toString();
    pm.MailTo = m.value("MailTo").toString();
    pm.DomainTo = m.value("DomainTo").toString();
    pm.MailCC = m.value("MailCC").toString();
    pm.Attachment = m.value("Attachment").toString();
    // Left over from the previous message: the rules must not keep them.
    pm.Category = QStringLiteral("stale category");
    pm.MessageBody = QStringLiteral("stale body");
    return pm;
}

// Whole units are added until the length is reached, then the surplus is cut: "Category" to 50
// takes seven units, 56 characters, and loses the last six. The unit must not be empty or the loop
// would not end.
QString repeated(const char *unit, int length)
{
    QString s;
    while (s.size() < length)
        s += QLatin1String(unit);
    return s.left(length);
}

} // namespace

class TestMessageRow : public QObject
{
    Q_OBJECT
private slots:
    void rules_data();
    void rules();
    void bodyIsHeldOnce();
};

void TestMessageRow::rules_data()
{
    QTest::addColumn<QVariantMap>("parsed");
    QTest::addColumn<QVariantMap>("texts");
    QTest::addColumn<QVariantMap>("row");         // column -> value; absent: not set (NULL)
    QTest::addColumn<QString>("logSender");
    QTest::addColumn<QString>("logMailTo");

    // 254 and 255 characters stand on either side of the limit: a list of 254 stays in its column,
    // one of 255 is moved to the body.
    const QString to254 = repeated("to@lists.example, ", 254);
    const QString to255 = repeated("to@lists.example, ", 255);
    const QString cc255 = repeated("cc@copies.example, ", 255);
    // The unit has 12 characters, so a cut at 60 falls right after a blank. The row's trimmed
    // value then has 59 characters and the log's 60.
    const QString longSender = repeated("Sender Name ", 70);
    const QVariant null;   // the column (or text) left out

    QTest::newRow("plain") << plainParsed() << plainTexts() << plainRow()
                           << "Alice <alice@example.com>" << "bob@example.org";
    QTest::newRow("sender over 60 cut, its blanks kept in the log")
        << plainParsed() << with(plainTexts(), {{"sender", longSender}})
        << with(plainRow(), {{"MailFrom", longSender.left(60).trimmed()}})
        << longSender.left(60) << "bob@example.org";
    QTest::newRow("blank sender")
        << plainParsed() << with(plainTexts(), {{"sender", "   "}})
        << with(plainRow(), {{"MailFrom", "Unknown sender"}}) << "Unknown sender" << "bob@example.org";
    QTest::newRow("no subject, no header")
        << plainParsed() << with(plainTexts(), {{"subject", null}, {"header", null}})
        << with(plainRow(), {{"Subject", "Subject Unknown"}, {"MessageHeader", "No Message Header"}})
        << "Alice <alice@example.com>" << "bob@example.org";
    // The cut at 100 also ends on a blank, and the expected subject keeps it: the subject is cut
    // but not trimmed.
    QTest::newRow("subject over 100 cut")
        << plainParsed() << with(plainTexts(), {{"subject", repeated("abc ", 130)}})
        << with(plainRow(), {{"Subject", repeated("abc ", 100)}})
        << "Alice <alice@example.com>" << "bob@example.org";
    // The category is still "Sales" with its CR although the body now begins with "CC: ", so it
    // has to be read from the client's body before the list is put in front.
    QTest::newRow("To of 254 stays, Cc of 255 moves in front of the body")
        << with(plainParsed(), {{"MailTo", to254}, {"MailCC", cc255}}) << plainTexts()
        << with(plainRow(), {{"MailTo", to254}, {"MailCC", CcNotice},
                             {"MessageBody", "CC: " + cc255 + "\r\n-> Sales\r\nHello Bob.\r\n"}})
        << "Alice <alice@example.com>" << to254;
    // The To list goes before the Cc list. The log gets the full list of 255 characters, not the
    // notice that replaces it in the row.
    QTest::newRow("both lists moved, empty body: the lists are the body")
        << with(plainParsed(), {{"MailTo", to255}, {"MailCC", cc255}})
        << with(plainTexts(), {{"body", null}})
        << with(plainRow(), {{"MailTo", ToNotice}, {"MailCC", CcNotice}, {"Category", "UNKNOWN"},
                             {"MessageBody", "Mail to: " + to255 + "\r\nCC: " + cc255 + "\r\n"}})
        << "Alice <alice@example.com>" << to255;
    QTest::newRow("empty body, nothing moved: no body")
        << plainParsed() << with(plainTexts(), {{"body", null}})
        << with(plainRow(), {{"Category", "UNKNOWN"}, {"MessageBody", null}})
        << "Alice <alice@example.com>" << "bob@example.org";
    QTest::newRow("category over 50 cut")
        << plainParsed()
        << with(plainTexts(), {{"body", "-> " + repeated("Category", 60) + "\r\ntext\r\n"}})
        << with(plainRow(), {{"Category", repeated("Category", 50)},
                             {"MessageBody", "-> " + repeated("Category", 60) + "\r\ntext\r\n"}})
        << "Alice <alice@example.com>" << "bob@example.org";
    // The two date columns fall back differently: the text column gets a fixed phrase, while
    // RecvDate takes the parser's 17:31:40.
    QTest::newRow("no date: the delivery date, Date Unknown as its text")
        << plainParsed() << with(plainTexts(), {{"date", null}})
        << with(plainRow(), {{"MessageRecvDate", "Date Unknown"}, {"RecvDate", "1997-12-05 17:31:40"}})
        << "Alice <alice@example.com>" << "bob@example.org";
    // The first 50 characters include the leading blank and the one after "Standard", so trimming
    // leaves 48. Trimming before the cut would let the "T" of "Time" in.
    QTest::newRow("date text over 50 cut and trimmed")
        << plainParsed()
        << with(plainTexts(), {{"date", " Fri, 5 Dec 1997 17:31:42 -0800 (Pacific Standard Time zone)"}})
        << with(plainRow(), {{"MessageRecvDate", "Fri, 5 Dec 1997 17:31:42 -0800 (Pacific Standard"}})
        << "Alice <alice@example.com>" << "bob@example.org";
    QTest::newRow("header parser left nothing: defaults")
        << QVariantMap() << plainTexts()
        << with(plainRow(), {{"MailTo", null}, {"DomainTo", "UNKNOWN"}, {"DomainFrom", "UNKNOWN"},
                             {"MessageSendDate", "Date Unknown"}, {"ReturnPath", "Return Path"},
                             {"Attachment", null}})
        << "Alice <alice@example.com>" << QString();
    // The unit has 16 characters, so 255 is fifteen units and 15 characters more: the kept value
    // ends without its closing bracket.
    QTest::newRow("return path over 255 cut")
        << with(plainParsed(), {{"ReturnPath", repeated("<rp@example.com>", 300)}}) << plainTexts()
        << with(plainRow(), {{"ReturnPath", repeated("<rp@example.com>", 255)}})
        << "Alice <alice@example.com>" << "bob@example.org";
    QTest::newRow("multipart kind is Multi")
        << with(plainParsed(), {{"Attachment", "Content-Type: multipart/mixed"}}) << plainTexts()
        << with(plainRow(), {{"Attachment", "Multi"}})
        << "Alice <alice@example.com>" << "bob@example.org";
    QTest::newRow("a lone colon is no kind")
        << with(plainParsed(), {{"Attachment", ":"}}) << plainTexts()
        << with(plainRow(), {{"Attachment", null}})
        << "Alice <alice@example.com>" << "bob@example.org";
}

void TestMessageRow::rules()
{
    QFETCH(QVariantMap, parsed);
    QFETCH(QVariantMap, texts);
    QFETCH(QVariantMap, row);
    QFETCH(QString, logSender);
    QFETCH(QString, logMailTo);

    ParsedMessage pm = parsedFrom(parsed);
    MessageRow out = MakeMessageRow(pm, MessageTexts{texts.value("header").toString(),
                                                     texts.value("body").toString(),
                                                     texts.value("sender").toString(),
                                                     texts.value("subject").toString(),
                                                     texts.value("date").toString()});
    for (const QString &column : Columns) {
        // Presence is compared before the value, because a column set to an empty string would
        // otherwise pass for one that is not set.
        QCOMPARE(out.has(column), row.contains(column));
        if (row.contains(column))
            QCOMPARE(out.value(column).toString(), row.value(column).toString());
    }
    // Every value is one of the table's columns, each set once.
    QStringList seen;
    // The list of values is walked directly, since a lookup by column name would not reveal a
    // second value for the same column.
    for (const auto &entry : out.values) {
        QVERIFY2(Columns.contains(entry.first), qPrintable(entry.first));
        QVERIFY2(!seen.contains(entry.first), qPrintable(entry.first));
        seen << entry.first;
    }
    QCOMPARE(out.logSender, logSender);
    QCOMPARE(out.logMailTo, logMailTo);
    // The stale body given by parsedFrom() must be gone from the parsed message as well, not just
    // missing from the row.
    QVERIFY(pm.MessageBody.isEmpty());
}

void TestMessageRow::bodyIsHeldOnce()
{
    // A body the body parser leaves as it is: the row holds the client's
    // text itself, not a copy of it.
    QString body = QStringLiteral("-> Big\r\n") + QString(4 * 1024 * 1024, QLatin1Char('x'));
    // Moving a QString hands over its buffer, so this address must turn up again in the row. A
    // different address there means the text was copied on the way.
    const QChar *storage = body.constData();
    ParsedMessage pm = parsedFrom(plainParsed());
    MessageTexts texts{"H: v\r\n", std::move(body), "s", "subject", "Fri, 5 Dec 1997 17:31:42 -0800"};
    MessageRow row = MakeMessageRow(pm, std::move(texts));
    QVERIFY(texts.body.isEmpty());
    QVERIFY(pm.MessageBody.isEmpty());
    // Bound by reference: a copied QVariant could share the text and make the isDetached() check
    // below fail.
    for (auto &[column, value] : row.values) {
        if (column != QLatin1String("MessageBody"))
            continue;
        // constData() gives the address of the QString inside the variant without taking a
        // reference to its text. The cast is right only while the value is stored as a QString.
        const QString *held = static_cast<const QString *>(value.constData());
        // The 8 extra characters are the first line: six for "-> Big" and two for CR LF.
        QCOMPARE(held->size(), 4 * 1024 * 1024 + 8);
        QVERIFY(held->isDetached());   // the only reference to its text
        QCOMPARE(held->constData(), storage);
        return;
    }
    QFAIL("no MessageBody value");
}

QTEST_GUILESS_MAIN(TestMessageRow)
#include "tst_message_row.moc"
