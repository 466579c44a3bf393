-- The days of a site whose table its folder's reports name damaged and add nothing for: the
-- shipper keeps them here (and ships none of the table's rows), so that a report over the chain
-- names the same days. A row goes once the table is whole again. A new table: programs of the
-- versions before it work on.
-- works with programs from schema version: 5
-- applied before as: e3d35d886b53eddc14d2303036aea079511f202ae4eaf602a44daa9f5e027de3

CREATE TABLE ovimetra.damaged_days (
    site         text NOT NULL REFERENCES ovimetra.sites ON DELETE CASCADE,
    day          date NOT NULL,
    kind         text NOT NULL CHECK (kind IN ('minutes')),
    file         text NOT NULL,
    why          text NOT NULL CHECK (why IN ('short', 'long', 'record_length', 'bad_field', 'unreadable')),
    header_value bigint NOT NULL DEFAULT 0,
    file_value   bigint NOT NULL DEFAULT 0,
    detail       text NOT NULL DEFAULT '',
    seen_at      timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (site, day, kind)
);
COMMENT ON COLUMN ovimetra.damaged_days.why IS 'short, long: header_value the rows the header counts, file_value those in the file; record_length: the header''s record length and the fields''; bad_field: header_value the row (from 1), detail its field; unreadable: detail says why';
GRANT SELECT, INSERT, UPDATE, DELETE ON ovimetra.damaged_days TO ovimetra_sites;
GRANT SELECT ON ovimetra.damaged_days TO ovimetra_readers;

INSERT INTO ovimetra.schema_version (version) VALUES (7);
