-- The calling site's halls, controllers and doors as its directories hold them now: a key's row
-- that changed is added (a key's first row holds from always, so that passages shipped from the
-- site's past find their names and capacities; a change holds from when it is shipped), and the
-- rows that cannot be read set aside. Returns site_lease's answer; anything but 'ok' keeps nothing.
-- after: functions/site_lease
CREATE OR REPLACE FUNCTION ovimetra.ship_directories(
    token text, seconds integer,
    hall_keys text[], hall_names text[], hall_capacities integer[],
    controller_keys text[], controller_names text[], controller_serials text[],
    door_controllers text[], door_keys text[], door_names text[], door_halls_1 text[], door_halls_2 text[], door_directions integer[],
    aside_files text[], aside_records integer[], aside_reasons text[])
RETURNS text
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    l record;
BEGIN
    IF coalesce(cardinality(hall_keys), 0) <> coalesce(cardinality(hall_names), 0)
       OR coalesce(cardinality(hall_keys), 0) <> coalesce(cardinality(hall_capacities), 0)
       OR coalesce(cardinality(controller_keys), 0) <> coalesce(cardinality(controller_names), 0)
       OR coalesce(cardinality(controller_keys), 0) <> coalesce(cardinality(controller_serials), 0)
       OR (coalesce(cardinality(door_controllers), 0), coalesce(cardinality(door_keys), 0), coalesce(cardinality(door_names), 0),
           coalesce(cardinality(door_halls_1), 0), coalesce(cardinality(door_halls_2), 0))
          IS DISTINCT FROM (coalesce(cardinality(door_directions), 0), coalesce(cardinality(door_directions), 0),
                            coalesce(cardinality(door_directions), 0), coalesce(cardinality(door_directions), 0),
                            coalesce(cardinality(door_directions), 0))
       OR coalesce(cardinality(aside_files), 0) <> coalesce(cardinality(aside_records), 0)
       OR coalesce(cardinality(aside_files), 0) <> coalesce(cardinality(aside_reasons), 0) THEN
        RAISE EXCEPTION 'the columns of the directories are not as long';
    END IF;
    SELECT * INTO l FROM ovimetra.site_lease(token, seconds, NULL);
    IF l.answer <> 'ok' THEN
        RETURN l.answer;
    END IF;
    INSERT INTO ovimetra.halls (site, hall, valid_from, name, capacity)
    SELECT l.site, u.h, CASE WHEN EXISTS (SELECT 1 FROM ovimetra.halls e WHERE e.site = l.site AND e.hall = u.h)
                             THEN now() ELSE '-infinity' END, u.n, u.c
      FROM unnest(hall_keys, hall_names, hall_capacities) AS u(h, n, c)
     WHERE NOT EXISTS (SELECT 1 FROM (SELECT name, capacity FROM ovimetra.halls x WHERE x.site = l.site AND x.hall = u.h
                                       ORDER BY valid_from DESC LIMIT 1) last
                        WHERE last.name = u.n AND last.capacity IS NOT DISTINCT FROM u.c);
    INSERT INTO ovimetra.controllers (site, controller, valid_from, name, serial)
    SELECT l.site, u.k, CASE WHEN EXISTS (SELECT 1 FROM ovimetra.controllers e WHERE e.site = l.site AND e.controller = u.k)
                             THEN now() ELSE '-infinity' END, u.n, u.s
      FROM unnest(controller_keys, controller_names, controller_serials) AS u(k, n, s)
     WHERE NOT EXISTS (SELECT 1 FROM (SELECT name, serial FROM ovimetra.controllers x WHERE x.site = l.site AND x.controller = u.k
                                       ORDER BY valid_from DESC LIMIT 1) last
                        WHERE last.name = u.n AND last.serial = u.s);
    INSERT INTO ovimetra.doors (site, controller, door, valid_from, name, hall_1, hall_2, direction)
    SELECT l.site, u.k, u.d, CASE WHEN EXISTS (SELECT 1 FROM ovimetra.doors e WHERE e.site = l.site AND e.controller = u.k
                                                  AND e.door = u.d) THEN now() ELSE '-infinity' END, u.n, u.a, u.b, u.r
      FROM unnest(door_controllers, door_keys, door_names, door_halls_1, door_halls_2, door_directions) AS u(k, d, n, a, b, r)
     WHERE NOT EXISTS (SELECT 1 FROM (SELECT name, hall_1, hall_2, direction FROM ovimetra.doors x
                                       WHERE x.site = l.site AND x.controller = u.k AND x.door = u.d
                                       ORDER BY valid_from DESC LIMIT 1) last
                        WHERE last.name = u.n AND last.hall_1 = u.a AND last.hall_2 = u.b AND last.direction = u.r);
    IF cardinality(aside_files) > 0 THEN
        INSERT INTO ovimetra.set_aside (site, file, record, reason)
        SELECT l.site, a.f, a.r, a.w FROM unnest(aside_files, aside_records, aside_reasons) AS a(f, r, w) ON CONFLICT DO NOTHING;
    END IF;
    RETURN 'ok';
END $$;
REVOKE ALL ON FUNCTION ovimetra.ship_directories(text, integer, text[], text[], integer[], text[], text[], text[], text[], text[],
    text[], text[], text[], integer[], text[], integer[], text[]) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION ovimetra.ship_directories(text, integer, text[], text[], integer[], text[], text[], text[], text[], text[],
    text[], text[], text[], integer[], text[], integer[], text[]) TO ovimetra_sites;
