-- The sites' month sums made anew from their passages, by the local hour kept with each passage.
CREATE OR REPLACE FUNCTION ovimetra.remake_month_hours(for_sites text[]) RETURNS void
LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog, ovimetra AS $$
    DELETE FROM ovimetra.month_hours WHERE site = ANY(for_sites);
    INSERT INTO ovimetra.month_hours
    SELECT p.site, date_trunc('month', p.day)::date, extract(hour FROM p.local_time), p.controller, p.door, p.direction,
           p.hall_1, p.hall_2, sum(p.count_1), sum(p.count_2), count(*)
      FROM ovimetra.passages p WHERE p.site = ANY(for_sites) AND p.local_time IS NOT NULL
       AND p.site IN (SELECT site FROM ovimetra.sites) GROUP BY 1, 2, 3, 4, 5, 6, 7, 8;
$$;
REVOKE ALL ON FUNCTION ovimetra.remake_month_hours(text[]) FROM PUBLIC;
