#pragma once
// The commands of one POP3 session in the order their replies will come, and
// the rule for when each may be written:
// - a gated command waits until every earlier reply has arrived;
// - without PIPELINING (as last advertised by CAPA) every command is gated:
//   one command on the wire at a time;
// - nothing is written past a command that is still waiting;
// - a held command (one whose text is not known yet) waits, and so does
//   everything after it, until release() gives it its text;
// - an AUTH exchange (Auth, AuthResponse) is alone on the wire: it is
//   written only when no other reply is awaited, and nothing follows it
//   until its last reply has arrived, whatever PIPELINING says. Its lines
//   after the first go out through continueFront().
// Pure bookkeeping: the client writes what takeWritable() hands out.
#include <QByteArray>

#include <deque>
#include <vector>

class Pop3CommandQueue
{
public:
    enum class Kind {
        Greeting, Capa, Stls, User, Pass,
        Auth,          // "AUTH NAME": its reply is "+" (go on), +OK or -ERR
        AuthResponse,  // a later line of the AUTH exchange (the response, an answer)
        Stat, List, Uidl, Retr, Dele, Quit
    };

    // Whether commands of this kind are alone on the wire (see above).
    static bool alone(Kind kind) { return kind == Kind::Auth || kind == Kind::AuthResponse; }

    struct Command
    {
        Kind kind = Kind::Greeting;
        int message = 0;      // RETR and DELE
        QByteArray text;      // the command line, CR LF included; empty for the greeting
        bool gated = false;
        bool held = false;    // waits for its text (release())
        bool sent = false;
    };

    // Whether the server takes pipelined commands (PIPELINING in CAPA).
    void setPipelining(bool on) { m_pipelining = on; }
    bool pipelining() const { return m_pipelining; }

    void push(Kind kind, const QByteArray &text, bool gated, int message = 0);
    // The greeting: a reply awaited without a command.
    void pushGreeting();
    // A command whose text comes later (AUTH once the mechanism is known):
    // its place in the order is kept, nothing after it is written before it.
    void pushHeld(Kind kind, bool gated);
    // Gives the first held command of `kind` its text; false when there is
    // none (it was dropped meanwhile).
    bool release(Kind kind, const QByteArray &text);
    // The reply at the front asked for more of the same exchange (a SASL
    // "+"): the front command becomes `kind` with the line `text`, first in
    // line, to be written by the next takeWritable(); its reply takes the
    // front's place. Only for a front command that is alone on the wire.
    void continueFront(Kind kind, const QByteArray &text);

    // The bytes of every command that may be written now, marked as sent.
    QByteArray takeWritable();

    bool empty() const { return m_queue.empty(); }
    // The command whose reply comes next; only when frontSent().
    const Command &front() const { return m_queue.front(); }
    bool frontSent() const { return !m_queue.empty() && m_queue.front().sent; }
    Command popFront();

    // Commands written whose reply has not arrived.
    size_t awaiting() const { return m_sent; }
    size_t size() const { return m_queue.size(); }
    bool contains(Kind kind) const;

    // Removes the commands not yet written and returns them.
    std::vector<Command> dropUnsent();
    void clear();

private:
    std::deque<Command> m_queue;
    size_t m_sent = 0;  // the commands at the front already written
    bool m_pipelining = false;
};
