-- The passages summed by site, month, local hour and door: what a report of whole months and
-- whole hours reads instead of every passage. Kept in the statement that writes the passages
-- (triggers), made anew for a site whose time zone changes (the hour is the site's local one).
-- works with programs from schema version: 2

CREATE TABLE ovimetra.month_hours (
    site       text NOT NULL,
    month      date NOT NULL,          -- the first of the month of the passages' day tables
    hour       smallint NOT NULL,      -- the passages' local hour in the site's zone, 0..23
    controller text NOT NULL,
    door       text NOT NULL,
    direction  integer NOT NULL,
    hall_1     text NOT NULL,
    hall_2     text NOT NULL,
    count_1    bigint NOT NULL,
    count_2    bigint NOT NULL,
    passages   bigint NOT NULL,
    PRIMARY KEY (site, month, hour, controller, door, direction, hall_1, hall_2)
);

CREATE FUNCTION ovimetra.passages_to_month_hours() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, ovimetra AS $$
BEGIN
    IF TG_OP IN ('DELETE', 'UPDATE') THEN
        UPDATE ovimetra.month_hours h SET count_1 = h.count_1 - o.c1, count_2 = h.count_2 - o.c2, passages = h.passages - o.n
          FROM (SELECT r.site, r.day - date_part('day', r.day)::int + 1 AS month,
                       date_part('hour', r.event_time AT TIME ZONE coalesce(nullif(s.time_zone, ''), 'UTC'))::smallint AS hour,
                       r.controller, r.door, r.direction, r.hall_1, r.hall_2,
                       sum(r.count_1) AS c1, sum(r.count_2) AS c2, count(*) AS n
                  FROM old_rows r JOIN ovimetra.sites s ON s.site = r.site
                 GROUP BY 1, 2, 3, 4, 5, 6, 7, 8) o
         WHERE h.site = o.site AND h.month = o.month AND h.hour = o.hour AND h.controller = o.controller
           AND h.door = o.door AND h.direction = o.direction AND h.hall_1 = o.hall_1 AND h.hall_2 = o.hall_2;
        DELETE FROM ovimetra.month_hours WHERE passages <= 0
           AND site IN (SELECT DISTINCT site FROM old_rows);
    END IF;
    IF TG_OP IN ('INSERT', 'UPDATE') THEN
        INSERT INTO ovimetra.month_hours AS h
               (site, month, hour, controller, door, direction, hall_1, hall_2, count_1, count_2, passages)
        SELECT r.site, r.day - date_part('day', r.day)::int + 1,
               date_part('hour', r.event_time AT TIME ZONE coalesce(nullif(s.time_zone, ''), 'UTC'))::smallint,
               r.controller, r.door, r.direction, r.hall_1, r.hall_2, sum(r.count_1), sum(r.count_2), count(*)
          FROM new_rows r JOIN ovimetra.sites s ON s.site = r.site
         GROUP BY 1, 2, 3, 4, 5, 6, 7, 8
        ON CONFLICT (site, month, hour, controller, door, direction, hall_1, hall_2) DO UPDATE
           SET count_1 = h.count_1 + excluded.count_1, count_2 = h.count_2 + excluded.count_2,
               passages = h.passages + excluded.passages;
    END IF;
    RETURN NULL;
END $$;
REVOKE ALL ON FUNCTION ovimetra.passages_to_month_hours() FROM PUBLIC;

CREATE TRIGGER month_hours_insert AFTER INSERT ON ovimetra.passages
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION ovimetra.passages_to_month_hours();
CREATE TRIGGER month_hours_delete AFTER DELETE ON ovimetra.passages
    REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION ovimetra.passages_to_month_hours();
CREATE TRIGGER month_hours_update AFTER UPDATE ON ovimetra.passages
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION ovimetra.passages_to_month_hours();

-- The passages emptied at once: their sums with them (a partition emptied or dropped on its own
-- is not seen: remake_month_hours then makes the sites' sums anew).
CREATE FUNCTION ovimetra.passages_emptied() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, ovimetra AS $$
BEGIN
    TRUNCATE ovimetra.month_hours;
    RETURN NULL;
END $$;
REVOKE ALL ON FUNCTION ovimetra.passages_emptied() FROM PUBLIC;
CREATE TRIGGER month_hours_truncate AFTER TRUNCATE ON ovimetra.passages
    FOR EACH STATEMENT EXECUTE FUNCTION ovimetra.passages_emptied();

-- The sites' sums made anew from their passages (their local hours, as their zones say now).
CREATE FUNCTION ovimetra.remake_month_hours(for_sites text[]) RETURNS void
LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog, ovimetra AS $$
    DELETE FROM ovimetra.month_hours WHERE site = ANY(for_sites);
    INSERT INTO ovimetra.month_hours (site, month, hour, controller, door, direction, hall_1, hall_2, count_1, count_2, passages)
    SELECT p.site, p.day - date_part('day', p.day)::int + 1,
           date_part('hour', p.event_time AT TIME ZONE coalesce(nullif(s.time_zone, ''), 'UTC'))::smallint,
           p.controller, p.door, p.direction, p.hall_1, p.hall_2, sum(p.count_1), sum(p.count_2), count(*)
      FROM ovimetra.passages p JOIN ovimetra.sites s ON s.site = p.site
     WHERE p.site = ANY(for_sites)
     GROUP BY 1, 2, 3, 4, 5, 6, 7, 8;
$$;
REVOKE ALL ON FUNCTION ovimetra.remake_month_hours(text[]) FROM PUBLIC;

-- A site added again, or its zone changed: its sums made anew; a site removed: its sums with it
-- (its passages are no site's and read by no report).
CREATE FUNCTION ovimetra.site_to_month_hours() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, ovimetra AS $$
BEGIN
    IF TG_OP = 'DELETE' THEN
        DELETE FROM ovimetra.month_hours WHERE site = OLD.site;
    ELSE
        PERFORM ovimetra.remake_month_hours(ARRAY[NEW.site]);
    END IF;
    RETURN NULL;
END $$;
REVOKE ALL ON FUNCTION ovimetra.site_to_month_hours() FROM PUBLIC;

CREATE TRIGGER month_hours_zone AFTER UPDATE OF time_zone ON ovimetra.sites FOR EACH ROW
    WHEN (coalesce(nullif(OLD.time_zone, ''), 'UTC') IS DISTINCT FROM coalesce(nullif(NEW.time_zone, ''), 'UTC'))
    EXECUTE FUNCTION ovimetra.site_to_month_hours();
CREATE TRIGGER month_hours_site AFTER INSERT OR DELETE ON ovimetra.sites FOR EACH ROW
    EXECUTE FUNCTION ovimetra.site_to_month_hours();

SELECT ovimetra.remake_month_hours(array_agg(site)) FROM ovimetra.sites;

ALTER TABLE ovimetra.month_hours ENABLE ROW LEVEL SECURITY;
CREATE POLICY read_all ON ovimetra.month_hours FOR SELECT TO ovimetra_readers USING (true);
GRANT SELECT ON ovimetra.month_hours TO ovimetra_readers;

INSERT INTO ovimetra.schema_version (version) VALUES (2);
