#include "VuvoVuvad/runtime/ErrorDescription.h"

#include "core/support/Error.h"

namespace vuvo {

namespace {

QString unknownError() {
    return QStringLiteral("An unknown error occurred.");
}

QString orUnknown(QString text) {
    return text.isEmpty() ? unknownError() : text;
}

} // namespace

QString describe(const std::exception& error) {
    if (const auto* ours = dynamic_cast<const tern::Error*>(&error)) {
        return orUnknown(QString::fromStdString(ours->description()));
    }
    const char* what = error.what();
    return orUnknown(what != nullptr ? QString::fromUtf8(what) : QString());
}

QString describe(const std::exception_ptr& error) {
    // Rethrowing an empty pointer is undefined.
    if (!error) {
        return unknownError();
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return describe(failure);
    } catch (...) {
        return unknownError();
    }
}

} // namespace vuvo
