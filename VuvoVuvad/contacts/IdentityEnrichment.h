#pragma once

#include "VuvoVuvad/contacts/ContactBridge.h"
#include "core/messages/MessageRecord.h"

#include <span>
#include <string>
#include <unordered_map>

namespace vuvo {

// Fills records' participant names and emails from the identity index the contact bridge built,
// keyed by the handles exactly as each record spells them: every participant and the sender whose
// match key the index holds gives its name (when it has one) and its emails (when it has any).
// A record none of whose handles is known keeps the maps it had. Group conversations repeat their
// members in every record, so one enrichment looks each participant up once; use one per batch.
//
// Pure apart from that cache; any thread. The index must outlive the enrichment.
class IdentityEnrichment {
public:
    explicit IdentityEnrichment(const ContactBridge::IdentityIndex& index);

    void apply(tern::MessageRecord& record);
    void apply(std::span<tern::MessageRecord> records);

private:
    const ContactBridge::Identity* participantIdentity(const std::string& handle);

    const ContactBridge::IdentityIndex& m_index;
    std::unordered_map<std::string, const ContactBridge::Identity*> m_seen;
};

} // namespace vuvo
