-- The passages summed by site, local day, quarter hour of the local day and door: what a report
-- of chosen days or weekdays, of a period starting or ending within a month, or of times on
-- quarter hours reads instead of every passage. The day is the passages' day table, the quarter
-- hour that of the local time kept with each passage (a stamp of the hour passed twice falls in
-- the same quarter both times, as the site's folder reads it). A time entry keeps its last
-- minute whole ("09:30-17:45" ends at 17:45:59): each quarter's first minute is summed apart as
-- well. Kept in the statement that writes the passages.
-- works with programs from schema version: 5
-- applied before as: f15c219bd503b80311a19386b42b05760ff719bbf002b7e8dc4ba50c9496f862

CREATE TABLE ovimetra.day_slots (
    site       text NOT NULL,
    day        date NOT NULL,          -- the passages' day table
    slot       smallint NOT NULL,      -- the quarter hour of their local time: 0 (00:00-00:14) .. 95
    -- the door as the month sums key it
    controller text NOT NULL, door text NOT NULL, direction integer NOT NULL, hall_1 text NOT NULL, hall_2 text NOT NULL,
    count_1    bigint NOT NULL, count_2 bigint NOT NULL, passages bigint NOT NULL,
    first_1    bigint NOT NULL,        -- count_1 and count_2 of the quarter's first minute
    first_2    bigint NOT NULL,
    PRIMARY KEY (site, day, slot, controller, door, direction, hall_1, hall_2)
);
GRANT SELECT ON ovimetra.day_slots TO ovimetra_readers;

INSERT INTO ovimetra.schema_version (version) VALUES (8);

-- after the objects:
-- The passages already shipped.
SELECT ovimetra.remake_day_slots(array_agg(site)) FROM ovimetra.sites;
