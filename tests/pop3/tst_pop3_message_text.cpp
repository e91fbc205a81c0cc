// Character decoding of message bytes and RFC 2047 encoded words.
#include "parse/MessageText.h"
#include "pop3/Pop3MessageStore.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QtTest>

// Checks how raw message bytes and header values become text, by calling Pop3Text and
// Pop3MessageStore::decode directly without a server. Most tests read rows of input and expected
// text from their _data function. The piecewise test reuses the rows of decodeBytes, so both ways
// of decoding must agree, while decodeFromFrame takes the result of decodeMessage as its
// reference. The rule behind the byte tests is all or nothing: the whole input is UTF-8, or every
// byte of it is read as Latin-1.
class TestPop3MessageText : public QObject
{
    Q_OBJECT
private slots:
    void decodeBytes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("ASCII") << QByteArray("plain\r\n") << QStringLiteral("plain\r\n");
        QTest::newRow("UTF-8") << QByteArray("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80")
                               << QString::fromUtf8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
        // The literal is split because a hex escape takes in all hex digits that follow, and the
        // letter a is one. The mark must come out as U+FEFF, not vanish.
        QTest::newRow("byte order mark kept") << QByteArray("\xef\xbb\xbf" "a")
                                              << (QString(QChar(0xfeff)) + u'a');
        // The explicit length 3 is needed, since a length taken from the literal would stop at the
        // NUL.
        QTest::newRow("NUL kept") << QByteArray("a\0b", 3) << QString::fromUtf16(u"a\0b", 3);
        // Not valid UTF-8: every byte becomes the Latin-1 character.
        QTest::newRow("lone continuation") << QByteArray("a\x80z") << QString::fromLatin1("a\x80z");
        QTest::newRow("bad second byte") << QByteArray("\xc3\x28") << QString::fromLatin1("\xc3\x28");
        // These two bytes would spell a slash (0x2f) in a longer form than needed, which UTF-8
        // forbids.
        QTest::newRow("overlong") << QByteArray("\xc0\xaf") << QString::fromLatin1("\xc0\xaf");
        QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << QString::fromLatin1("\xed\xa0\x80");
        // e2 82 are the first two bytes of the three-byte euro sign e2 82 ac.
        QTest::newRow("cut at the end") << QByteArray("abc\xe2\x82")
                                        << QString::fromLatin1("abc\xe2\x82");
        // The single bad byte e9 decides for the whole text, so the valid pair c3 a9 before it
        // also turns into two Latin-1 characters.
        QTest::newRow("mixed") << QByteArray("\xc3\xa9 \xe9") << QString::fromLatin1("\xc3\xa9 \xe9");
    }

    void decodeBytes()
    {
        QFETCH(QByteArray, bytes);
        QTEST(Pop3Text::decodeBytes(bytes), "text");
    }

    // Bytes handed over in pieces decode to the same text, wherever the
    // pieces are cut (inside a sequence too); the source is asked again only
    // when the bytes are not UTF-8.
    void decodeBytesInPieces_data() { decodeBytes_data(); }
    void decodeBytesInPieces()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        // Stateless makes a sequence cut off at the end count as an error instead of being kept
        // for a next call. ConvertInitialBom keeps a leading byte order mark in the text, as the
        // table expects.
        QStringDecoder check(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
        const QString once = check.decode(bytes);
        const bool utf8 = !check.hasError() && once == text;
        // Tries every piece size from one byte up to the whole input, so each multi-byte sequence
        // is cut at each of its inner positions at least once.
        for (qsizetype piece = 1; piece <= qMax<qsizetype>(bytes.size(), 1); ++piece) {
            int asked = 0;
            // Each call starts again at the first byte, which the second pass relies on. The last
            // piece may be short: 9 bytes in pieces of 4 arrive as 4, 4 and 1.
            auto source = [&](const Pop3Text::ByteSink &sink) {
                ++asked;
                for (qsizetype pos = 0; pos < bytes.size(); pos += piece)
                    sink(QByteArrayView(bytes).sliced(pos, qMin(piece, bytes.size() - pos)));
            };
            QCOMPARE(Pop3Text::decodeBytes(source, bytes.size()), text);
            // One pass is enough for UTF-8. Otherwise the first pass finds the error and a second
            // one reads the bytes again as Latin-1.
            QCOMPARE(asked, utf8 ? 1 : 2);
        }
    }

    void decodeBytesInPiecesRefusesMore()
    {
        // Delivers four bytes where the caller announces three; the surplus must raise an
        // exception rather than be cut off or written past the announced size.
        auto source = [](const Pop3Text::ByteSink &sink) { sink("abcd"); };
        QVERIFY_THROWS_EXCEPTION(std::length_error, Pop3Text::decodeBytes(source, 3));
    }

    // The worker's decoding of a message whose frame is too large to be held
    // beside its bytes (here any frame is): the texts come from the frame and
    // are those decoded from the bytes.
    void decodeFromFrame_data()
    {
        QTest::addColumn<QByteArray>("raw");
        const QByteArray head = "From: =?utf-8?Q?J=C3=B6rg?= <j@example.org>\r\nSubject: big\r\n"
                                "Date: Mon, 7 Dec 2026 10:00:00 +0100\r\n\r\n";
        QTest::newRow("UTF-8") << head + "caf\xc3\xa9 \xe2\x82\xac\r\n";
        QTest::newRow("Latin-1") << head + "caf\xe9\r\n";
        QTest::newRow("no body") << QByteArray("Subject: only a header\r\n");
        QTest::newRow("empty") << QByteArray();
        // Random base64 lines (hardly compressible), with multi-byte
        // characters all through, so that some fall across the pieces the
        // frame is read back in.
        QByteArray body;
        // The fixed seed gives the same bytes on every run, so a failure can be repeated.
        QRandomGenerator gen(7);
        // 57 bytes make exactly 76 base64 characters without padding. With the six bytes of the
        // two characters and CR LF, a line is 84 bytes.
        QByteArray chunk(57, Qt::Uninitialized);
        while (body.size() < 3 * 1024 * 1024) {
            for (char &c : chunk)
                c = char(gen.bounded(256));
            body += chunk.toBase64() + "\xf0\x9f\x98\x80\xc3\xa9\r\n";
        }
        QTest::newRow("3 MB that hardly compresses") << head + body;
        QByteArray latin = head + body;
        // The tenth byte from the end is a base64 character just before the last multi-byte pair.
        // An e9 followed by ASCII is invalid, so the error shows only after almost 3 MB have
        // decoded well.
        latin[latin.size() - 10] = char(0xe9);
        QTest::newRow("3 MB, one byte not UTF-8") << latin;
    }

    void decodeFromFrame()
    {
        QFETCH(QByteArray, raw);
        // A limit of 2 to the power of 40 bytes is above any frame here, so this call holds the
        // frame beside the bytes; the limit 0 below forces the other path.
        const Pop3MessageStore::Decoded held = Pop3MessageStore::decode(QByteArray(raw), qsizetype(1) << 40);
        const Pop3MessageStore::Decoded streamed = Pop3MessageStore::decode(QByteArray(raw), 0);
        const Pop3Text::MessageTexts direct = Pop3Text::decodeMessage(QByteArray(raw));
        for (const Pop3MessageStore::Decoded *d : {&held, &streamed}) {
            QCOMPARE(d->texts.header, direct.header);
            QCOMPARE(d->texts.body, direct.body);
            QCOMPARE(d->texts.sender, direct.sender);
            QCOMPARE(d->texts.subject, direct.subject);
            QCOMPARE(d->texts.date, direct.date);
            // Size and hash describe the raw message, not the frame kept in original.
            QCOMPARE(d->originalSize, qint64(raw.size()));
            QCOMPARE(d->sha256, QCryptographicHash::hash(raw, QCryptographicHash::Sha256));
        }
        QCOMPARE(streamed.original, held.original);
        // Makes sure the large rows really produce a large frame. 57 random bytes in each 84-byte
        // line leave about 68 percent that cannot be squeezed out, well above the half required.
        if (raw.size() > 1000000)
            QVERIFY2(streamed.original.size() > raw.size() / 2, "the body should hardly compress");
    }

    void encodedWords_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("decoded");
        const auto u = [](const char *s) { return QString::fromUtf8(s); };
        QTest::newRow("no words") << "Plain subject = ? fine" << "Plain subject = ? fine";
        // In Q encoding an underscore stands for a space.
        QTest::newRow("Q") << "=?UTF-8?Q?Gr=C3=BC=C3=9Fe_aus_Wien?=" << u("Gr\xc3\xbc\xc3\x9f" "e aus Wien");
        QTest::newRow("B") << "=?utf-8?b?4oKsIDEwMA==?=" << u("\xe2\x82\xac 100");
        QTest::newRow("B without padding") << "=?utf-8?B?4oKsIDEwMA?=" << u("\xe2\x82\xac 100");
        QTest::newRow("Latin-1") << "=?iso-8859-1?q?caf=E9?=" << u("caf\xc3\xa9");
        // Byte 80 is the euro sign in windows-1252 but a control character in Latin-1, so the
        // named charset must really be used.
        QTest::newRow("windows-1252") << "=?windows-1252?Q?=80_5?=" << u("\xe2\x82\xac 5");
        QTest::newRow("ISO-8859-15") << "=?ISO-8859-15?Q?=A4?=" << u("\xe2\x82\xac");
        QTest::newRow("language suffix") << "=?utf-8*de?Q?=C3=A4?=" << u("\xc3\xa4");
        QTest::newRow("text around words") << "Re: =?utf-8?Q?=C3=A4?= and more"
                                           << u("Re: \xc3\xa4 and more");
        // White space between two decoded words is dropped, while the row above keeps the spaces
        // next to ordinary text.
        QTest::newRow("space between words dropped")
            << "=?utf-8?Q?a?= =?utf-8?Q?b?=\t =?iso-8859-1?Q?c?=" << "abc";
        // w4Rw holds the bytes c3 84 70 and ZmVs the letters fel, so each word is complete by
        // itself.
        QTest::newRow("character split over two words")
            << "=?utf-8?B?w4Rw?= =?utf-8?B?ZmVs?=" << u("\xc3\x84pfel");
        // Neither word is valid UTF-8 alone; the bytes of neighbouring words in one charset have
        // to be joined before they are decoded.
        QTest::newRow("split UTF-8 sequence") << "=?utf-8?Q?=C3?= =?utf-8?Q?=84?=" << u("\xc3\x84");
        // The space stays because the word on its left was not decoded and counts as ordinary
        // text.
        QTest::newRow("unknown charset stays") << "=?x-no-such-set?Q?abc?= =?utf-8?Q?d?="
                                               << "=?x-no-such-set?Q?abc?= d";
        QTest::newRow("bad base64 stays") << "=?utf-8?B?!!!!?=" << "=?utf-8?B?!!!!?=";
        QTest::newRow("bad Q escape stays") << "=?utf-8?Q?a=ZZ?=" << "=?utf-8?Q?a=ZZ?=";
        QTest::newRow("unknown encoding stays") << "=?utf-8?X?abc?=" << "=?utf-8?X?abc?=";
        QTest::newRow("unterminated") << "=?utf-8?Q?abc" << "=?utf-8?Q?abc";
        QTest::newRow("space inside is no word") << "=?utf-8?Q?a b?=" << "=?utf-8?Q?a b?=";
        // An encoded word is at most 75 characters long.
        const QString word75 = "=?us-ascii?Q?" + QString(60, u'a') + "?=";
        // 13 characters up to the text, 60 letters and the closing 2 make 75; one more letter
        // below and the word is left as it is.
        QTest::newRow("word of 75 characters") << word75 << QString(60, u'a');
        const QString word76 = "=?us-ascii?Q?" + QString(61, u'a') + "?=";
        QTest::newRow("word of 76 characters stays") << word76 << word76;
        // After a failed start the search goes on right behind it, so the word inside is still
        // found and only the first two characters remain.
        QTest::newRow("word after a broken start") << "=?=?utf-8?Q?x?=" << "=?x";
        QTest::newRow("question mark in the text") << "=?utf-8?Q?a?b?=" << "=?utf-8?Q?a?b?=";
    }

    void encodedWords()
    {
        QFETCH(QString, value);
        QTEST(Pop3Text::decodeEncodedWords(value), "decoded");
    }

    void encodedWordsLinear_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("decoded");
        QTest::newRow("16,000 starts") << QString("=?").repeated(16000) << QString("=?").repeated(16000);
        QTest::newRow("16,000 unfinished words")
            << QString("=?a?q?").repeated(16000) << QString("=?a?q?").repeated(16000);
        const QString word = "=?utf-8?q?x?= ";
        // A word with its space is 14 characters, which gives 74,898 words in 1 MB. The spaces
        // between them are dropped and only the last one, with no word after it, remains in the
        // expected text.
        const qsizetype words = (1 << 20) / word.size();
        QTest::newRow("1 MB of unfinished words")
            << QString("=?utf-8?q?x").repeated((1 << 20) / 11) << QString("=?utf-8?q?x").repeated((1 << 20) / 11);
        QTest::newRow("1 MB of words") << word.repeated(words) << QString(words - 1, u'x') + "x ";
        QTest::newRow("1 MB after one start")
            << "=?utf-8?q?" + QString(1 << 20, u'z') << "=?utf-8?q?" + QString(1 << 20, u'z');
    }

    // Decoding looks at most 75 characters past each "=?": large values that
    // took seconds to minutes decode at once (the bound is generous).
    void encodedWordsLinear()
    {
        QFETCH(QString, value);
        QElapsedTimer clock;
        clock.start();
        const QString decoded = Pop3Text::decodeEncodedWords(value);
        // The time is taken before the comparison, so comparing the long strings does not count.
        const qint64 ms = clock.elapsed();
        QTEST(decoded, "decoded");
        QVERIFY2(ms < 2000, qPrintable(QString::number(ms)));
    }

    void headerField_data()
    {
        QTest::addColumn<QString>("header");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("value");
        QTest::newRow("absent") << "From: a\r\n" << "Subject" << "";
        // The name must be followed by the colon, or by white space and then the colon, not merely
        // start the line.
        QTest::newRow("name is a prefix of another") << "Subjects: no\r\nSubject: yes\r\n"
                                                     << "Subject" << "yes";
        QTest::newRow("space before colon") << "Subject : spaced\r\n" << "Subject" << "spaced";
        // A line that begins with a space continues the field above, even when it looks like a
        // field itself.
        QTest::newRow("continuation of another field") << "X-A: 1\r\n Subject: no\r\n" << "Subject"
                                                       << "";
        // An empty field and an absent one both compare equal to the empty string here.
        QTest::newRow("empty value") << "Subject:\r\nFrom: x\r\n" << "Subject" << "";
        QTest::newRow("last line without CR LF") << "From: a\r\nDate: d" << "Date" << "d";
    }

    void headerField()
    {
        QFETCH(QString, header);
        QFETCH(QString, name);
        QTEST(Pop3Text::headerField(header, name), "value");
    }
};

QTEST_GUILESS_MAIN(TestPop3MessageText)
#include "tst_pop3_message_text.moc"
