#pragma once

#include "VuvoVuvad/contacts/AddressBook.h"
#include "VuvoVuvad/contacts/ContactsAuthorization.h"

#include <filesystem>

namespace tern {
class Defaults;
}

namespace vuvo {

// The address book on this platform: a folder of vCard files, one card per file or many, in the
// layout vdirsyncer, khard and most exports produce. Files named *.vcf or *.vcard (any case) are
// read, everything else is ignored; subfolders (vdirsyncer's collections) are walked, except
// hidden ones and links to folders. Files are read in the order of their paths, so that "the one
// enumerated later" means the same on every run.
//
// The folder is "contacts.directory" in the settings store when that is set (a leading "~/" is
// the home folder, a relative path is taken from the home folder; a path to a single file reads
// that file), otherwise the default below. It is read afresh for every enumeration, so a change
// takes effect at the next scan. A missing folder is an empty address book; a folder or file that
// cannot be read is an error. Access is the application's own consent (ContactsAuthorization).
class VCardAddressBook final : public AddressBook {
public:
    static constexpr const char* directoryKey = "contacts.directory";

    explicit VCardAddressBook(tern::Defaults& settings,
                              ContactsAuthorization::ConsentHook consentHook = {});

    void setConsentHook(ContactsAuthorization::ConsentHook hook);

    // $XDG_DATA_HOME/vuvovuvad/contacts (~/.local/share/vuvovuvad/contacts when it is not set).
    static std::filesystem::path defaultDirectory();

    // The folder (or file) the next enumeration reads.
    std::filesystem::path directory() const;

    Status authorizationStatus() const override;
    QCoro::Task<bool> requestAccess() override;
    Enumeration enumeration(Properties properties) const override;

    // Reads every card under `folder` on the calling thread and returns the number of malformed
    // cards skipped. Throws AddressBookError when the folder, a folder inside it or a card file
    // cannot be read.
    static std::int64_t enumerate(const std::filesystem::path& folder, Properties properties,
                                  const ContactVisitor& visit);

private:
    tern::Defaults& m_settings;
    ContactsAuthorization m_authorization;
};

} // namespace vuvo
