-- Coarser sums beside the day sums, for the shapes that would otherwise read every quarter hour
-- of every day of every site: by day (no time of day: chosen days, the last days), by month,
-- weekday and local hour (chosen weekdays in whole hours), and by month and quarter hour (times on
-- quarter hours over whole months). Each is the day sums summed further, kept in the same
-- statement as they are (one trigger writes all four), made anew with them by remake_day_slots.
-- works with programs from schema version: 5

CREATE TABLE ovimetra.day_totals (
    site       text NOT NULL,
    day        date NOT NULL,          -- the passages' day table
    controller text NOT NULL, door text NOT NULL, direction integer NOT NULL, hall_1 text NOT NULL, hall_2 text NOT NULL,
    count_1    bigint NOT NULL, count_2 bigint NOT NULL, passages bigint NOT NULL,
    PRIMARY KEY (site, day, controller, door, direction, hall_1, hall_2)
) WITH (fillfactor = 70);

CREATE TABLE ovimetra.weekday_hours (
    site       text NOT NULL,
    month      date NOT NULL,          -- the first of the month of the day tables
    weekday    smallint NOT NULL,      -- of the day table: 1 Monday .. 7 Sunday
    hour       smallint NOT NULL,      -- of the local time kept with each passage
    controller text NOT NULL, door text NOT NULL, direction integer NOT NULL, hall_1 text NOT NULL, hall_2 text NOT NULL,
    count_1    bigint NOT NULL, count_2 bigint NOT NULL, passages bigint NOT NULL,
    PRIMARY KEY (site, month, weekday, hour, controller, door, direction, hall_1, hall_2)
) WITH (fillfactor = 70);

CREATE TABLE ovimetra.month_quarters (
    site       text NOT NULL,
    month      date NOT NULL,          -- the first of the month of the day tables
    slot       smallint NOT NULL,      -- the quarter hour of the local time: 0 (00:00-00:14) .. 95
    controller text NOT NULL, door text NOT NULL, direction integer NOT NULL, hall_1 text NOT NULL, hall_2 text NOT NULL,
    count_1    bigint NOT NULL, count_2 bigint NOT NULL, passages bigint NOT NULL,
    first_1    bigint NOT NULL,        -- count_1 and count_2 of the quarter's first minute
    first_2    bigint NOT NULL,
    PRIMARY KEY (site, month, slot, controller, door, direction, hall_1, hall_2)
) WITH (fillfactor = 70);
-- Every shipped batch adds into rows already there: room in their pages lets an update stay in
-- the page (no index entry), the day sums' too.
ALTER TABLE ovimetra.day_slots SET (fillfactor = 70);

