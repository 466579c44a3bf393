-- A site added again: its sums made anew from its passages; a site removed: its sums with it (its
-- passages are no site's and read by no report).
CREATE OR REPLACE FUNCTION ovimetra.site_to_month_hours() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, ovimetra AS $$
BEGIN
    IF TG_OP = 'DELETE' THEN
        DELETE FROM ovimetra.month_hours WHERE site = OLD.site;
        DELETE FROM ovimetra.day_slots WHERE site = OLD.site;
        DELETE FROM ovimetra.day_totals WHERE site = OLD.site;
        DELETE FROM ovimetra.weekday_hours WHERE site = OLD.site;
        DELETE FROM ovimetra.month_quarters WHERE site = OLD.site;
        DELETE FROM ovimetra.weekday_quarters WHERE site = OLD.site;
    ELSE
        PERFORM ovimetra.remake_month_hours(ARRAY[NEW.site]);
        PERFORM ovimetra.remake_day_slots(ARRAY[NEW.site]);
    END IF;
    RETURN NULL;
END $$;
REVOKE ALL ON FUNCTION ovimetra.site_to_month_hours() FROM PUBLIC;
