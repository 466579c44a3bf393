-- Sites hold no right on any table: a site's role calls the chain's functions only, so that no
-- site can read another's rows, lock a table every site needs or keep init waiting. What a site
-- ships waits in an inbox (keyed as its rows are: a batch sent twice adds nothing) until the fold
-- moves it into the passages and minutes, and every site's rows into the sums in one statement.
-- Months are made by the fold. Programs before it wrote the tables themselves: this version only.

CREATE TABLE ovimetra.inbox_passages (
    site       text NOT NULL,
    controller text NOT NULL,
    door       text NOT NULL,
    event_time timestamptz NOT NULL,
    count_1    integer NOT NULL,
    count_2    integer NOT NULL,
    direction  integer NOT NULL,
    hall_1     text NOT NULL,
    hall_2     text NOT NULL,
    day        date NOT NULL,
    seq        integer NOT NULL,
    local_time timestamp,
    utc_offset smallint,
    shipped_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (site, day, seq, event_time)
);
-- A minute shipped again before the fold replaces the one waiting, as it replaces its row later.
CREATE TABLE ovimetra.inbox_minutes (
    site       text NOT NULL,
    hall       text NOT NULL,
    minute     timestamptz NOT NULL,
    cnt_min    integer NOT NULL,
    cnt_max    integer NOT NULL,
    cnt_last   integer NOT NULL,
    capacity   integer,
    near_full  integer,
    local_time timestamp,
    utc_offset smallint,
    shipped_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (site, hall, minute)
);
REVOKE ALL ON ovimetra.inbox_passages, ovimetra.inbox_minutes FROM PUBLIC;

-- Folds run one at a time under a lock of this table, which no site or reader may touch.
CREATE TABLE ovimetra.fold_maker ();
REVOKE ALL ON ovimetra.fold_maker FROM PUBLIC;

REVOKE ALL ON ALL TABLES IN SCHEMA ovimetra FROM ovimetra_sites;

INSERT INTO ovimetra.schema_version (version) VALUES (14);

