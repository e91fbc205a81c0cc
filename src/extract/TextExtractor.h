#pragma once
// The pure extractors: bytes in, text out, in this process. The program
// never calls this on an attachment itself: it runs ordenix-extract, which
// calls it inside its sandbox (TextExtraction.h). Tests call it directly.
//
// The format is decided by the bytes. The declared content type and the
// file name are hints only:
//   - "%PDF-" in the first 1024 bytes is a PDF; "PK\3\4" is a zip file,
//     read as DOCX/XLSX/PPTX when it has [Content_Types].xml and the part
//     of that kind, as ODT/ODS/ODP/ODG when its "mimetype" entry says so,
//     and as a plain zip file otherwise; "{\rtf" is RTF; known binary
//     signatures (images, audio, video, programs, other archives, the old
//     Office compound files) are Unsupported.
//   - bytes without a signature are text when they hold no NUL and few
//     control characters: HTML when they start with a tag such as <html>,
//     <!DOCTYPE html>, <head>, <body>, or when declared text/html and
//     starting with "<"; plain text otherwise.
//   - a file named or declared as a PDF (or DOCX, ...) whose bytes are a zip
//     file is read as the zip file it is. Bytes that are of no format
//     that is read are Failed when the name or type said a format that is
//     read ("the attachment is called a PDF, but its bytes are not one"),
//     Unsupported otherwise.
//
// Charsets of text and HTML: a byte-order mark wins; then the declared
// charset if iconv knows it (ISO-8859-1 and US-ASCII read as windows-1252,
// as mail readers do); for HTML then a <meta charset> in the first 1024
// bytes; otherwise UTF-8 when the bytes are valid UTF-8, windows-1252 when
// they are not. Bytes invalid in the chosen charset become U+FFFD.
//
// PDF: a PDF that needs a password to open is Encrypted; one encrypted with
// an empty user password (restrictions only) opens without one and is read.
#include "extract/ExtractedText.h"

ExtractedText extractText(const QByteArray &bytes, const QString &contentType,
                          const QString &charset, const QString &fileName,
                          const ExtractLimits &limits = ExtractLimits());
