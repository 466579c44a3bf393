-- Each passage and minute keeps the site's local wall time as its tables hold it (a stamp in the
-- hour the clocks skip or pass twice stays what it was) and its offset from UTC in minutes; the
-- month sums group by that local hour, so a site's zone changed later moves none of its history.
-- Each day a site ships keeps its offsets as its zone gave them then (day_offsets), which the
-- occupancy report reads for the minutes a clock-change day has. Rows of programs of version 5,
-- which send neither column, are given both from the site's zone as they arrive.
-- works with programs from schema version: 5

ALTER TABLE ovimetra.passages ADD COLUMN local_time timestamp, ADD COLUMN utc_offset smallint;
ALTER TABLE ovimetra.occupancy ADD COLUMN local_time timestamp, ADD COLUMN utc_offset smallint;
COMMENT ON COLUMN ovimetra.passages.local_time IS 'the site''s wall time as its day table holds it';
COMMENT ON COLUMN ovimetra.passages.utc_offset IS 'the site''s offset from UTC (minutes east) for that time';
COMMENT ON COLUMN ovimetra.occupancy.local_time IS 'the site''s wall time of the minute as its table holds it';
COMMENT ON COLUMN ovimetra.occupancy.utc_offset IS 'the site''s offset from UTC (minutes east) for that minute';

-- Existing rows, from their site's zone (what the sums were made with until now); done before
-- the sums group by the column, so that the sums' triggers take away what they add.
UPDATE ovimetra.passages p
   SET local_time = p.event_time AT TIME ZONE coalesce(nullif(s.time_zone, ''), 'UTC'),
       utc_offset = (extract(epoch FROM (p.event_time AT TIME ZONE coalesce(nullif(s.time_zone, ''), 'UTC'))
                                        - (p.event_time AT TIME ZONE 'UTC')) / 60)::smallint
  FROM ovimetra.sites s WHERE s.site = p.site;
UPDATE ovimetra.occupancy o
   SET local_time = o.minute AT TIME ZONE coalesce(nullif(s.time_zone, ''), 'UTC'),
       utc_offset = (extract(epoch FROM (o.minute AT TIME ZONE coalesce(nullif(s.time_zone, ''), 'UTC'))
                                        - (o.minute AT TIME ZONE 'UTC')) / 60)::smallint
  FROM ovimetra.sites s WHERE s.site = o.site;

-- A row sent without its local time (an older program): from the site's zone now; the trigger's
-- argument names the row's instant.
CREATE FUNCTION ovimetra.local_time_from_zone() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, ovimetra AS $$
DECLARE
    instant timestamptz := (to_jsonb(NEW) ->> TG_ARGV[0])::timestamptz;
BEGIN
    SELECT instant AT TIME ZONE coalesce(nullif(s.time_zone, ''), 'UTC') INTO NEW.local_time
      FROM ovimetra.sites s WHERE s.site = NEW.site;
    NEW.utc_offset := (extract(epoch FROM NEW.local_time - (instant AT TIME ZONE 'UTC')) / 60)::smallint;
    RETURN NEW;
END $$;
REVOKE ALL ON FUNCTION ovimetra.local_time_from_zone() FROM PUBLIC;
CREATE TRIGGER local_time BEFORE INSERT ON ovimetra.passages FOR EACH ROW
    WHEN (NEW.local_time IS NULL) EXECUTE FUNCTION ovimetra.local_time_from_zone('event_time');
CREATE TRIGGER local_time BEFORE INSERT ON ovimetra.occupancy FOR EACH ROW
    WHEN (NEW.local_time IS NULL) EXECUTE FUNCTION ovimetra.local_time_from_zone('minute');

-- The month sums by the local hour kept with each passage: the rows taken away added with their
-- sign turned, the sums left with no passage dropped.
CREATE OR REPLACE FUNCTION ovimetra.passages_to_month_hours() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, ovimetra AS $$
DECLARE
    t text;
BEGIN
    FOREACH t IN ARRAY CASE TG_OP WHEN 'INSERT' THEN ARRAY['new_rows'] WHEN 'DELETE' THEN ARRAY['old_rows']
                                  ELSE ARRAY['old_rows', 'new_rows'] END LOOP
        EXECUTE format(
            'INSERT INTO ovimetra.month_hours AS h (site, month, hour, controller, door, direction, hall_1, hall_2, '
            'count_1, count_2, passages) SELECT r.site, date_trunc(''month'', r.day)::date, extract(hour FROM r.local_time), '
            'r.controller, r.door, r.direction, r.hall_1, r.hall_2, %2$s * sum(r.count_1), %2$s * sum(r.count_2), %2$s * count(*) '
            'FROM %1$I r JOIN ovimetra.sites s ON s.site = r.site WHERE r.local_time IS NOT NULL GROUP BY 1, 2, 3, 4, 5, 6, 7, 8 '
            'ON CONFLICT (site, month, hour, controller, door, direction, hall_1, hall_2) DO UPDATE '
            'SET count_1 = h.count_1 + excluded.count_1, count_2 = h.count_2 + excluded.count_2, '
            'passages = h.passages + excluded.passages',
            t, CASE t WHEN 'old_rows' THEN -1 ELSE 1 END);
    END LOOP;
    IF TG_OP <> 'INSERT' THEN
        DELETE FROM ovimetra.month_hours WHERE passages <= 0 AND site IN (SELECT DISTINCT site FROM old_rows);
    END IF;
    RETURN NULL;
