-- The site of the session's role (NULL for any other role): the rows a site may touch.
CREATE OR REPLACE FUNCTION ovimetra.my_site() RETURNS text
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
    SELECT site FROM ovimetra.sites WHERE role_name = session_user
$$;
GRANT EXECUTE ON FUNCTION ovimetra.my_site() TO ovimetra_sites, ovimetra_readers;
