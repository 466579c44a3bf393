-- The passages summed by site, month, local hour and door: what a report of whole months and
-- whole hours reads instead of every passage, kept in the statement that writes the passages.
-- works with programs from schema version: 2
-- applied before as: ffd1fa9870725da0ef609c9d670169464156f2fbf1d9d0b2c48fb54773e7da26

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
GRANT SELECT ON ovimetra.month_hours TO ovimetra_readers;

INSERT INTO ovimetra.schema_version (version) VALUES (2);

-- after the objects:
-- The passages shipped before the sums.
SELECT ovimetra.remake_month_hours(array_agg(site)) FROM ovimetra.sites;
