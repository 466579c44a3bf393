-- Sums fitted to the times of day people ask: the passages by their local time of day (a report
-- whose times start or end off the quarter hours reads the sums for the whole quarters and only
-- the passages of its edge quarters, each a range of this index per site), and the day sums
-- summed by month, weekday and quarter hour (chosen weekdays with times on quarter hours over
-- whole months), kept by the same trigger as the other sums. Programs before this version read
-- and ship as before.
-- works with programs from schema version: 5

CREATE INDEX passages_site_time_of_day ON ovimetra.passages (site, ((local_time::time)), day);

CREATE TABLE ovimetra.weekday_quarters (
    site       text NOT NULL,
    month      date NOT NULL,          -- the first of the month of the day tables
    weekday    smallint NOT NULL,      -- of the day table: 1 Monday .. 7 Sunday
    slot       smallint NOT NULL,      -- the quarter hour of the local time: 0 (00:00-00:14) .. 95
    controller text NOT NULL, door text NOT NULL, direction integer NOT NULL, hall_1 text NOT NULL, hall_2 text NOT NULL,
    count_1    bigint NOT NULL, count_2 bigint NOT NULL, passages bigint NOT NULL,
    first_1    bigint NOT NULL, first_2 bigint NOT NULL, -- count_1 and count_2 of the quarter's first minute
    PRIMARY KEY (site, month, weekday, slot, controller, door, direction, hall_1, hall_2)
) WITH (fillfactor = 70);
GRANT SELECT ON ovimetra.weekday_quarters TO ovimetra_readers;

-- after the objects:
-- The day sums already kept (an upgrade that made the coarser sums in the same run has them).
INSERT INTO ovimetra.weekday_quarters
SELECT site, date_trunc('month', day)::date, extract(isodow FROM day)::smallint, slot, controller, door, direction, hall_1, hall_2,
       sum(count_1), sum(count_2), sum(passages), sum(first_1), sum(first_2)
  FROM ovimetra.day_slots GROUP BY 1, 2, 3, 4, 5, 6, 7, 8, 9
    ON CONFLICT DO NOTHING;
