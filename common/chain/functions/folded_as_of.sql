-- When the fold lags: the time of the oldest row shipped and not yet folded, when older than
-- lag_seconds (a report's rows are as of then); NULL when the fold keeps up.
CREATE OR REPLACE FUNCTION ovimetra.folded_as_of(lag_seconds integer) RETURNS timestamptz
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
    SELECT nullif(least(coalesce((SELECT min(shipped_at) FROM ovimetra.inbox_passages), 'infinity'),
                        coalesce((SELECT min(shipped_at) FROM ovimetra.inbox_minutes), 'infinity')), 'infinity')
     WHERE least(coalesce((SELECT min(shipped_at) FROM ovimetra.inbox_passages), 'infinity'),
                 coalesce((SELECT min(shipped_at) FROM ovimetra.inbox_minutes), 'infinity'))
           < now() - make_interval(secs => lag_seconds)
$$;
REVOKE ALL ON FUNCTION ovimetra.folded_as_of(integer) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION ovimetra.folded_as_of(integer) TO ovimetra_readers;
