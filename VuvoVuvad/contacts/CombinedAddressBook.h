#pragma once

#include "VuvoVuvad/contacts/AddressBook.h"

#include <memory>
#include <vector>

namespace vuvo {

// Several address books read as one (an iPhone backup's beside the vCard folder): the
// authorisation and the question are the first one's, which the others share; a pass visits the
// books in the order given, so that on a conflict the contact bridge keeps the later book's
// contact. A book that cannot be read does not keep the others from being read; its error is
// raised once they have been.
class CombinedAddressBook final : public AddressBook {
public:
    // At least one book.
    explicit CombinedAddressBook(std::vector<std::unique_ptr<AddressBook>> books);

    Status authorizationStatus() const override;
    QCoro::Task<bool> requestAccess() override;
    Enumeration enumeration(Properties properties) const override;

private:
    std::vector<std::unique_ptr<AddressBook>> m_books;
};

} // namespace vuvo
