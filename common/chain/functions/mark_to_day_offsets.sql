-- A day's first mark from a program that sends no offsets of its own: the day's offsets from the
-- site's zone now (a day that has its offsets keeps them).
-- after: functions/zone_day_offsets
CREATE OR REPLACE FUNCTION ovimetra.mark_to_day_offsets() RETURNS trigger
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
