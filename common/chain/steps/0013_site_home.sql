-- A site is one folder: the machine and folder that ship it are kept with its lease, another
-- folder is refused until an operator moves the site (move_site), and the site's registered zone
-- is changed by an operator only. Programs before this version claim as before.
-- works with programs from schema version: 5

ALTER TABLE ovimetra.sites ADD COLUMN home_machine text, ADD COLUMN home_folder text, ADD COLUMN moved_from text;
COMMENT ON COLUMN ovimetra.sites.home_machine IS 'the machine whose folder ships the site; NULL: the next claim''s';
COMMENT ON COLUMN ovimetra.sites.home_folder IS 'the folder that ships the site';
COMMENT ON COLUMN ovimetra.sites.moved_from IS 'machine and folder (tab-separated) the site was moved away from: refused';

INSERT INTO ovimetra.schema_version (version) VALUES (13);
