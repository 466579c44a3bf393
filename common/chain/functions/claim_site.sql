-- The claim of programs before a site's folder was kept (schema version 12 and older): as
-- claim_site_from from no folder that settles, so that such a program ships a site no folder has
-- taken yet and is refused one that another folder ships.
-- after: functions/claim_site_from
CREATE OR REPLACE FUNCTION ovimetra.claim_site(for_site text, token text, holder text, zone text, seconds integer,
                                               take_from text DEFAULT NULL) RETURNS text
LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
    SELECT ovimetra.claim_site_from(for_site, token, holder, zone, seconds, take_from, NULL, NULL, false)
$$;
REVOKE ALL ON FUNCTION ovimetra.claim_site(text, text, text, text, integer, text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION ovimetra.claim_site(text, text, text, text, integer, text) TO ovimetra_sites;
