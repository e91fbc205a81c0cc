#include "common/Sha256.h"

#include <openssl/evp.h>

#include <new>

namespace {

// The digest is looked up once: an EVP_sha256() passed to every call would
// be fetched from the provider again by each initialisation. Kept for the
// life of the process.
const EVP_MD *sha256Digest()
{
    static EVP_MD *const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!md)
        throw std::bad_alloc();
    return md;
}

// libcrypto's calls fail only when they cannot allocate.
void check(int ok)
{
    if (ok != 1)
        throw std::bad_alloc();
}

} // namespace

struct Sha256::Context
{
    EVP_MD_CTX *ctx = nullptr;
    ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : d(std::make_unique<Context>())
{
    d->ctx = EVP_MD_CTX_new();
    if (!d->ctx)
        throw std::bad_alloc();
    reset();
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256 &&) noexcept = default;
Sha256 &Sha256::operator=(Sha256 &&) noexcept = default;

void Sha256::reset()
{
    check(EVP_DigestInit_ex2(d->ctx, sha256Digest(), nullptr));
}

void Sha256::addData(QByteArrayView data)
{
    if (!data.isEmpty())
        check(EVP_DigestUpdate(d->ctx, data.data(), size_t(data.size())));
}

QByteArray Sha256::result()
{
    QByteArray out(Size, Qt::Uninitialized);
    unsigned int length = 0;
    check(EVP_DigestFinal_ex(d->ctx, reinterpret_cast<unsigned char *>(out.data()), &length));
    reset();
    return out;
}

QByteArray Sha256::hash(QByteArrayView data)
{
    QByteArray out(Size, Qt::Uninitialized);
    unsigned int length = 0;
    check(EVP_Digest(data.data(), size_t(data.size()), reinterpret_cast<unsigned char *>(out.data()), &length,
                     sha256Digest(), nullptr));
    return out;
}
