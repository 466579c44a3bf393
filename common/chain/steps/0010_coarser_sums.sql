-- Coarser sums beside the day sums, for the shapes that would otherwise read every quarter hour
-- of every day of every site: by day (no time of day: chosen days, the last days), by month,
-- weekday and local hour (chosen weekdays in whole hours), and by month and quarter hour (times on
-- quarter hours over whole months). Each is the day sums summed further, kept in the same
-- statement as they are, made anew with them by remake_day_slots.
-- works with programs from schema version: 5
-- applied before as: 4a1632f6a506abbf97ecb8dcc74d47d7480d5cb7fde2241933b530bf535c28e7

CREATE TABLE ovimetra.day_totals (
    site       text NOT NULL,
    day        date NOT NULL,          -- the passages' day table
    controller text NOT NULL, door text NOT NULL, direction integer NOT NULL, hall_1 text NOT NULL, hall_2 text NOT NULL,
    count_1    bigint NOT NULL, count_2 bigint NOT NULL, passages bigint NOT NULL,
    PRIMARY KEY (site, day, controller, door, direction, hall_1, hall_2)
) WITH (fillfactor = 70);

CREATE TABLE ovimetra.weekday_hours (
    site       text NOT NULL,
    month      date NOT NULL,          -- the first of the month of the day tables
    weekday    smallint NOT NULL,      -- of the day table: 1 Monday .. 7 Sunday
    hour       smallint NOT NULL,      -- of the local time kept with each passage
    controller text NOT NULL, door text NOT NULL, direction integer NOT NULL, hall_1 text NOT NULL, hall_2 text NOT NULL,
    count_1    bigint NOT NULL, count_2 bigint NOT NULL, passages bigint NOT NULL,
    PRIMARY KEY (site, month, weekday, hour, controller, door, direction, hall_1, hall_2)
) WITH (fillfactor = 70);

CREATE TABLE ovimetra.month_quarters (
    site       text NOT NULL,
    month      date NOT NULL,          -- the first of the month of the day tables
    slot       smallint NOT NULL,      -- the quarter hour of the local time: 0 (00:00-00:14) .. 95
    controller text NOT NULL, door text NOT NULL, direction integer NOT NULL, hall_1 text NOT NULL, hall_2 text NOT NULL,
    count_1    bigint NOT NULL, count_2 bigint NOT NULL, passages bigint NOT NULL,
    first_1    bigint NOT NULL, first_2 bigint NOT NULL, -- count_1 and count_2 of the quarter's first minute
    PRIMARY KEY (site, month, slot, controller, door, direction, hall_1, hall_2)
) WITH (fillfactor = 70);
-- Every shipped batch adds into rows already there: room in their pages lets an update stay in
-- the page (no index entry), the day sums' too.
ALTER TABLE ovimetra.day_slots SET (fillfactor = 70);
GRANT SELECT ON ovimetra.day_totals, ovimetra.weekday_hours, ovimetra.month_quarters TO ovimetra_readers;

INSERT INTO ovimetra.schema_version (version) VALUES (10);

-- after the objects:
-- The day sums already kept.
SELECT ovimetra.coarser_sums_from_day_slots(array_agg(site)) FROM ovimetra.sites;
