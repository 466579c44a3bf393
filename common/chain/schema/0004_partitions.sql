-- Partitions: a default one of each table takes the rows of a month without its own, so that no
-- batch fails for its month; a month's partition is made only within a sane window of the
-- database's clock (a site's clock far off makes none), and ahead by make_months_ahead. The
-- directories' first rows hold from always; "no capacity" is NULL everywhere.
-- works with programs from schema version: 4

CREATE TABLE ovimetra.passages_default PARTITION OF ovimetra.passages DEFAULT;
CREATE TABLE ovimetra.occupancy_default PARTITION OF ovimetra.occupancy DEFAULT;

-- Months are made one at a time under a lock of this table, which no site or reader may touch
-- (an advisory lock any role could take and hold, keeping every site from its new months).
CREATE TABLE ovimetra.month_maker ();
REVOKE ALL ON ovimetra.month_maker FROM PUBLIC;

-- The partitions of the month of ts where not yet there and the month lies from 2000-01 to the
-- month after next of now() (UTC months); returns the partitions it made. Rows of the month in the
-- default partition are moved into the new one before it is attached: attaching never fails, and
-- statements on partitions fire none of the parent's statement triggers (the month sums stay).
DROP FUNCTION ovimetra.ensure_month(timestamptz);
CREATE FUNCTION ovimetra.ensure_month(ts timestamptz) RETURNS text[]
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
REVOKE ALL ON FUNCTION ovimetra.ensure_month(timestamptz) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION ovimetra.ensure_month(timestamptz) TO ovimetra_sites;

-- The partitions of the current month and the next two (ovimetra-chain init and maintain).
CREATE FUNCTION ovimetra.make_months_ahead() RETURNS text[]
LANGUAGE plpgsql SET search_path = pg_catalog, ovimetra AS $$
DECLARE
    made text[] := '{}';
    m int;
BEGIN
    FOR m IN 0..2 LOOP
        made := made || ovimetra.ensure_month((date_trunc('month', now() AT TIME ZONE 'UTC')
                                               + make_interval(months => m)) AT TIME ZONE 'UTC');
    END LOOP;
    RETURN made;
END $$;
REVOKE ALL ON FUNCTION ovimetra.make_months_ahead() FROM PUBLIC;

-- The directories' first rows: from always, so that passages shipped from a site's past have
-- their names and capacities; later changes keep the time they were shipped.
UPDATE ovimetra.halls h SET valid_from = '-infinity'
  FROM (SELECT site, hall, min(valid_from) AS first FROM ovimetra.halls GROUP BY 1, 2) f
 WHERE h.site = f.site AND h.hall = f.hall AND h.valid_from = f.first AND f.first <> '-infinity';
UPDATE ovimetra.controllers c SET valid_from = '-infinity'
  FROM (SELECT site, controller, min(valid_from) AS first FROM ovimetra.controllers GROUP BY 1, 2) f
 WHERE c.site = f.site AND c.controller = f.controller AND c.valid_from = f.first AND f.first <> '-infinity';
UPDATE ovimetra.doors d SET valid_from = '-infinity'
  FROM (SELECT site, controller, door, min(valid_from) AS first FROM ovimetra.doors GROUP BY 1, 2, 3) f
 WHERE d.site = f.site AND d.controller = f.controller AND d.door = f.door AND d.valid_from = f.first
   AND f.first <> '-infinity';

-- A minute's capacity: NULL for none, as a hall's. A minute whose table kept no capacity (a row
-- from before the field) keeps no near line either: near_full NULL tells it from "none".
UPDATE ovimetra.occupancy SET near_full = NULL WHERE capacity IS NULL AND near_full IS NOT NULL;
UPDATE ovimetra.occupancy SET capacity = NULL, near_full = coalesce(near_full, 0) WHERE capacity <= 0;
COMMENT ON COLUMN ovimetra.occupancy.capacity IS 'the hall''s capacity in that minute; NULL: none, or not kept when near_full is NULL';
COMMENT ON COLUMN ovimetra.occupancy.near_full IS 'the near line in that minute (percent, 0: not set); NULL: the minute kept no capacity';
COMMENT ON COLUMN ovimetra.halls.capacity IS 'NULL: none';

INSERT INTO ovimetra.schema_version (version) VALUES (4);
