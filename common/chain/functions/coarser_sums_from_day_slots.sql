-- The coarser sums of the sites made anew from their day sums: by day, by month, weekday and
-- local hour, by month and quarter hour, by month, weekday and quarter hour.
CREATE OR REPLACE FUNCTION ovimetra.coarser_sums_from_day_slots(for_sites text[]) RETURNS void
LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog, ovimetra AS $$
    DELETE FROM ovimetra.day_totals WHERE site = ANY(for_sites);
    DELETE FROM ovimetra.weekday_hours WHERE site = ANY(for_sites);
    DELETE FROM ovimetra.month_quarters WHERE site = ANY(for_sites);
    DELETE FROM ovimetra.weekday_quarters WHERE site = ANY(for_sites);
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
    INSERT INTO ovimetra.weekday_quarters
    SELECT site, date_trunc('month', day)::date, extract(isodow FROM day)::smallint, slot, controller, door, direction, hall_1,
           hall_2, sum(count_1), sum(count_2), sum(passages), sum(first_1), sum(first_2)
      FROM ovimetra.day_slots WHERE site = ANY(for_sites) GROUP BY 1, 2, 3, 4, 5, 6, 7, 8, 9;
$$;
REVOKE ALL ON FUNCTION ovimetra.coarser_sums_from_day_slots(text[]) FROM PUBLIC;
