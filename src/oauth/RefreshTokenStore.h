#pragma once
// Where the refresh token of one account is kept between runs (the keyring,
// or a token file for a machine without one). Asynchronous like the
// credential store: each call returns at once and `done` is called exactly
// once, from the event loop. The access token is never stored.
#include <QString>

#include <functional>

namespace OAuth {

class RefreshTokenStore
{
public:
    enum class Status {
        Ok,        // read or written
        NotFound,  // nothing kept: the account has not signed in
        Failed     // the store did not answer, refused, or the file is unsafe
    };
    struct ReadResult
    {
        Status status = Status::Failed;
        QString refreshToken;
        QString reason; // plain, for the log; never holds the token
    };
    using ReadDone = std::function<void(const ReadResult &result)>;
    using WriteDone = std::function<void(Status status, const QString &reason)>;

    virtual ~RefreshTokenStore() = default;

    virtual void read(ReadDone done) = 0;
    // Replaces the kept token (a rotated one is written before the access
    // token that came with it is used).
    virtual void write(const QString &refreshToken, WriteDone done) = 0;
    // Forgets the token (an absent one counts as removed).
    virtual void remove(WriteDone done) = 0;
    // Where it is kept, in plain words: "the keyring" or the file's path.
    virtual QString where() const = 0;
};

} // namespace OAuth