END $$;

CREATE OR REPLACE FUNCTION ovimetra.remake_month_hours(for_sites text[]) RETURNS void
LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog, ovimetra AS $$
    DELETE FROM ovimetra.month_hours WHERE site = ANY(for_sites);
    INSERT INTO ovimetra.month_hours
    SELECT p.site, date_trunc('month', p.day)::date, extract(hour FROM p.local_time), p.controller, p.door, p.direction,
           p.hall_1, p.hall_2, sum(p.count_1), sum(p.count_2), count(*)
      FROM ovimetra.passages p WHERE p.site = ANY(for_sites) AND p.local_time IS NOT NULL
       AND p.site IN (SELECT site FROM ovimetra.sites) GROUP BY 1, 2, 3, 4, 5, 6, 7, 8;
$$;

-- A zone changed affects the rows shipped after it only.
DROP TRIGGER month_hours_zone ON ovimetra.sites;

-- A site's offsets from UTC through each local day it shipped, as its zone gave them when the
-- day was first shipped: the offset from the day's first instant, then each change in the day;
-- with the zone (a day between shipped ones takes the zone of the one before it).
CREATE TABLE ovimetra.day_offsets (
    site       text NOT NULL REFERENCES ovimetra.sites ON DELETE CASCADE,
    day        date NOT NULL,
    since      timestamptz NOT NULL,
    utc_offset smallint NOT NULL,      -- minutes east of UTC
    time_zone  text,                   -- the site's zone then (NULL: UTC)
    PRIMARY KEY (site, day, since)
);

-- The offsets of zone through the local day d: a minute at a time where they differ at its ends.
CREATE FUNCTION ovimetra.zone_day_offsets(zone text, d date) RETURNS TABLE (since timestamptz, utc_offset smallint)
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

-- A day's first mark: its offsets from the site's zone now (a day shipped again keeps its first).
CREATE FUNCTION ovimetra.mark_to_day_offsets() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, ovimetra AS $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM ovimetra.day_offsets WHERE site = NEW.site AND day = NEW.day) THEN
        INSERT INTO ovimetra.day_offsets (site, day, since, utc_offset, time_zone)
        SELECT NEW.site, NEW.day, z.since, z.utc_offset, s.time_zone
          FROM ovimetra.sites s CROSS JOIN LATERAL ovimetra.zone_day_offsets(s.time_zone, NEW.day) z
         WHERE s.site = NEW.site
        ON CONFLICT DO NOTHING;
    END IF;
    RETURN NULL;
END $$;
REVOKE ALL ON FUNCTION ovimetra.mark_to_day_offsets() FROM PUBLIC;
CREATE TRIGGER day_offsets AFTER INSERT ON ovimetra.passage_marks FOR EACH ROW
    EXECUTE FUNCTION ovimetra.mark_to_day_offsets();
CREATE TRIGGER day_offsets AFTER INSERT ON ovimetra.minute_marks FOR EACH ROW
    EXECUTE FUNCTION ovimetra.mark_to_day_offsets();

INSERT INTO ovimetra.day_offsets (site, day, since, utc_offset, time_zone)
SELECT d.site, d.day, z.since, z.utc_offset, s.time_zone
  FROM (SELECT site, day FROM ovimetra.passage_marks UNION SELECT site, day FROM ovimetra.minute_marks) d
  JOIN ovimetra.sites s ON s.site = d.site
 CROSS JOIN LATERAL ovimetra.zone_day_offsets(s.time_zone, d.day) z;

ALTER TABLE ovimetra.day_offsets ENABLE ROW LEVEL SECURITY;
CREATE POLICY own_site ON ovimetra.day_offsets TO ovimetra_sites
    USING (site = (SELECT ovimetra.my_site())) WITH CHECK (site = (SELECT ovimetra.my_site()));
CREATE POLICY read_all ON ovimetra.day_offsets FOR SELECT TO ovimetra_readers USING (true);
GRANT SELECT ON ovimetra.day_offsets TO ovimetra_sites, ovimetra_readers;

INSERT INTO ovimetra.schema_version (version) VALUES (6);
