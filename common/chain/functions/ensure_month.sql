-- The partitions of the month of ts where not yet there and the month gets partitions
-- (month_has_partitions); returns the partitions it made. Rows of the month in the
-- default partition are moved into the new one before it is attached: attaching never fails, and
-- statements on partitions fire none of the parent's statement triggers (the sums stay). Months
-- are made one at a time under a lock of ovimetra.month_maker, which no site or reader may touch;
-- a month made already is found without that lock, so that sites starting together do not queue.
-- after: functions/month_has_partitions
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
    IF NOT coalesce(ovimetra.month_has_partitions(ts), false) THEN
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
-- the fold makes the months: sites no longer ask
REVOKE ALL ON FUNCTION ovimetra.ensure_month(timestamptz) FROM PUBLIC, ovimetra_sites;
