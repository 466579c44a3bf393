-- A row sent without its local time (a program before it was kept): from the site's zone now;
-- the trigger's argument names the row's instant.
CREATE OR REPLACE FUNCTION ovimetra.local_time_from_zone() RETURNS trigger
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
