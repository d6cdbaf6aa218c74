#include "VuvoVuvad/contacts/IdentityEnrichment.h"

#include "core/messages/Handle.h"
#include "core/messages/HandleNormalizer.h"

#include <map>
#include <utility>
#include <vector>

namespace vuvo {

using Identity = ContactBridge::Identity;

IdentityEnrichment::IdentityEnrichment(const ContactBridge::IdentityIndex& index)
    : m_index(index) {}

void IdentityEnrichment::apply(tern::MessageRecord& record) {
    if (m_index.empty()) {
        return;
    }
    std::map<std::string, std::string> names;
    std::map<std::string, std::vector<std::string>> emails;
    const auto add = [&names, &emails](const std::string& handle, const Identity& identity) {
        if (identity.name) {
            names[handle] = *identity.name;
        }
        if (!identity.emails.empty()) {
            emails[handle] = identity.emails;
        }
    };
    for (const std::string& participant : record.participants) {
        if (const Identity* identity = participantIdentity(participant)) {
            add(participant, *identity);
        }
    }
    if (record.senderHandle) {
        if (const auto identity = ContactBridge::identity(*record.senderHandle, m_index)) {
            add(*record.senderHandle, *identity);
        }
    }
    if (names.empty() && emails.empty()) {
        return;
    }
    // What withIdentities gives, without copying the rest of the record.
    record.participantNames = std::move(names);
    record.participantEmails = std::move(emails);
}

void IdentityEnrichment::apply(std::span<tern::MessageRecord> records) {
    for (tern::MessageRecord& record : records) {
        apply(record);
    }
}

const Identity* IdentityEnrichment::participantIdentity(const std::string& handle) {
    const auto cached = m_seen.find(handle);
    if (cached != m_seen.end()) {
        return cached->second;
    }
    const Identity* identity = nullptr;
    if (const auto key = tern::HandleNormalizer::matchHint(tern::Handle::classify(handle))) {
        const auto found = m_index.find(*key);
        if (found != m_index.end()) {
            identity = &found->second;
        }
    }
    m_seen.emplace(handle, identity);
    return identity;
}

} // namespace vuvo
