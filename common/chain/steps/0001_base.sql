-- The chain's first schema: sites, their directories as of when, passages and occupancy minutes
-- partitioned by month, the marks of how far each site has shipped, and the roles of sites and
-- readers (each site's own role is made by add-site, a reader's by add-reader).
-- works with programs from schema version: 1
-- applied before as: 78b1d1d6e6d4da1970cf27dd2b6709b20c8d750d6b4a2d5912c472cf69541813

CREATE SCHEMA IF NOT EXISTS ovimetra;

CREATE TABLE ovimetra.schema_version (
    version    integer PRIMARY KEY,
    applied_at timestamptz NOT NULL DEFAULT now()
);

-- One row per site: its role, its time zone, and who ships for it now.
CREATE TABLE ovimetra.sites (
    site       text PRIMARY KEY CHECK (site ~ '^[A-Za-z0-9_-]{1,32}$'),
    role_name  name NOT NULL UNIQUE,
    time_zone  text,
    shipper    text,                   -- "host pid N since ..." of the server shipping now
    added_at   timestamptz NOT NULL DEFAULT now(),
    last_shipped_at timestamptz,       -- when the last batch was committed
    last_row_time   timestamptz,       -- the newest passage or minute shipped
    backlog_rows    bigint             -- rows the site had not shipped at its last pass
);

-- Directories: a new row whenever a name, a hall or a capacity changes (valid_from).
CREATE TABLE ovimetra.halls (
    site text NOT NULL REFERENCES ovimetra.sites ON DELETE CASCADE, hall text NOT NULL, valid_from timestamptz NOT NULL,
    name text NOT NULL, capacity integer, -- capacity NULL: none
    PRIMARY KEY (site, hall, valid_from)
);
CREATE TABLE ovimetra.controllers (
    site text NOT NULL REFERENCES ovimetra.sites ON DELETE CASCADE, controller text NOT NULL, valid_from timestamptz NOT NULL,
    name text NOT NULL, serial text NOT NULL,
    PRIMARY KEY (site, controller, valid_from)
);
CREATE TABLE ovimetra.doors (
    site       text NOT NULL REFERENCES ovimetra.sites ON DELETE CASCADE,
    controller text NOT NULL,
    door       text NOT NULL,
    valid_from timestamptz NOT NULL,
    name       text NOT NULL,
    hall_1     text NOT NULL,
    hall_2     text NOT NULL,
    direction  integer NOT NULL,
    PRIMARY KEY (site, controller, door, valid_from)
);

-- Passages: one row per transaction of a day table. day and seq (the row's place among the live
-- rows of its day table) make the row's key, so that a batch sent twice cannot add it twice.
CREATE TABLE ovimetra.passages (
    site       text NOT NULL,
    controller text NOT NULL,
    door       text NOT NULL,
    event_time timestamptz NOT NULL,
    count_1    integer NOT NULL,
    count_2    integer NOT NULL,
    direction  integer NOT NULL,
    hall_1     text NOT NULL,
    hall_2     text NOT NULL,
    day        date NOT NULL,          -- the site's day table (its local date)
    seq        integer NOT NULL,
    UNIQUE (site, day, seq, event_time)
) PARTITION BY RANGE (event_time);
CREATE INDEX passages_site_time ON ovimetra.passages (site, event_time);
CREATE INDEX passages_site_hall_time ON ovimetra.passages (site, hall_1, event_time);

-- Occupancy minutes: one row per site, hall and minute; a minute merged again at the site is
-- shipped as an update of its row. capacity is the hall's capacity in that minute (NULL unknown).
CREATE TABLE ovimetra.occupancy (
    site       text NOT NULL,
    hall       text NOT NULL,
    minute     timestamptz NOT NULL,
    cnt_min    integer NOT NULL,
    cnt_max    integer NOT NULL,
    cnt_last   integer NOT NULL,
    capacity   integer,
    near_full  integer,
    PRIMARY KEY (site, hall, minute)
) PARTITION BY RANGE (minute);
CREATE INDEX occupancy_site_minute ON ovimetra.occupancy (site, minute);

-- How far each site has shipped: per day table the live rows shipped; per minute table the
-- records shipped and the file's state when read.
CREATE TABLE ovimetra.passage_marks (
    site text NOT NULL REFERENCES ovimetra.sites ON DELETE CASCADE,
    day  date NOT NULL,
    rows integer NOT NULL,
    PRIMARY KEY (site, day)
);
CREATE TABLE ovimetra.minute_marks (
    site    text NOT NULL REFERENCES ovimetra.sites ON DELETE CASCADE,
    day     date NOT NULL,
    records integer NOT NULL,
    file_state text NOT NULL,          -- size and modification time the records were read at
    PRIMARY KEY (site, day)
);

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'ovimetra_sites') THEN
        CREATE ROLE ovimetra_sites NOLOGIN;
    END IF;
    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'ovimetra_readers') THEN
        CREATE ROLE ovimetra_readers NOLOGIN;
    END IF;
END $$;

GRANT USAGE ON SCHEMA ovimetra TO ovimetra_sites, ovimetra_readers;
GRANT SELECT ON ovimetra.schema_version TO ovimetra_sites, ovimetra_readers;
GRANT SELECT ON ovimetra.sites, ovimetra.halls, ovimetra.controllers, ovimetra.doors, ovimetra.passages, ovimetra.occupancy,
                ovimetra.passage_marks, ovimetra.minute_marks TO ovimetra_readers;
GRANT SELECT, UPDATE (time_zone, shipper, last_shipped_at, last_row_time, backlog_rows) ON ovimetra.sites TO ovimetra_sites;
GRANT SELECT, INSERT ON ovimetra.halls, ovimetra.controllers, ovimetra.doors TO ovimetra_sites;
GRANT SELECT, INSERT ON ovimetra.passages TO ovimetra_sites;
GRANT SELECT, INSERT, UPDATE ON ovimetra.occupancy TO ovimetra_sites;
GRANT SELECT, INSERT, UPDATE ON ovimetra.passage_marks, ovimetra.minute_marks TO ovimetra_sites;

INSERT INTO ovimetra.schema_version (version) VALUES (1);
