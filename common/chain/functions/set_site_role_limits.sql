-- The time limits of a site's role, stated here alone: a site's session that dies with a
-- transaction open, or waits on a lock, lets go in time, and a statement ends within its limit
-- (the shipper reads that limit from its session). Set by add-site; a change here reaches the
-- existing roles only through a step that calls it for them.
CREATE OR REPLACE FUNCTION ovimetra.set_site_role_limits(role_name name) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, ovimetra AS $$
DECLARE
    l record;
BEGIN
    FOR l IN SELECT * FROM (VALUES ('idle_in_transaction_session_timeout', '60s'), ('lock_timeout', '30s'),
                                   ('statement_timeout', '300s')) AS v(setting, value) LOOP
        EXECUTE format('ALTER ROLE %I SET %s = %L', role_name, l.setting, l.value);
    END LOOP;
END $$;
REVOKE ALL ON FUNCTION ovimetra.set_site_role_limits(name) FROM PUBLIC;
