-- The site a call is for: the one whose lease token the caller holds, when its login is the
-- site's role or a member of it (an operator's ship-history, which claimed it by name through
-- claim_site_from); else the login's own site. NULL: none.
CREATE OR REPLACE FUNCTION ovimetra.calling_site(token text) RETURNS text
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    s record;
BEGIN
    FOR s IN SELECT x.site, x.role_name FROM ovimetra.sites x WHERE x.lease_token = token LOOP
        IF pg_has_role(session_user, s.role_name, 'MEMBER') THEN
            RETURN s.site;
        END IF;
    END LOOP;
    RETURN (SELECT x.site FROM ovimetra.sites x WHERE x.role_name = session_user);
END $$;
REVOKE ALL ON FUNCTION ovimetra.calling_site(text) FROM PUBLIC;
