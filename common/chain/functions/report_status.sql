-- The calling site's rows not shipped yet, as its last pass counted them (the shipper calls it
-- every 30 s at most).
CREATE OR REPLACE FUNCTION ovimetra.report_status(backlog bigint) RETURNS void
LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
    UPDATE ovimetra.sites SET backlog_rows = greatest(backlog, 0)
     WHERE role_name = session_user AND backlog_rows IS DISTINCT FROM greatest(backlog, 0);
$$;
REVOKE ALL ON FUNCTION ovimetra.report_status(bigint) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION ovimetra.report_status(bigint) TO ovimetra_sites;
