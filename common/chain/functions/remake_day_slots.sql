-- A site's day sums and coarser sums made anew from its passages (with its month sums: a site
-- added again, or after a partition was emptied or dropped on its own).
-- after: functions/coarser_sums_from_day_slots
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
REVOKE ALL ON FUNCTION ovimetra.remake_day_slots(text[]) FROM PUBLIC;
