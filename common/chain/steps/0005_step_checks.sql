-- Each step's checksum (SHA-256 of its file's text) and the oldest program version that still
-- works with it, written by the program that applies the steps (the rows of earlier steps too).
-- A program works with every schema from its own version up to the newest whose later steps all
-- name its version or an older one. Programs before this step accept their own version only.
-- works with programs from schema version: 5

ALTER TABLE ovimetra.schema_version ADD COLUMN checksum text, ADD COLUMN works_from integer;
COMMENT ON COLUMN ovimetra.schema_version.checksum IS 'SHA-256 of the step''s text as applied (hex); NULL: applied before it was kept';
COMMENT ON COLUMN ovimetra.schema_version.works_from IS 'the oldest program schema version that works with this step';

INSERT INTO ovimetra.schema_version (version) VALUES (5);
