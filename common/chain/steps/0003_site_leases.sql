-- A site's place is a lease row, not a session: renewed by its holder, free once it has been
-- silent for its time, taken only by the site's own role (or an administrator). A pooler in
-- transaction mode or a dead connection changes nothing. Rows a site set aside are named here.
-- works with programs from schema version: 3
-- applied before as: 2e4abc271eb865e28ae30455f91344e228925e2d0bdf4f2873304d413af548c6

ALTER TABLE ovimetra.sites ADD COLUMN lease_token text, ADD COLUMN lease_until timestamptz;

-- Rows the database or the shipper refused: set aside, named, and passed over.
CREATE TABLE ovimetra.set_aside (
    site    text NOT NULL REFERENCES ovimetra.sites ON DELETE CASCADE,
    file    text NOT NULL,
    record  integer NOT NULL,          -- the record's number in its file, from 1
    reason  text NOT NULL,
    seen_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (site, file, record)
);
GRANT SELECT, INSERT ON ovimetra.set_aside TO ovimetra_sites;
GRANT SELECT ON ovimetra.set_aside TO ovimetra_readers;

INSERT INTO ovimetra.schema_version (version) VALUES (3);

-- after the objects:
-- The sites' roles made before: their time limits.
SELECT ovimetra.set_site_role_limits(role_name) FROM ovimetra.sites WHERE role_name IN (SELECT rolname FROM pg_roles);
