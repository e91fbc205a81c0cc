#pragma once
// The multi-line reply rules, one line at a time, written for reading rather
// than speed: the reply reader must give the same bytes.
// A line ends at LF; a CR right before the LF belongs to the line end. The
// line "." ends the block; any other line starting with "." loses that dot.
// Every line comes out ending in CR LF.
#include <QByteArray>

struct ReferenceBlock
{
    bool complete = false;   // the final "." line was found
    QByteArray block;        // the lines before it, unstuffed
    qsizetype consumed = 0;  // input bytes up to and including the final line
};

inline ReferenceBlock referenceBlock(const QByteArray &input)
{
    ReferenceBlock out;
    qsizetype pos = 0;
    while (pos < input.size()) {
        const qsizetype lf = input.indexOf('\n', pos);
        if (lf < 0)
            break;
        QByteArray content = input.mid(pos, lf - pos);
        pos = lf + 1;
        if (content.endsWith('\r'))
            content.chop(1);
        if (content == ".") {
            out.complete = true;
            out.consumed = pos;
            return out;
        }
        if (content.startsWith('.'))
            content.remove(0, 1);
        out.block += content + "\r\n";
    }
    return out;
}
