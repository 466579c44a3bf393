-- A month's partitions that exist are found without the lock that makes them (ensure_month): a
-- thousand sites starting at once each ask once for their months, and queued one behind another
-- on that lock under load, some waited past their lock timeout.
-- works with programs from schema version: 5
-- applied before as: c13760033cbbd1d32db317291d5a4df784d2947725e7015dd5be46e9fa11eb8c

INSERT INTO ovimetra.schema_version (version) VALUES (9);
