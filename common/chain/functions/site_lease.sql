-- The calling site (calling_site) and its lease for a batch: 'ok', or as claim_site_from words it:
-- 'lost' (freed by an operator), 'held' with the holder's token and words, or 'claim'
-- when the lease ran out under another token (claim it again). The lease is renewed once half of
-- it has run, and the site's figures of its newest row written with it or every 30 s, not with
-- every batch: the row would otherwise be written by every batch of the site.
-- after: functions/calling_site
CREATE OR REPLACE FUNCTION ovimetra.site_lease(token text, seconds integer, newest timestamptz,
                                               OUT answer text, OUT site text)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    s ovimetra.sites%ROWTYPE;
BEGIN
    IF seconds IS NULL OR seconds NOT BETWEEN 2 AND 3600 THEN
        RAISE EXCEPTION 'a lease of % seconds: from 2 to 3600', seconds;
    END IF;
    SELECT * INTO s FROM ovimetra.sites x WHERE x.site = ovimetra.calling_site(token);
    IF NOT FOUND THEN
        -- no lease of this caller's: its claim (by name) says why
        answer := 'claim';
        RETURN;
    END IF;
    site := s.site;
    IF s.lease_token IS NULL THEN
        answer := 'lost';
        RETURN;
    END IF;
    IF s.lease_token IS DISTINCT FROM token THEN
        answer := CASE WHEN s.lease_until > clock_timestamp()
                       THEN 'held' || E'\t' || s.lease_token || E'\t' || coalesce(s.shipper, '') ELSE 'claim' END;
        RETURN;
    END IF;
    IF s.lease_until < clock_timestamp() + make_interval(secs => seconds / 2.0)
       OR (newest IS NOT NULL AND (s.last_shipped_at IS NULL OR s.last_shipped_at < now() - interval '30 seconds')) THEN
        -- A site's clock far ahead does not make the chain's newest row so.
        UPDATE ovimetra.sites
           SET lease_until = greatest(lease_until, clock_timestamp() + make_interval(secs => seconds)),
               last_shipped_at = CASE WHEN newest IS NULL THEN last_shipped_at ELSE now() END,
               last_row_time = CASE WHEN newest IS NULL THEN last_row_time
                                    ELSE least(greatest(last_row_time, newest), now() + interval '1 day') END
         WHERE ovimetra.sites.site = s.site AND lease_token = token;
        IF NOT FOUND THEN
            answer := 'claim';
            RETURN;
        END IF;
    END IF;
    answer := 'ok';
END $$;
REVOKE ALL ON FUNCTION ovimetra.site_lease(text, integer, timestamptz) FROM PUBLIC;
