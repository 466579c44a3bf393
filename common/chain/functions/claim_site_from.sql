-- A site claimed from its folder: 'ok' when the caller holds the site for the next seconds; else
-- 'no site', 'not yours' (with the login), 'elsewhere' with the machine and folder that ship the
-- site, 'moved' when an operator moved it away from this folder, 'zone' with the site's
-- registered zone when zone differs, 'lost' when a renewal (holder NULL) finds the lease freed by
-- an operator, 'held' with the holder's token and words, or 'busy' when the lease is free but a
-- transaction of the holder that is gone still holds the row (tab-separated). The first claim
-- that settles (a server's) makes its machine and folder the site's; one that does not (the
-- history of a folder, shipped from wherever it is reached) ships a site that has none yet without
-- taking it. The claim's zone becomes the site's where it has none; a zone is never changed here. take_from: a token the caller knows to be dead (a process of
-- its own machine that no longer runs), taken over at once.
CREATE OR REPLACE FUNCTION ovimetra.claim_site_from(for_site text, token text, holder text, zone text, seconds integer,
                                                    take_from text, machine text, folder text, settles boolean)
RETURNS text
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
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
    IF s.home_folder IS NOT NULL AND (s.home_machine, s.home_folder) IS DISTINCT FROM (machine, folder) THEN
        RETURN 'elsewhere' || E'\t' || s.home_machine || E'\t' || s.home_folder;
    END IF;
    IF s.home_folder IS NULL AND s.moved_from = machine || E'\t' || folder THEN
        RETURN 'moved';
    END IF;
    IF zone IS NOT NULL AND nullif(s.time_zone, '') IS NOT NULL AND s.time_zone <> zone THEN
        RETURN 'zone' || E'\t' || s.time_zone;
    END IF;
    IF holder IS NULL AND s.lease_token IS NULL THEN
        RETURN 'lost';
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
           shipper = coalesce(holder, shipper), time_zone = coalesce(nullif(time_zone, ''), zone),
           home_machine = CASE WHEN settles THEN machine ELSE home_machine END,
           home_folder = CASE WHEN settles THEN folder ELSE home_folder END,
           moved_from = CASE WHEN settles AND home_folder IS NULL THEN NULL ELSE moved_from END
     WHERE site = for_site;
    RETURN 'ok';
END $$;
REVOKE ALL ON FUNCTION ovimetra.claim_site_from(text, text, text, text, integer, text, text, text, boolean) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION ovimetra.claim_site_from(text, text, text, text, integer, text, text, text, boolean) TO ovimetra_sites;
