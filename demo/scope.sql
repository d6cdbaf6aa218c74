-- Views over a Messages database for the demo: which handles and conversations the agent should
-- collect for a given set of known handles, worked out independently of the agent's own code.
-- Fill temp.known_handle (the raw handle as the database spells it, and why it is known) and
-- temp.stored (what the backend holds) with .import after reading this file.

CREATE TEMP TABLE known_handle (id TEXT NOT NULL, source TEXT NOT NULL);
CREATE TEMP TABLE stored (guid TEXT NOT NULL, chat_guid TEXT, has_body INTEGER, named INTEGER);

-- The match key of every handle, compared the way the agent compares them: an address (anything
-- with an '@') trimmed and lower-cased; a number reduced to its digits, eleven digits starting
-- with 1 losing the 1.
CREATE TEMP VIEW handle_key AS
SELECT handle_id, id,
       CASE WHEN instr(id, '@') > 0 THEN lower(trim(id))
            WHEN length(digits) = 11 AND substr(digits, 1, 1) = '1' THEN substr(digits, 2)
            ELSE digits END AS key
FROM (SELECT ROWID AS handle_id, id,
             replace(replace(replace(replace(replace(replace(trim(id), '+', ''), ' ', ''), '(', ''),
                                     ')', ''), '-', ''), '.', '') AS digits
      FROM handle);

-- One-to-one conversations with their correspondent, busiest first.
CREATE TEMP VIEW direct_chat AS
SELECT c.ROWID AS chat_id, hk.id, hk.key, instr(hk.id, '@') > 0 AS is_email,
       (SELECT count(*) FROM chat_message_join j WHERE j.chat_id = c.ROWID) AS messages
FROM chat c
JOIN chat_handle_join chj ON chj.chat_id = c.ROWID
JOIN handle_key hk ON hk.handle_id = chj.handle_id
WHERE c.style = 45
ORDER BY messages DESC, c.ROWID;

CREATE TEMP VIEW known_key AS
SELECT DISTINCT hk.key, kh.source FROM known_handle kh JOIN handle_key hk ON hk.id = kh.id;

-- Conversations with a member whose key is known, and why: a handle the backend knows, or only
-- a number the address book linked to one.
CREATE TEMP VIEW scope_chat AS
SELECT chj.chat_id, c.guid AS chat_guid, c.style,
       CASE WHEN max(k.source = 'backend') THEN 'known to the backend' ELSE 'address book' END
           AS reason
FROM chat_handle_join chj
JOIN chat c ON c.ROWID = chj.chat_id
JOIN handle_key hk ON hk.handle_id = chj.handle_id
JOIN known_key k ON k.key = hk.key
GROUP BY chj.chat_id;

-- Every (message, conversation) row a scan reads: user content only (no group events), with a
-- date; in scope when a member of its conversation is known, or, for a message outside any
-- conversation with members, when its sender is.
CREATE TEMP VIEW candidate AS
SELECT m.ROWID AS row_id, m.guid, c.guid AS chat_guid, j.chat_id,
       (m.text IS NULL OR m.text = '') AND m.attributedBody IS NOT NULL AS body_only,
       CASE WHEN c.ROWID IS NOT NULL
                 AND EXISTS (SELECT 1 FROM chat_handle_join x WHERE x.chat_id = c.ROWID)
            THEN c.ROWID IN (SELECT chat_id FROM scope_chat)
            ELSE EXISTS (SELECT 1 FROM handle_key hk JOIN known_key k ON k.key = hk.key
                         WHERE hk.handle_id = m.handle_id) END AS in_scope
FROM message m
LEFT JOIN chat_message_join j ON j.message_id = m.ROWID
LEFT JOIN chat c ON c.ROWID = j.chat_id
WHERE m.item_type = 0 AND m.guid IS NOT NULL AND m.date >= 1;

CREATE TEMP VIEW expected AS SELECT * FROM candidate WHERE in_scope;

-- The stored records matched with the rows they came from (NULL columns: no such row in scope).
CREATE TEMP VIEW stored_match AS
SELECT s.*, e.row_id, e.body_only, e.chat_id
FROM stored s
LEFT JOIN expected e ON e.guid = s.guid AND e.chat_guid IS s.chat_guid;
