-- The calling site and its registered zone ('' when it has none): what ship-history checks first.
CREATE OR REPLACE FUNCTION ovimetra.my_site_zone() RETURNS TABLE (site text, time_zone text)
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
    SELECT s.site, coalesce(s.time_zone, '') FROM ovimetra.sites s WHERE s.role_name = session_user
$$;
REVOKE ALL ON FUNCTION ovimetra.my_site_zone() FROM PUBLIC;
GRANT EXECUTE ON FUNCTION ovimetra.my_site_zone() TO ovimetra_sites;
