/*
 * Cuts the header fields of a mail out of its raw text by searching for markers and copying what
 * lies between them. ZarvoParseHeader fills a ParsedMessage step by step and asks
 * CheckForAttachment2 for the content kind last. Positions are 1-based and 0 means not found;
 * using such a 0 as a search start, or a negative length in Mid, throws TextOpError. It has to run
 * before ZarvoParseBody, which reads the Attachment text set here.
 */
#include "parse/Parsers.h"
#include "parse/TextOps.h"

using namespace TextOps;

namespace {

const QString CR = QStringLiteral("\r");
const QString LF = QStringLiteral("\n");

} // namespace

int ZarvoParseHeader(const QString &mheader, ParsedMessage &pm, const LogFn &log)
{
    const QString &H = mheader;

    // Cleared first, so after a failure the steps not reached leave empty fields instead of an
    // earlier message's text.
    pm.ReturnPath.clear();
    pm.ReceivedDate.clear();
    pm.DomainFrom.clear();
    pm.MailTo.clear();
    pm.DomainTo.clear();
    pm.MailCC.clear();
    pm.Attachment.clear();

    try {
        // Return path: the rest of the "Return-Path:" line, untrimmed.
        {
            const qsizetype R = InStr(1, H, u"Return-Path:");
            // Without a Return-Path line R is 0 and this search throws, so the whole header fails
            // with 0.
            const qsizetype E = InStr(R, H, CR);
            pm.ReturnPath = Mid(H, R + 12, E - (R + 12));
        }

        // Received date: behind the semicolon after "for <", to the line end.
        {
            const qsizetype F = InStr(1, H, u"for <");
            if (F != 0) {
                qsizetype S = InStr(F, H, u";");
                const qsizetype C = InStr(S + 1, H, CR);
                if (C < S + 2)
                    S = F;
                if (S != 0)
                    pm.ReceivedDate = Mid(H, S + 2, C - (S + 2));
            }
        }

        // Sender domain: from the first "@" to the next "." or a bracketed literal.
        {
            const qsizetype A = InStr(1, H, u"@");
            const qsizetype D = InStr(A, H, u".");
            pm.DomainFrom = Mid(H, A + 1, D - (A + 1));
            if (Contains(pm.DomainFrom, u"[")) {
                const qsizetype B = InStr(A, H, u"]");
                pm.DomainFrom = Mid(H, A + 1, B - A);
            }
        }

        // Recipients: a "To:" line, else after "Reply-To:", else the "for <" trace.
        {
            qsizetype T = InStr(1, H, u"\nTo:");
            if (T == 0) {
                const qsizetype P = InStr(1, H, u"Reply-To:");
                // P + 10 starts behind "Reply-To: ", whose own "To: " would otherwise match.
                T = InStr(P + 10, H, u"To: ");
                if (T == 0)
                    T = InStr(1, H, u"for <");
            }
            qsizetype E = InStr(T, H, CR);
            if (E == 0)
                E = H.size() + 1;
            // The offset 4 fits all three markers: both "To:" forms are passed whole, while "for
            // <" keeps its "<".
            pm.MailTo = Trim(Mid(H, T + 4, E - (T + 4)));
        }

        // Recipient domain: the first label after the "@" of the recipient line.
        {
            const qsizetype A = InStr(1, pm.MailTo, u"@");
            if (A == 0) {
                pm.DomainTo = QStringLiteral("UNKNOWN");
            } else {
                const qsizetype D = InStr(A, pm.MailTo, u".");
                if (D == 0)
                    pm.DomainTo = QStringLiteral("UNKNOWN");
                else
                    pm.DomainTo = Mid(pm.MailTo, A + 1, D - (A + 1));
            }
        }

        // Copies: the rest of the first "CC: " line in any letter case, untrimmed.
        {
            // UpperCase maps unit by unit and keeps the length, so K is valid in H as well.
            const qsizetype K = InStr(1, UpperCase(H), u"CC: ");
            if (K == 0) {
                pm.MailCC.clear();
            } else {
                qsizetype E = InStr(K, H, CR);
                if (E == 0)
                    E = H.size() + 1;
                pm.MailCC = Mid(H, K + 4, E - (K + 4));
            }
        }

        pm.Attachment = Trim(CheckForAttachment2(H));
        return -1;
    } catch (const TextOpError &error) {
        // An empty LogFn is allowed; calling one would throw out of this handler.
        if (log)
            log(QStringLiteral("Error parsing header - ") + error.description()
                + QStringLiteral("\r\n"));
        return 0;
    }
}

QString CheckForAttachment2(const QString &temp)
{
    static const QString markers[] = {
        QStringLiteral("content-type: "),
        QStringLiteral("-attachment: "),
        QStringLiteral("=_nextpart "),
        QStringLiteral("x -finfo: "),
    };
    try {
        const QString &H = temp;
        const QString L = LowerCase(H);

        qsizetype at = 0;
        qsizetype markerLength = 0;
        for (const QString &marker : markers) {
            // Markers are tried in array order, so an earlier entry wins even when a later one
            // stands nearer the start.
            at = InStr(1, L, marker);
            if (at != 0) {
                markerLength = marker.size();
                break;
            }
        }
        if (at == 0)
            return QString();

        QString W = Mid(H, at + markerLength, 101);
        const qsizetype S = InStr(1, W, u" ");
        // Without a space in these 101 characters S is 0, Left gets -1 and throws, and the result
        // is "Unknown". For "image/png; name=" the word is "image/png;", semicolon included.
        W = Left(W, S - 1);
        if (Contains(LowerCase(W), u"multipart"))
            W = QStringLiteral("Multiple");
        if (Contains(LowerCase(W), u"text/plain"))
            W = QStringLiteral("Text");
        return W;
    } catch (const TextOpError &) {
        return QStringLiteral("Unknown");
    }
}
