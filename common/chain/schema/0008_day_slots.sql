-- The passages summed by site, local day, quarter hour of the local day and door: what a report
-- of chosen days or weekdays, of a period starting or ending within a month, or of times on
-- quarter hours reads instead of every passage. The day is the passages' day table, the quarter
-- hour that of the local time kept with each passage (a stamp of the hour passed twice falls in
-- the same quarter both times, as the site's folder reads it). A time entry keeps its last
-- minute whole ("09:30-17:45" ends at 17:45:59): each quarter's first minute is summed apart as
-- well. Kept in the statement that writes the passages (triggers of their own beside the month
-- sums'), made anew with the month sums (remake_day_slots beside remake_month_hours).
-- works with programs from schema version: 5

CREATE TABLE ovimetra.day_slots (
    site       text NOT NULL,
    day        date NOT NULL,          -- the passages' day table
    slot       smallint NOT NULL,      -- the quarter hour of their local time: 0 (00:00-00:14) .. 95
    -- the door as the month sums key it
    controller text NOT NULL, door text NOT NULL, direction integer NOT NULL, hall_1 text NOT NULL, hall_2 text NOT NULL,
    count_1    bigint NOT NULL, count_2 bigint NOT NULL, passages bigint NOT NULL,
    first_1    bigint NOT NULL,        -- count_1 and count_2 of the quarter's first minute
    first_2    bigint NOT NULL,
    PRIMARY KEY (site, day, slot, controller, door, direction, hall_1, hall_2)
);

-- The rows written, taken away or changed, added with their sign in one statement; the day's sums
-- left without a passage dropped (only the days touched are looked at).
CREATE FUNCTION ovimetra.passages_to_day_slots() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, ovimetra AS $$
BEGIN
    EXECUTE format(
        'INSERT INTO ovimetra.day_slots AS d (site, day, slot, controller, door, direction, hall_1, hall_2, '
        'count_1, count_2, passages, first_1, first_2) '
        'SELECT r.site, r.day, (extract(hour FROM r.local_time) * 4 + floor(extract(minute FROM r.local_time) / 15))::smallint, '
        'r.controller, r.door, r.direction, r.hall_1, r.hall_2, sum(r.sign * r.count_1), sum(r.sign * r.count_2), sum(r.sign), '
        'coalesce(sum(r.sign * r.count_1) FILTER (WHERE extract(minute FROM r.local_time)::int %% 15 = 0), 0), '
        'coalesce(sum(r.sign * r.count_2) FILTER (WHERE extract(minute FROM r.local_time)::int %% 15 = 0), 0) '
        'FROM (%s) r JOIN ovimetra.sites s ON s.site = r.site WHERE r.local_time IS NOT NULL GROUP BY 1, 2, 3, 4, 5, 6, 7, 8 '
        'ON CONFLICT (site, day, slot, controller, door, direction, hall_1, hall_2) DO UPDATE '
        'SET count_1 = d.count_1 + excluded.count_1, count_2 = d.count_2 + excluded.count_2, '
        'passages = d.passages + excluded.passages, first_1 = d.first_1 + excluded.first_1, first_2 = d.first_2 + excluded.first_2',
        CASE TG_OP WHEN 'INSERT' THEN 'SELECT 1 AS sign, * FROM new_rows'
                   WHEN 'DELETE' THEN 'SELECT -1 AS sign, * FROM old_rows'
                   ELSE 'SELECT -1 AS sign, * FROM old_rows UNION ALL SELECT 1, * FROM new_rows' END);
    IF TG_OP <> 'INSERT' THEN
        DELETE FROM ovimetra.day_slots d USING (SELECT DISTINCT site, day FROM old_rows) o
         WHERE d.site = o.site AND d.day = o.day AND d.passages <= 0;
    END IF;
    RETURN NULL;
END $$;
REVOKE ALL ON FUNCTION ovimetra.passages_to_day_slots() FROM PUBLIC;

DO $$
DECLARE op text;
BEGIN
    FOREACH op IN ARRAY ARRAY['insert', 'delete', 'update'] LOOP
        EXECUTE format('CREATE TRIGGER %I AFTER %s ON ovimetra.passages REFERENCING %s FOR EACH STATEMENT '
                       'EXECUTE FUNCTION ovimetra.passages_to_day_slots()', 'day_slots_' || op, upper(op),
                       CASE op WHEN 'insert' THEN 'NEW TABLE AS new_rows' WHEN 'delete' THEN 'OLD TABLE AS old_rows'
                               ELSE 'OLD TABLE AS old_rows NEW TABLE AS new_rows' END);
    END LOOP;
END $$;

-- A site's day sums made anew from its passages (with its month sums: a site added again, or
-- after a partition was emptied or dropped on its own).
CREATE FUNCTION ovimetra.remake_day_slots(for_sites text[]) RETURNS void
LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog, ovimetra AS $$
    DELETE FROM ovimetra.day_slots WHERE site = ANY(for_sites);
    INSERT INTO ovimetra.day_slots
    SELECT p.site, p.day, (extract(hour FROM p.local_time) * 4 + floor(extract(minute FROM p.local_time) / 15))::smallint,
           p.controller, p.door, p.direction, p.hall_1, p.hall_2, sum(p.count_1), sum(p.count_2), count(*),
           coalesce(sum(p.count_1) FILTER (WHERE extract(minute FROM p.local_time)::int % 15 = 0), 0),
           coalesce(sum(p.count_2) FILTER (WHERE extract(minute FROM p.local_time)::int % 15 = 0), 0)
      FROM ovimetra.passages p WHERE p.site = ANY(for_sites) AND p.local_time IS NOT NULL
       AND p.site IN (SELECT site FROM ovimetra.sites) GROUP BY 1, 2, 3, 4, 5, 6, 7, 8;
$$;
REVOKE ALL ON FUNCTION ovimetra.remake_day_slots(text[]) FROM PUBLIC;

-- Every passage emptied at once, a site added or removed: the day sums with the month sums.
CREATE OR REPLACE FUNCTION ovimetra.passages_emptied() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, ovimetra AS $$
BEGIN
    TRUNCATE ovimetra.month_hours, ovimetra.day_slots;
    RETURN NULL;
END $$;

CREATE OR REPLACE FUNCTION ovimetra.site_to_month_hours() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, ovimetra AS $$
BEGIN
    IF TG_OP = 'DELETE' THEN
        DELETE FROM ovimetra.month_hours WHERE site = OLD.site;
        DELETE FROM ovimetra.day_slots WHERE site = OLD.site;
    ELSE
        PERFORM ovimetra.remake_month_hours(ARRAY[NEW.site]);
        PERFORM ovimetra.remake_day_slots(ARRAY[NEW.site]);
    END IF;
    RETURN NULL;
END $$;

-- The passages already shipped.
SELECT ovimetra.remake_day_slots(array_agg(site)) FROM ovimetra.sites;

ALTER TABLE ovimetra.day_slots ENABLE ROW LEVEL SECURITY;
CREATE POLICY read_all ON ovimetra.day_slots FOR SELECT TO ovimetra_readers USING (true);
GRANT SELECT ON ovimetra.day_slots TO ovimetra_readers;

INSERT INTO ovimetra.schema_version (version) VALUES (8);
