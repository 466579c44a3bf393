-- A month's partitions that exist are found without the lock that makes them: a thousand sites
-- starting at once each ask once for their months, and queued one behind another on that lock
-- under load, some waited past their lock timeout. Only a month not made yet takes the lock (and
-- looks again under it).
-- works with programs from schema version: 5

CREATE OR REPLACE FUNCTION ovimetra.ensure_month(ts timestamptz) RETURNS text[]
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, ovimetra AS $$
DECLARE
    month_start timestamp := date_trunc('month', ts AT TIME ZONE 'UTC');
    -- as text with its zone: read the same whatever the session's DateStyle
    first text := to_char(month_start, 'YYYY-MM-DD') || ' 00:00:00+00';
    next  text := to_char(month_start + interval '1 month', 'YYYY-MM-DD') || ' 00:00:00+00';
    suffix text := to_char(month_start, '"y"YYYY"m"MM');
    made text[] := '{}';
    t text;
    part text;
    key text;
BEGIN
    IF month_start IS NULL OR month_start < timestamp '2000-01-01'
       OR month_start > date_trunc('month', now() AT TIME ZONE 'UTC') + interval '2 months' THEN
        RETURN made;
    END IF;
    -- made already (every call but a month's first): nothing to wait for behind other sites
    IF to_regclass(format('ovimetra.%I', 'passages_' || suffix)) IS NOT NULL
       AND to_regclass(format('ovimetra.%I', 'occupancy_' || suffix)) IS NOT NULL THEN
        RETURN made;
    END IF;
    LOCK TABLE ovimetra.month_maker IN EXCLUSIVE MODE;
    FOREACH t IN ARRAY ARRAY['passages', 'occupancy'] LOOP
        part := t || '_' || suffix;
        key := CASE t WHEN 'passages' THEN 'event_time' ELSE 'minute' END;
        CONTINUE WHEN to_regclass(format('ovimetra.%I', part)) IS NOT NULL;
        -- no row reaches the default partition while its rows of the month move
        EXECUTE format('LOCK TABLE ovimetra.%I IN ACCESS EXCLUSIVE MODE', t || '_default');
        EXECUTE format('CREATE TABLE ovimetra.%I (LIKE ovimetra.%I INCLUDING DEFAULTS INCLUDING CONSTRAINTS)', part, t);
        EXECUTE format('WITH moved AS (DELETE FROM ovimetra.%I WHERE %I >= %L::timestamptz AND %I < %L::timestamptz RETURNING *) '
                       'INSERT INTO ovimetra.%I SELECT * FROM moved',
                       t || '_default', key, first, key, next, part);
        EXECUTE format('ALTER TABLE ovimetra.%I ATTACH PARTITION ovimetra.%I FOR VALUES FROM (%L) TO (%L)',
                       t, part, first, next);
        made := made || part;
    END LOOP;
    RETURN made;
END $$;
