-- The offsets of zone through the local day d by the database's zone data: a minute at a time
-- where they differ at its ends. Only for days whose site sent none of its own.
CREATE OR REPLACE FUNCTION ovimetra.zone_day_offsets(zone text, d date) RETURNS TABLE (since timestamptz, utc_offset smallint)
LANGUAGE plpgsql STABLE SET search_path = pg_catalog AS $$
DECLARE
    z text := coalesce(nullif(zone, ''), 'UTC');
    first timestamptz := d::timestamp AT TIME ZONE z;
    last timestamptz := (d + 1)::timestamp AT TIME ZONE z - interval '1 minute';
BEGIN
    IF first AT TIME ZONE z - first AT TIME ZONE 'UTC' = last AT TIME ZONE z - last AT TIME ZONE 'UTC' THEN
        RETURN QUERY SELECT first, (extract(epoch FROM (first AT TIME ZONE z) - (first AT TIME ZONE 'UTC')) / 60)::smallint;
        RETURN;
    END IF;
    RETURN QUERY
    SELECT c.i, c.o::smallint FROM (
        SELECT m.i, m.o, lag(m.o) OVER (ORDER BY m.i) AS before FROM (
            SELECT i, (extract(epoch FROM (i AT TIME ZONE z) - (i AT TIME ZONE 'UTC')) / 60)::int AS o
              FROM generate_series(first, last, interval '1 minute') AS i) m) c
     WHERE c.before IS NULL OR c.o <> c.before;
END $$;
