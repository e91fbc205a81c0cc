#pragma once
// The parts of an archived message, read from its original bytes (the
// message as retrieved) with GMime: a second, side view beside the fixed
// text rules of src/parse, which fill the Messages columns and do not
// change. It lists the attachments, decides has:attachment and gives the
// text extractors the decoded bytes of each part.
//
// Part paths are the MIME part numbers as IMAP numbers them:
//   - a message that is not multipart has one part, "1";
//   - the parts of a multipart are numbered 1, 2, 3 ... below its own
//     path ("2.1", "2.2" inside part 2); the top multipart's are "1", "2";
//   - inside a message/rfc822 part "P" the encapsulated message's parts
//     are numbered as a message's are, below P: "P.1" is its body when it
//     is not multipart, "P.1", "P.2" ... its parts when it is.
//
// Listed are the leaves: every part that is not a multipart. A
// message/rfc822 part is listed too (it is a file a reader can save, with
// its own name, size and hash: the encapsulated message's bytes as they
// stand in the original) and is then walked into, its parts listed after
// it with messageDepth one more, down to PartLimits::maxMessageDepth. A
// message/rfc822 part sent in base64 or quoted-printable (which the
// standard does not allow) is a leaf only: its decoded bytes are the
// message, not walked into. A multipart whose boundary never appears has
// no parts: nothing is listed for it, and PartList::problem says so.
//
// Decoding is GMime's: base64, quoted-printable and uuencode (x-uuencode)
// by Content-Transfer-Encoding; 7bit, 8bit, binary and unknown encodings
// as they stand. Nothing is converted to another charset or line ending.
//
// Malformed input never crashes or hangs: a missing end boundary ends the
// last part at the end of the message; a boundary that never appears, bad
// base64, headers only, empty input, 8-bit bytes and NUL bytes give what
// GMime reads of them. Work and memory are bounded by PartLimits: besides
// the limits below, when a message has more than 2 * maxParts + 1000 lines
// that open a part (a line "--" and a boundary the message declares), only
// the bytes before the first line past that number are read, so that
// GMime never builds more objects than that.
//
// Thread safety: listParts and partContent may be called from several
// threads at once. GMime is set up once (the first call); each call
// parses with objects of its own and keeps no state between calls. The
// original is read in place, not copied, and must not change during the
// call.
#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <optional>

struct MessagePart {
    // The part number as IMAP numbers it: "1", "2.1", "2.3.1".
    QString path;
    // As the sender named it: Content-Disposition's filename, else
    // Content-Type's name; RFC 2231 (charsets, continuations) and RFC 2047
    // encoded words decoded. Empty when there is none. It may hold path
    // separators or "..": whoever saves the part must make a safe name.
    QString fileName;
    // Lower case, "application/pdf"; "text/plain" when the part says none.
    QString contentType;
    // Content-Type's charset parameter, lower case; empty when absent.
    QString charset;
    // "attachment", "inline" or "" (none given). A disposition that is
    // neither is "attachment", as mail readers treat one they do not know.
    QString disposition;
    // Content-ID without its angle brackets; empty when absent.
    QString contentId;
    // The decoded bytes' size and SHA-256 (32 bytes). -1 and empty when the
    // decoded bytes of the whole message passed PartLimits::maxDecodedBytes
    // before this part's end (the part is listed without them).
    qint64 decodedSize = 0;
    QByteArray sha256;
    // 0 for the parts of the message itself, 1 inside a message/rfc822
    // part of it, 2 inside one of those, ... A message/rfc822 part has the
    // depth of the message it is a part of.
    int messageDepth = 0;

    // Named, or its disposition says attachment.
    bool isAttachment() const;
    // text/plain or text/html that is not an attachment: the body.
    bool isText() const;
};

struct PartLimits {
    // Leaves listed; past it the list ends (truncated).
    int maxParts = 10000;
    // message/rfc822 parts walked into, one inside the other. A deeper one
    // is listed as a leaf, its own parts not (truncated).
    int maxMessageDepth = 3;
    // Multiparts and messages one inside the other; the parts below are
    // not listed (truncated).
    int maxNesting = 64;
    // Decoded bytes of all the listed parts together (sizes and hashes).
    qint64 maxDecodedBytes = 256LL << 20;
};

struct PartList {
    QList<MessagePart> parts;
    // A limit was reached: parts are missing from the list (or, for
    // maxDecodedBytes, their sizes and hashes).
    bool truncated = false;
    // Plain words for the operator; empty when there is nothing to say.
    // Several problems are joined with "; ". It also names a multipart
    // without parts, which is not a truncation.
    QString problem;

    // Any listed part is an attachment. When truncated, a part that is not
    // listed may be one.
    bool hasAttachment() const;
};

// Every leaf of the message (see above). Empty input gives an empty list
// with a problem; it never throws.
PartList listParts(const QByteArray &original, const PartLimits &limits = {});

// The decoded bytes of one listed part, exactly (for saving an attachment
// and for the extractors): the path as listParts gives it with the
// default limits. nullopt and a reason in *error (when error is not null)
// for a path the message has no part at, a multipart's path, or bytes
// past maxBytes.
std::optional<QByteArray> partContent(const QByteArray &original, const QString &path,
                                      QString *error, qint64 maxBytes = PartLimits{}.maxDecodedBytes);
