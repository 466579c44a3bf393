-- The calling site's (calling_site) rows not shipped yet, as its last pass counted them (the shipper calls it
-- every 30 s at most).
-- after: functions/calling_site
CREATE OR REPLACE FUNCTION ovimetra.report_status(token text, backlog bigint) RETURNS void
LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
    UPDATE ovimetra.sites SET backlog_rows = greatest(backlog, 0)
     WHERE site = ovimetra.calling_site(token) AND backlog_rows IS DISTINCT FROM greatest(backlog, 0);
$$;
REVOKE ALL ON FUNCTION ovimetra.report_status(text, bigint) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION ovimetra.report_status(text, bigint) TO ovimetra_sites;
