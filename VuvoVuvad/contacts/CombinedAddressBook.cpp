#include "VuvoVuvad/contacts/CombinedAddressBook.h"

#include <exception>
#include <stdexcept>
#include <utility>

namespace vuvo {

CombinedAddressBook::CombinedAddressBook(std::vector<std::unique_ptr<AddressBook>> books)
    : m_books(std::move(books)) {
    if (m_books.empty()) {
        throw std::invalid_argument("A combined address book needs at least one book.");
    }
}

AddressBook::Status CombinedAddressBook::authorizationStatus() const {
    return m_books.front()->authorizationStatus();
}

QCoro::Task<bool> CombinedAddressBook::requestAccess() {
    co_return co_await m_books.front()->requestAccess();
}

AddressBook::Enumeration CombinedAddressBook::enumeration(Properties properties) const {
    std::vector<Enumeration> passes;
    passes.reserve(m_books.size());
    for (const std::unique_ptr<AddressBook>& book : m_books) {
        passes.push_back(book->enumeration(properties));
    }
    return [passes = std::move(passes)](const ContactVisitor& visit) {
        std::int64_t skipped = 0;
        std::exception_ptr firstError;
        for (const Enumeration& pass : passes) {
            try {
                skipped += pass(visit);
            } catch (...) {
                if (!firstError) {
                    firstError = std::current_exception();
                }
            }
        }
        if (firstError) {
            std::rethrow_exception(firstError);
        }
        return skipped;
    };
}

} // namespace vuvo
