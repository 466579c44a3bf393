-- 'ok' when the caller holds the site for the next seconds; else 'no site', 'not yours' (with the
-- login), 'held' with the holder's token and words (tab-separated), or 'busy' when the lease is
-- free but a transaction of the holder that is gone still holds the row. take_from: a token the
-- caller knows to be dead (a process of its own machine that no longer runs), taken over at once.
CREATE OR REPLACE FUNCTION ovimetra.claim_site(for_site text, token text, holder text, zone text, seconds integer,
                                               take_from text DEFAULT NULL) RETURNS text
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, ovimetra AS $$
DECLARE
    s ovimetra.sites%ROWTYPE;
    busy boolean := false;
BEGIN
    -- Whose the site is, before any lock: another site's role never holds this row.
    SELECT * INTO s FROM ovimetra.sites WHERE site = for_site;
    IF NOT FOUND THEN
        RETURN 'no site';
    END IF;
    IF NOT pg_has_role(session_user, s.role_name, 'MEMBER') THEN
        RETURN 'not yours' || E'\t' || session_user;
    END IF;
    BEGIN
        SELECT * INTO s FROM ovimetra.sites WHERE site = for_site FOR UPDATE NOWAIT;
    EXCEPTION WHEN lock_not_available THEN
        busy := true;
    END;
    IF s.lease_token IS DISTINCT FROM token AND s.lease_until > clock_timestamp()
       AND (take_from IS NULL OR s.lease_token IS DISTINCT FROM take_from) THEN
        RETURN 'held' || E'\t' || coalesce(s.lease_token, '') || E'\t' || coalesce(s.shipper, '');
    END IF;
    IF busy THEN
        -- Free by its lease, but a transaction of a holder that is gone still holds the row.
        RETURN 'busy' || E'\t' || coalesce(s.lease_token, '') || E'\t' || coalesce(s.shipper, '');
    END IF;
    UPDATE ovimetra.sites
       SET lease_token = token, lease_until = clock_timestamp() + make_interval(secs => seconds),
           shipper = coalesce(holder, shipper), time_zone = coalesce(zone, time_zone)
     WHERE site = for_site;
    RETURN 'ok';
END $$;
REVOKE ALL ON FUNCTION ovimetra.claim_site(text, text, text, text, integer, text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION ovimetra.claim_site(text, text, text, text, integer, text) TO ovimetra_sites;
