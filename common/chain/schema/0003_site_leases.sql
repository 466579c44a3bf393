-- A site's place is a lease row, not a session: renewed by its holder, free once it has been
-- silent for its time, taken only by the site's own role (or an administrator). A pooler in
-- transaction mode or a dead connection changes nothing. Rows a site set aside are named here.
-- works with programs from schema version: 3

ALTER TABLE ovimetra.sites ADD COLUMN lease_token text, ADD COLUMN lease_until timestamptz;

-- 'ok' when the caller holds the site for the next seconds; else 'no site', 'not yours' (with the
-- login), 'held' with the holder's token and words (tab-separated), or 'busy' when the lease is
-- free but a transaction of the holder that is gone still holds the row. take_from: a token the caller knows
-- to be dead (a process of its own machine that no longer runs), taken over at once.
CREATE FUNCTION ovimetra.claim_site(for_site text, token text, holder text, zone text, seconds integer,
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

-- The holder lets the site go (a stop): the next program need not wait for the lease to run out.
CREATE FUNCTION ovimetra.release_site(for_site text, token text) RETURNS void
LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog, ovimetra AS $$
    UPDATE ovimetra.sites SET lease_token = NULL, lease_until = NULL
     WHERE site = for_site AND lease_token = token AND pg_has_role(session_user, role_name, 'MEMBER');
$$;
REVOKE ALL ON FUNCTION ovimetra.release_site(text, text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION ovimetra.release_site(text, text) TO ovimetra_sites;

-- Rows the database or the shipper refused: set aside, named, and passed over.
CREATE TABLE ovimetra.set_aside (
    site    text NOT NULL REFERENCES ovimetra.sites ON DELETE CASCADE,
    file    text NOT NULL,
    record  integer NOT NULL,          -- the record's number in its file, from 1
    reason  text NOT NULL,
    seen_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (site, file, record)
);
ALTER TABLE ovimetra.set_aside ENABLE ROW LEVEL SECURITY;
CREATE POLICY own_site ON ovimetra.set_aside TO ovimetra_sites
    USING (site = (SELECT ovimetra.my_site())) WITH CHECK (site = (SELECT ovimetra.my_site()));
CREATE POLICY read_all ON ovimetra.set_aside FOR SELECT TO ovimetra_readers USING (true);
GRANT SELECT, INSERT ON ovimetra.set_aside TO ovimetra_sites;
GRANT SELECT ON ovimetra.set_aside TO ovimetra_readers;

-- A site's session that dies with a transaction open, or waits on a lock, lets go in time.
DO $$
DECLARE r name;
BEGIN
    FOR r IN SELECT role_name FROM ovimetra.sites LOOP
        IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = r) THEN
            EXECUTE format('ALTER ROLE %I SET idle_in_transaction_session_timeout = %L', r, '60s');
            EXECUTE format('ALTER ROLE %I SET lock_timeout = %L', r, '30s');
            EXECUTE format('ALTER ROLE %I SET statement_timeout = %L', r, '300s');
        END IF;
    END LOOP;
END $$;

INSERT INTO ovimetra.schema_version (version) VALUES (3);
