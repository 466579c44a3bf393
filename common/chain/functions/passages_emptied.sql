-- Every passage emptied at once: every sum with them (a partition emptied or dropped on its own
-- is not seen: remake_month_hours and remake_day_slots then make the sites' sums anew).
CREATE OR REPLACE FUNCTION ovimetra.passages_emptied() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, ovimetra AS $$
BEGIN
    TRUNCATE ovimetra.month_hours, ovimetra.day_slots, ovimetra.day_totals, ovimetra.weekday_hours, ovimetra.month_quarters,
             ovimetra.weekday_quarters;
    RETURN NULL;
END $$;
REVOKE ALL ON FUNCTION ovimetra.passages_emptied() FROM PUBLIC;
