-- An operator moves a site away from the machine and folder that ship it: its lease is freed, that
-- folder is refused from then on, and the next claim from another folder or machine ships the
-- site. Returns what the site was: its machine and folder (tab-separated, empty when it had none),
-- or NULL when there is no such site.
CREATE OR REPLACE FUNCTION ovimetra.move_site(for_site text) RETURNS text
LANGUAGE sql SET search_path = pg_catalog, ovimetra AS $$
    UPDATE ovimetra.sites n
       SET moved_from = CASE WHEN o.home_folder IS NULL THEN o.moved_from ELSE o.home_machine || E'\t' || o.home_folder END,
           home_machine = NULL, home_folder = NULL, lease_token = NULL, lease_until = NULL
      FROM (SELECT * FROM ovimetra.sites WHERE site = for_site FOR UPDATE) o
     WHERE n.site = o.site
    RETURNING coalesce(o.home_machine, '') || E'\t' || coalesce(o.home_folder, '');
$$;
REVOKE ALL ON FUNCTION ovimetra.move_site(text) FROM PUBLIC;
