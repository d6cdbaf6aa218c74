#pragma once

#include "core/support/Error.h"

namespace vuvo {

// Every failure of the update machinery: the description is the finished sentence the update
// window shows after "Could not check for updates:" or in place of the download's progress.
class UpdateError : public tern::Error {
public:
    using Error::Error;
};

// A signature or a public key that does not read, or a signature that does not hold.
class SignatureError : public UpdateError {
public:
    using UpdateError::UpdateError;
};

// The feed could not be fetched, is not signed by the build's key, or does not read.
class FeedError : public UpdateError {
public:
    using UpdateError::UpdateError;
};

// A package that could not be downloaded or does not match what the signed feed announced.
class PackageError : public UpdateError {
public:
    using UpdateError::UpdateError;
};

// A verified package that could not be installed; the running version is left as it was.
class InstallError : public UpdateError {
public:
    using UpdateError::UpdateError;
};

} // namespace vuvo
