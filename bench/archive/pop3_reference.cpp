// A bare POP3 client that only retrieves and deletes: the yardstick of the
// archive benchmark. It logs in with USER/PASS, reads STAT, sends its RETR
// commands pipelined (a bounded window of commands in flight), drops each
// message as soon as it has been read, then pipelines DELE for every message
// and ends with QUIT. 127.0.0.1 only; plain POP3, or with --stls the session
// is upgraded to TLS (certificate checked against CAFILE and the address)
// before the login, as ordenix-server does when the server offers it.
//
// Usage: pop3_reference [--stls CAFILE] HOST PORT LOGIN PASSWORD [WINDOW]
// Prints: "messages N bytes B" on standard output.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#ifdef REFERENCE_WITH_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int sock = -1;
std::string in;          // bytes received, not yet consumed
size_t inPos = 0;
#ifdef REFERENCE_WITH_TLS
SSL *tls = nullptr;      // set once the session runs over TLS
#endif

[[noreturn]] void die(const std::string &why)
{
    std::fprintf(stderr, "pop3_reference: %s\n", why.c_str());
    std::exit(1);
}

void sendAll(const std::string &s)
{
    size_t off = 0;
    while (off < s.size()) {
#ifdef REFERENCE_WITH_TLS
        const ssize_t n = tls ? ::SSL_write(tls, s.data() + off, int(s.size() - off))
                              : ::send(sock, s.data() + off, s.size() - off, MSG_NOSIGNAL);
#else
        const ssize_t n = ::send(sock, s.data() + off, s.size() - off, MSG_NOSIGNAL);
#endif
        if (n <= 0)
            die("send failed");
        off += size_t(n);
    }
}

bool fill()
{
    // Drop what has been consumed, but keep four bytes of look-behind for
    // the terminator search.
    if (inPos > 4 && (inPos == in.size() || inPos > (1u << 20))) {
        const size_t drop = inPos - 4;
        in.erase(0, drop);
        inPos -= drop;
    }
    char buf[1 << 16];
#ifdef REFERENCE_WITH_TLS
    const ssize_t n = tls ? ::SSL_read(tls, buf, int(sizeof buf)) : ::recv(sock, buf, sizeof buf, 0);
#else
    const ssize_t n = ::recv(sock, buf, sizeof buf, 0);
#endif
    if (n <= 0)
        return false;
    in.append(buf, size_t(n));
    return true;
}

// One line without its CR LF.
std::string readLine()
{
    for (;;) {
        const size_t e = in.find("\r\n", inPos);
        if (e != std::string::npos) {
            std::string line = in.substr(inPos, e - inPos);
            inPos = e + 2;
            return line;
        }
        if (!fill())
            die("connection closed");
    }
}

void expectOk(const char *what)
{
    const std::string line = readLine();
    if (line.compare(0, 3, "+OK") != 0)
        die(std::string(what) + ": " + line);
}

// Skips a multi-line answer up to its terminating "." line; returns the
// number of bytes it held. The terminator is CR LF "." CR LF, counting the
// CR LF that ends the line before it (for an empty answer: the status line).
size_t skipMultiLine()
{
    size_t total = 0;
    bool first = true;
    for (;;) {
        const size_t from = (first && inPos >= 2) ? inPos - 2 : inPos;
        const size_t e = in.find("\r\n.\r\n", from);
        if (e != std::string::npos) {
            if (e + 2 > inPos)
                total += e + 2 - inPos;
            inPos = e + 5;
            return total;
        }
        first = false;
        // Keep the last four bytes: the terminator may straddle two reads.
        if (in.size() > inPos + 4) {
            total += in.size() - 4 - inPos;
            inPos = in.size() - 4;
        }
        if (!fill())
            die("connection closed inside a message");
    }
}

#ifdef REFERENCE_WITH_TLS
void startTls(const char *caFile, const char *host)
{
    SSL_CTX *ctx = ::SSL_CTX_new(::TLS_client_method());
    if (!ctx || ::SSL_CTX_load_verify_locations(ctx, caFile, nullptr) != 1)
        die(std::string("cannot read the CA file ") + caFile);
    ::SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    ::SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    tls = ::SSL_new(ctx);
    if (!::X509_VERIFY_PARAM_set1_ip_asc(::SSL_get0_param(tls), host))
        die("the host must be an IPv4 address");
    ::SSL_set_fd(tls, sock);
    if (::SSL_connect(tls) != 1)
        die("TLS handshake failed");
}
#endif

} // namespace

int main(int argc, char **argv)
{
    const char *caFile = nullptr;
    if (argc > 2 && std::strcmp(argv[1], "--stls") == 0) {
#ifdef REFERENCE_WITH_TLS
        caFile = argv[2];
        argv += 2;
        argc -= 2;
#else
        die("built without TLS (OpenSSL's headers were missing)");
#endif
    }
    if (argc < 5)
        die("usage: pop3_reference [--stls CAFILE] HOST PORT LOGIN PASSWORD [WINDOW]");
    const int window = argc > 5 ? std::atoi(argv[5]) : 32;

    sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(std::atoi(argv[2])));
    if (::inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1)
        die("host must be an IPv4 address");
    if (::connect(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        die("connect failed");
    int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    expectOk("greeting");
#ifdef REFERENCE_WITH_TLS
    if (caFile) {
        sendAll("STLS\r\n");
        expectOk("STLS");
        in.clear();
        inPos = 0;
        startTls(caFile, argv[1]);
    }
#endif
    sendAll(std::string("USER ") + argv[3] + "\r\n");
    expectOk("USER");
    sendAll(std::string("PASS ") + argv[4] + "\r\n");
    expectOk("PASS");
    sendAll("STAT\r\n");
    const std::string stat = readLine();
    if (stat.compare(0, 3, "+OK") != 0)
        die("STAT: " + stat);
    const long count = std::strtol(stat.c_str() + 4, nullptr, 10);

    size_t bytes = 0;
    long sent = 0, done = 0;
    while (done < count) {
        std::string batch;
        while (sent < count && sent - done < window)
            batch += "RETR " + std::to_string(++sent) + "\r\n";
        if (!batch.empty())
            sendAll(batch);
        expectOk("RETR");
        bytes += skipMultiLine();
        ++done;
    }

    sent = done = 0;
    while (done < count) {
        std::string batch;
        while (sent < count && sent - done < window)
            batch += "DELE " + std::to_string(++sent) + "\r\n";
        if (!batch.empty())
            sendAll(batch);
        expectOk("DELE");
        ++done;
    }
    sendAll("QUIT\r\n");
    expectOk("QUIT");
    ::close(sock);
    std::printf("messages %ld bytes %zu\n", count, bytes);
    return 0;
}
