#pragma once
// SHA-256 of message bytes through libcrypto, whose code uses the CPU's SHA
// instructions where it has them: several times the speed of
// QCryptographicHash in the Qt of Debian 12, which hashes in portable C.
// The results are the same 32 bytes.
#include <QByteArray>
#include <QByteArrayView>

#include <memory>

class Sha256
{
public:
    static constexpr qsizetype Size = 32;

    // Throws std::bad_alloc when libcrypto cannot set the hash up.
    Sha256();
    ~Sha256();
    Sha256(Sha256 &&) noexcept;
    Sha256 &operator=(Sha256 &&) noexcept;

    void addData(QByteArrayView data);
    void addData(const char *data, qsizetype size) { addData(QByteArrayView(data, size)); }
    // The hash of everything added since construction or the last reset
    // (raw bytes, not hex). The object then starts again, empty.
    QByteArray result();
    void reset();

    // The hash of `data` in one call.
    static QByteArray hash(QByteArrayView data);

private:
    struct Context;
    std::unique_ptr<Context> d;
};
