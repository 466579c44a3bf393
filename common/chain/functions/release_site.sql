-- The holder lets the site go (a stop): the next program need not wait for the lease to run out.
CREATE OR REPLACE FUNCTION ovimetra.release_site(for_site text, token text) RETURNS void
LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
    UPDATE ovimetra.sites SET lease_token = NULL, lease_until = NULL
     WHERE site = for_site AND lease_token = token AND pg_has_role(session_user, role_name, 'MEMBER');
$$;
REVOKE ALL ON FUNCTION ovimetra.release_site(text, text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION ovimetra.release_site(text, text) TO ovimetra_sites;
