-- Each passage and minute keeps the site's local wall time as its tables hold it (a stamp in the
-- hour the clocks skip or pass twice stays what it was) and its offset from UTC in minutes; the
-- sums group by that local hour, so a site's zone changed later moves none of its history. Each
-- day a site ships keeps its offsets (day_offsets), which the occupancy report reads for the
-- minutes a clock-change day has. Rows of programs of version 5, which send neither column, are
-- given both from the site's zone as they arrive.
-- works with programs from schema version: 5
-- applied before as: 3110ddde917f8d30ef788949c60aa2223f751e044a8e5f6c9c03593f288963a2

ALTER TABLE ovimetra.passages ADD COLUMN local_time timestamp, ADD COLUMN utc_offset smallint;
ALTER TABLE ovimetra.occupancy ADD COLUMN local_time timestamp, ADD COLUMN utc_offset smallint;
COMMENT ON COLUMN ovimetra.passages.local_time IS 'the site''s wall time as its day table holds it';
COMMENT ON COLUMN ovimetra.passages.utc_offset IS 'the site''s offset from UTC (minutes east) for that time';
COMMENT ON COLUMN ovimetra.occupancy.local_time IS 'the site''s wall time of the minute as its table holds it';
COMMENT ON COLUMN ovimetra.occupancy.utc_offset IS 'the site''s offset from UTC (minutes east) for that minute';

-- Existing rows, from their site's zone (what the sums were made with until now).
UPDATE ovimetra.passages p
   SET local_time = p.event_time AT TIME ZONE coalesce(nullif(s.time_zone, ''), 'UTC'),
       utc_offset = (extract(epoch FROM (p.event_time AT TIME ZONE coalesce(nullif(s.time_zone, ''), 'UTC'))
                                        - (p.event_time AT TIME ZONE 'UTC')) / 60)::smallint
  FROM ovimetra.sites s WHERE s.site = p.site;
UPDATE ovimetra.occupancy o
   SET local_time = o.minute AT TIME ZONE coalesce(nullif(s.time_zone, ''), 'UTC'),
       utc_offset = (extract(epoch FROM (o.minute AT TIME ZONE coalesce(nullif(s.time_zone, ''), 'UTC'))
                                        - (o.minute AT TIME ZONE 'UTC')) / 60)::smallint
  FROM ovimetra.sites s WHERE s.site = o.site;

-- A zone changed affects the rows shipped after it only.
DROP TRIGGER IF EXISTS month_hours_zone ON ovimetra.sites;

-- A site's offsets from UTC through each local day it shipped: the offset from the day's first
-- instant, then each change in the day; with the zone (a day between shipped ones takes the zone
-- of the one before it).
CREATE TABLE ovimetra.day_offsets (
    site       text NOT NULL REFERENCES ovimetra.sites ON DELETE CASCADE,
    day        date NOT NULL,
    since      timestamptz NOT NULL,
    utc_offset smallint NOT NULL,      -- minutes east of UTC
    time_zone  text,                   -- the site's zone then (NULL: UTC)
    PRIMARY KEY (site, day, since)
);
GRANT SELECT ON ovimetra.day_offsets TO ovimetra_sites, ovimetra_readers;

INSERT INTO ovimetra.schema_version (version) VALUES (6);

-- after the objects:
-- The days shipped before: their offsets from their site's zone.
INSERT INTO ovimetra.day_offsets (site, day, since, utc_offset, time_zone)
SELECT d.site, d.day, z.since, z.utc_offset, s.time_zone
  FROM (SELECT site, day FROM ovimetra.passage_marks UNION SELECT site, day FROM ovimetra.minute_marks) d
  JOIN ovimetra.sites s ON s.site = d.site
 CROSS JOIN LATERAL ovimetra.zone_day_offsets(s.time_zone, d.day) z
ON CONFLICT DO NOTHING;
