-- Functions, triggers and policies live in files of their own, applied after the steps whenever
-- their text changed; each is kept here by its checksum. The month sums' own trigger function,
-- unused since the one sums trigger, goes. A site sends the offsets of each day it ships, as its
-- own zone data gives them (the database's zone data only for programs that send none).
-- works with programs from schema version: 5

CREATE TABLE ovimetra.schema_objects (
    name       text PRIMARY KEY,       -- its file: "functions/ensure_month"
    checksum   text NOT NULL,          -- SHA-256 of its text as applied (hex)
    applied_at timestamptz NOT NULL DEFAULT now()
);

DROP FUNCTION IF EXISTS ovimetra.passages_to_month_hours();
GRANT INSERT ON ovimetra.day_offsets TO ovimetra_sites;

INSERT INTO ovimetra.schema_version (version) VALUES (12);