-- The rows written, taken away or changed, grouped once by day and quarter hour (the minute of
-- the day by date_part: extract's numeric costs a third of the grouping), added with their sign
-- into the day sums and each coarser sum; sums left without a passage dropped (only the days or
-- months touched are looked at).
CREATE OR REPLACE FUNCTION ovimetra.passages_to_day_slots() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, ovimetra AS $$
BEGIN
    EXECUTE format(
        'WITH s AS ('
        ' SELECT r.site, r.day, (m.m / 15)::smallint AS slot,'
        ' r.controller, r.door, r.direction, r.hall_1, r.hall_2, sum(r.sign * r.count_1) AS c1, sum(r.sign * r.count_2) AS c2,'
        ' sum(r.sign) AS n,'
        ' coalesce(sum(r.sign * r.count_1) FILTER (WHERE m.m %% 15 = 0), 0) AS f1,'
        ' coalesce(sum(r.sign * r.count_2) FILTER (WHERE m.m %% 15 = 0), 0) AS f2'
        ' FROM (%s) r JOIN ovimetra.sites s ON s.site = r.site'
        ' CROSS JOIN LATERAL (SELECT (date_part(''hour'', r.local_time) * 60 + date_part(''minute'', r.local_time))::int AS m) m'
        ' WHERE r.local_time IS NOT NULL GROUP BY 1, 2, 3, 4, 5, 6, 7, 8),'
        ' d AS (INSERT INTO ovimetra.day_slots AS d (site, day, slot, controller, door, direction, hall_1, hall_2,'
        '  count_1, count_2, passages, first_1, first_2)'
        '  SELECT site, day, slot, controller, door, direction, hall_1, hall_2, c1, c2, n, f1, f2 FROM s'
        '  ON CONFLICT (site, day, slot, controller, door, direction, hall_1, hall_2) DO UPDATE'
        '  SET count_1 = d.count_1 + excluded.count_1, count_2 = d.count_2 + excluded.count_2,'
        '  passages = d.passages + excluded.passages, first_1 = d.first_1 + excluded.first_1, first_2 = d.first_2 + excluded.first_2),'
        ' t AS (INSERT INTO ovimetra.day_totals AS d (site, day, controller, door, direction, hall_1, hall_2, count_1, count_2, passages)'
        '  SELECT site, day, controller, door, direction, hall_1, hall_2, sum(c1), sum(c2), sum(n) FROM s GROUP BY 1, 2, 3, 4, 5, 6, 7'
        '  ON CONFLICT (site, day, controller, door, direction, hall_1, hall_2) DO UPDATE'
        '  SET count_1 = d.count_1 + excluded.count_1, count_2 = d.count_2 + excluded.count_2, passages = d.passages + excluded.passages),'
        ' w AS (INSERT INTO ovimetra.weekday_hours AS d (site, month, weekday, hour, controller, door, direction, hall_1, hall_2,'
        '  count_1, count_2, passages)'
        '  SELECT site, date_trunc(''month'', day)::date, extract(isodow FROM day)::smallint, (slot / 4)::smallint,'
        '  controller, door, direction, hall_1, hall_2, sum(c1), sum(c2), sum(n) FROM s GROUP BY 1, 2, 3, 4, 5, 6, 7, 8, 9'
        '  ON CONFLICT (site, month, weekday, hour, controller, door, direction, hall_1, hall_2) DO UPDATE'
        '  SET count_1 = d.count_1 + excluded.count_1, count_2 = d.count_2 + excluded.count_2, passages = d.passages + excluded.passages)'
        ' INSERT INTO ovimetra.month_quarters AS d (site, month, slot, controller, door, direction, hall_1, hall_2,'
        '  count_1, count_2, passages, first_1, first_2)'
        ' SELECT site, date_trunc(''month'', day)::date, slot, controller, door, direction, hall_1, hall_2,'
        '  sum(c1), sum(c2), sum(n), sum(f1), sum(f2) FROM s GROUP BY 1, 2, 3, 4, 5, 6, 7, 8'
        ' ON CONFLICT (site, month, slot, controller, door, direction, hall_1, hall_2) DO UPDATE'
        ' SET count_1 = d.count_1 + excluded.count_1, count_2 = d.count_2 + excluded.count_2,'
        ' passages = d.passages + excluded.passages, first_1 = d.first_1 + excluded.first_1, first_2 = d.first_2 + excluded.first_2',
        CASE TG_OP WHEN 'INSERT' THEN 'SELECT 1 AS sign, * FROM new_rows'
                   WHEN 'DELETE' THEN 'SELECT -1 AS sign, * FROM old_rows'
                   ELSE 'SELECT -1 AS sign, * FROM old_rows UNION ALL SELECT 1, * FROM new_rows' END);
    IF TG_OP <> 'INSERT' THEN
        DELETE FROM ovimetra.day_slots d USING (SELECT DISTINCT site, day FROM old_rows) o
         WHERE d.site = o.site AND d.day = o.day AND d.passages <= 0;
        DELETE FROM ovimetra.day_totals d USING (SELECT DISTINCT site, day FROM old_rows) o
         WHERE d.site = o.site AND d.day = o.day AND d.passages <= 0;
        DELETE FROM ovimetra.weekday_hours d USING (SELECT DISTINCT site, date_trunc('month', day)::date AS month FROM old_rows) o
         WHERE d.site = o.site AND d.month = o.month AND d.passages <= 0;
        DELETE FROM ovimetra.month_quarters d USING (SELECT DISTINCT site, date_trunc('month', day)::date AS month FROM old_rows) o
         WHERE d.site = o.site AND d.month = o.month AND d.passages <= 0;
    END IF;
    RETURN NULL;
END $$;

-- The coarser sums of the sites made anew from their day sums.
CREATE FUNCTION ovimetra.coarser_sums_from_day_slots(for_sites text[]) RETURNS void
LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog, ovimetra AS $$
    DELETE FROM ovimetra.day_totals WHERE site = ANY(for_sites);
    DELETE FROM ovimetra.weekday_hours WHERE site = ANY(for_sites);
    DELETE FROM ovimetra.month_quarters WHERE site = ANY(for_sites);
    INSERT INTO ovimetra.day_totals
    SELECT site, day, controller, door, direction, hall_1, hall_2, sum(count_1), sum(count_2), sum(passages)
      FROM ovimetra.day_slots WHERE site = ANY(for_sites) GROUP BY 1, 2, 3, 4, 5, 6, 7;
    INSERT INTO ovimetra.weekday_hours
    SELECT site, date_trunc('month', day)::date, extract(isodow FROM day)::smallint, (slot / 4)::smallint,
           controller, door, direction, hall_1, hall_2, sum(count_1), sum(count_2), sum(passages)
      FROM ovimetra.day_slots WHERE site = ANY(for_sites) GROUP BY 1, 2, 3, 4, 5, 6, 7, 8, 9;
    INSERT INTO ovimetra.month_quarters
    SELECT site, date_trunc('month', day)::date, slot, controller, door, direction, hall_1, hall_2,
           sum(count_1), sum(count_2), sum(passages), sum(first_1), sum(first_2)
      FROM ovimetra.day_slots WHERE site = ANY(for_sites) GROUP BY 1, 2, 3, 4, 5, 6, 7, 8;
$$;
REVOKE ALL ON FUNCTION ovimetra.coarser_sums_from_day_slots(text[]) FROM PUBLIC;

CREATE OR REPLACE FUNCTION ovimetra.remake_day_slots(for_sites text[]) RETURNS void
LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog, ovimetra AS $$
    DELETE FROM ovimetra.day_slots WHERE site = ANY(for_sites);
    INSERT INTO ovimetra.day_slots
    SELECT p.site, p.day, (extract(hour FROM p.local_time) * 4 + floor(extract(minute FROM p.local_time) / 15))::smallint,
           p.controller, p.door, p.direction, p.hall_1, p.hall_2, sum(p.count_1), sum(p.count_2), count(*),
           coalesce(sum(p.count_1) FILTER (WHERE extract(minute FROM p.local_time)::int % 15 = 0), 0),
           coalesce(sum(p.count_2) FILTER (WHERE extract(minute FROM p.local_time)::int % 15 = 0), 0)
      FROM ovimetra.passages p WHERE p.site = ANY(for_sites) AND p.local_time IS NOT NULL
       AND p.site IN (SELECT site FROM ovimetra.sites) GROUP BY 1, 2, 3, 4, 5, 6, 7, 8;
    SELECT ovimetra.coarser_sums_from_day_slots(for_sites);
$$;

CREATE OR REPLACE FUNCTION ovimetra.passages_emptied() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, ovimetra AS $$
BEGIN
    TRUNCATE ovimetra.month_hours, ovimetra.day_slots, ovimetra.day_totals, ovimetra.weekday_hours, ovimetra.month_quarters;
    RETURN NULL;
END $$;

CREATE OR REPLACE FUNCTION ovimetra.site_to_month_hours() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, ovimetra AS $$
BEGIN
    IF TG_OP = 'DELETE' THEN
        DELETE FROM ovimetra.month_hours WHERE site = OLD.site;
        DELETE FROM ovimetra.day_slots WHERE site = OLD.site;
        DELETE FROM ovimetra.day_totals WHERE site = OLD.site;
        DELETE FROM ovimetra.weekday_hours WHERE site = OLD.site;
        DELETE FROM ovimetra.month_quarters WHERE site = OLD.site;
    ELSE
        PERFORM ovimetra.remake_month_hours(ARRAY[NEW.site]);
        PERFORM ovimetra.remake_day_slots(ARRAY[NEW.site]);
    END IF;
    RETURN NULL;
END $$;

-- The day sums already kept.
SELECT ovimetra.coarser_sums_from_day_slots(array_agg(site)) FROM ovimetra.sites;

ALTER TABLE ovimetra.day_totals ENABLE ROW LEVEL SECURITY;
ALTER TABLE ovimetra.weekday_hours ENABLE ROW LEVEL SECURITY;
ALTER TABLE ovimetra.month_quarters ENABLE ROW LEVEL SECURITY;
CREATE POLICY read_all ON ovimetra.day_totals FOR SELECT TO ovimetra_readers USING (true);
CREATE POLICY read_all ON ovimetra.weekday_hours FOR SELECT TO ovimetra_readers USING (true);
CREATE POLICY read_all ON ovimetra.month_quarters FOR SELECT TO ovimetra_readers USING (true);
GRANT SELECT ON ovimetra.day_totals, ovimetra.weekday_hours, ovimetra.month_quarters TO ovimetra_readers;

INSERT INTO ovimetra.schema_version (version) VALUES (10);
