// Writes a batch of generated mail messages, one file per message, for the
// archive benchmark: mostly plain messages of 2-20 KB, one in twenty a
// multipart message with a base64 attachment of 100 KB-1 MB, one in a
// hundred with a uuencoded block. Deterministic for a given seed.
//
// Usage: gen_mailbox DIR COUNT [SEED]
// Prints: "messages N bytes B" on standard output.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

// Builds each message as one string in memory, writes it to its own numbered file and adds its
// size to the total printed at the end. main seeds the shared generator once, then appends header
// lines, a text body and, depending on the index, a base64 or uuencoded part made by the helpers.
// The index fixes the kind of message, the sender, the subject and the date, while the generator
// supplies word choice, lengths and encoded data. All draws come from this one generator, so
// adding, removing or reordering a draw changes what later messages contain for the same seed.
std::mt19937_64 rng;

// Both ends are included, and lo must not exceed hi. The standard fixes the engine's sequence but
// not the distribution's algorithm, so byte counts compare well only between builds that use the
// same standard library.
size_t uniform(size_t lo, size_t hi)
{
    return std::uniform_int_distribution<size_t>(lo, hi)(rng);
}

const char *const Words[] = {
    "archive", "mailbox", "order", "invoice", "meeting", "report", "server", "quarterly",
    "shipment", "customer", "payment", "delivery", "schedule", "project", "update",
    "review", "contract", "budget", "support", "request", "the", "and", "for", "with",
    "please", "find", "attached", "regarding", "next", "week", "thanks", "kind"};

std::string textLines(size_t bytes)
{
    std::string out;
    std::string line;
    // The size is tested between lines, so the text ends on a full line and may overrun bytes by
    // up to 74.
    while (out.size() < bytes) {
        line.clear();
        while (line.size() < 66)
            line += std::string(Words[uniform(0, std::size(Words) - 1)]) + ' ';
        // Turns the space after the last word into the line end. Lines are 66 to 75 bytes long
        // with it, since the longest word adds nine letters and a space to at most 65.
        line.back() = '\n';
        out += line;
    }
    return out;
}

std::string base64Lines(size_t rawBytes)
{
    static const char T[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(rawBytes * 4 / 3 + rawBytes / 57 + 8);
    size_t col = 0;
    for (size_t i = 0; i < rawBytes; i += 3) {
        // One draw gives four six-bit indexes from its low 24 bits. Groups are written whole and
        // without padding, so 100 raw bytes become 34 groups, or 136 characters.
        const uint32_t v = uint32_t(rng());
        for (int k = 0; k < 4; ++k)
            out += T[(v >> (6 * k)) & 63];
        col += 4;
        // 19 groups of four fill a line. Resetting col here keeps the check after the loop from
        // adding an empty line.
        if (col == 76) {
            out += '\n';
            col = 0;
        }
    }
    if (col)
        out += '\n';
    return out;
}

std::string uuLines(size_t rawBytes)
{
    std::string out;
    for (size_t done = 0; done < rawBytes; done += 45) {
        // The length character of a full line: 32 + 45 is 'M', and the 60 characters after it
        // carry 45 bytes at six bits each. The last line is full too, so 100 raw bytes give three
        // lines.
        out += char(32 + 45);
        // Draws from 33 to 96, which writes a zero group as a backquote rather than a space.
        for (int k = 0; k < 60; ++k)
            out += char(33 + uniform(0, 63));
        out += '\n';
    }
    out += "`\nend\n";
    return out;
}

std::string dateText(size_t i)
{
    static const char *const Days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char *const Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    // The parts cycle separately with the index, and the weekday is not worked out from the date:
    // index 1 gives "Tue, 2 Feb 2026 01:01:07 +0100". Days stop at 28, so they exist in all
    // months.
    std::snprintf(buf, sizeof buf, "%s, %zu %s 2026 %02zu:%02zu:%02zu +0100", Days[i % 7],
                  1 + i % 28, Months[i % 12], i % 24, i % 60, (i * 7) % 60);
    return buf;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: gen_mailbox DIR COUNT [SEED]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const size_t count = std::strtoul(argv[2], nullptr, 10);
    // Without SEED a fixed default is used, so plain runs repeat as well.
    rng.seed(argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1997);

    size_t total = 0;
    for (size_t i = 1; i <= count; ++i) {
        const std::string date = dateText(i);
        std::string m;
        m += "Return-Path: <sender" + std::to_string(i % 97) + "@example.com>\n";
        m += "Received: from mx.example.com by pop.example.org for <archive@example.org>; " + date + "\n";
        m += "From: Sender " + std::to_string(i % 97) + " <sender" + std::to_string(i % 97) + "@example.com>\n";
        m += "To: archive@example.org\n";
        if (i % 3 == 0)
            m += "Cc: team@example.net, boss@example.net\n";
        m += "Subject: Message " + std::to_string(i) + " about the " + Words[i % std::size(Words)] + "\n";
        m += "Date: " + date + "\n";
        m += "Message-ID: <bench." + std::to_string(i) + "@example.com>\n";
        m += "MIME-Version: 1.0\n";
        const std::string text = "-> Category " + std::to_string(i % 13) + "\n" + textLines(uniform(2000, 20000));
        // The two special kinds cannot collide: an index with remainder 7 modulo 100 also leaves 7
        // modulo 20.
        if (i % 20 == 0) {
            const std::string b = "----=_NextPart_000_" + std::to_string(i);
            m += "Content-Type: multipart/mixed; boundary=\"" + b + "\"\n\n";
            m += "This is a multi-part message in MIME format.\n\n--" + b + "\n";
            m += "Content-Type: text/plain; charset=us-ascii\n\n" + text + "\n--" + b + "\n";
            m += "Content-Type: application/octet-stream; name=\"data.bin\"\n";
            m += "Content-Transfer-Encoding: base64\n";
            m += "Content-Disposition: attachment; filename=\"data.bin\"\n\n";
            m += base64Lines(uniform(100 * 1024, 1024 * 1024));
            m += "\n--" + b + "--\n";
        } else if (i % 100 == 7) {
            m += "Content-Type: text/plain; charset=us-ascii\n\n" + text;
            m += "\nbegin 600 data.bin\n" + uuLines(uniform(20000, 60000)) + "\nThat was the file.\n";
        } else {
            m += "Content-Type: text/plain; charset=us-ascii\n\n" + text;
        }

        char name[32];
        std::snprintf(name, sizeof name, "/%08zu.eml", i);
        FILE *f = std::fopen((dir + name).c_str(), "wb");
        // The close is tested too, because buffered data may reach the file only then. DIR must
        // exist beforehand, as nothing here creates it.
        if (!f || std::fwrite(m.data(), 1, m.size(), f) != m.size() || std::fclose(f) != 0) {
            std::fprintf(stderr, "gen_mailbox: cannot write %s%s\n", dir.c_str(), name);
            return 1;
        }
        total += m.size();
    }
    std::printf("messages %zu bytes %zu\n", count, total);
    return 0;
}
