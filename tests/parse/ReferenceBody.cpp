/*
 * Reads the category from a message body, cuts attachment data out of the text and stores both
 * results in pm. Cutting happens only if pm.Attachment is neither empty nor "Nil", so the caller
 * must fill it first. Positions count from 1, and 0 means not found.
 */
#include "ReferenceBody.h"

#include "parse/TextOps.h"

using namespace TextOps;

namespace {

// Cuts every section starting at `marker` (any letter case) up to the next
// "------=", keeping the marker's first letter and the whole rest from the
// "------=" on.
void cutSections(QString &B, const QString &marker)
{
    for (;;) {
        const qsizetype D = InStrAnyCase(1, B, marker);
        if (D == 0)
            break;
        // Without a following boundary the section runs to the end of the body.
        qsizetype E = InStrAnyCase(D, B, u"------=");
        if (E == 0)
            E = B.size() + 1;
        B = Left(B, D) + Mid(B, E);
    }
}

} // namespace

void ReferenceParseBody(QString mbody, ParsedMessage &pm)
{
    QString &B = mbody;
    pm.Category = QStringLiteral("No Category");

    const qsizetype G = InStr(1, B, u"->");
    if (G != 0) {
        const qsizetype N = InStr(G, B, u"\n");
        // For "a->News\nb", G is 2 and N is 8, so four characters from position 4 give "News".
        pm.Category = N == 0 ? Trim(Mid(B, G + 2)) : Trim(Mid(B, G + 2, N - (G + 2)));
    }

    if (!pm.Attachment.isEmpty() && pm.Attachment != QLatin1String("Nil")) {
        for (;;) {
            const qsizetype U = InStr(1, B, u"\r\nbegin ");
            qsizetype M = InStr(U + 9, B, pm.Attachment);
            if (M == 0 && U != 0)
                M = InStr(U, B, u"begin 600");
            // The name must follow closely: in "\r\nbegin 644 a.txt" it starts 12 after U.
            if (!(U != 0 && M != 0 && M - U < 20))
                break;
            const qsizetype X = InStr(M, B, u"\nend\r");
            if (X == 0)
                break;
            B = Left(B, U) + Right(B, B.size() - (X + 3));
        }

        for (;;) {
            const qsizetype Q = InStr(1, B, u" =_NextPart");
            if (Q == 0)
                break;
            const qsizetype Q2 = InStr(Q + 9, B, u" =_NextPart");
            if (Q2 == 0)
                break;
            // Leaves " extPart" of the second marker, so the loop advances and the "------
            // extPart_" cut below can find it.
            B = Left(B, Q) + Right(B, B.size() - (Q2 + 3));
        }

        const qsizetype A = InStrAnyCase(1, B, u"Content-type: Application/Octet");
        if (A != 0)
            B = Left(B, A);

        cutSections(B, QStringLiteral("Content-Disposition: attachment"));
        cutSections(B, QStringLiteral("------ extPart_"));
        cutSections(B, QStringLiteral("------ =_NextPart_"));
    }

    pm.MessageBody = B;
}
