-- Partitions: a default one of each table takes the rows of a month without its own, so that no
-- batch fails for its month; a month's partition is made only within a sane window of the
-- database's clock (a site's clock far off makes none), and ahead by make_months_ahead. The
-- directories' first rows hold from always; "no capacity" is NULL everywhere.
-- works with programs from schema version: 4
-- applied before as: 2f83f7b1cc228d202286883b138899704cf94e17579cc98e1e3c37f15005bf9c

CREATE TABLE ovimetra.passages_default PARTITION OF ovimetra.passages DEFAULT;
CREATE TABLE ovimetra.occupancy_default PARTITION OF ovimetra.occupancy DEFAULT;

-- Months are made one at a time under a lock of this table, which no site or reader may touch
-- (an advisory lock any role could take and hold, keeping every site from its new months).
CREATE TABLE ovimetra.month_maker ();
REVOKE ALL ON ovimetra.month_maker FROM PUBLIC;

-- ensure_month returned nothing before: made anew with the objects.
DROP FUNCTION IF EXISTS ovimetra.ensure_month(timestamptz);

-- The directories' first rows: from always, so that passages shipped from a site's past have
-- their names and capacities; later changes keep the time they were shipped.
UPDATE ovimetra.halls h SET valid_from = '-infinity'
  FROM (SELECT site, hall, min(valid_from) AS first FROM ovimetra.halls GROUP BY 1, 2) f
 WHERE h.site = f.site AND h.hall = f.hall AND h.valid_from = f.first AND f.first <> '-infinity';
UPDATE ovimetra.controllers c SET valid_from = '-infinity'
  FROM (SELECT site, controller, min(valid_from) AS first FROM ovimetra.controllers GROUP BY 1, 2) f
 WHERE c.site = f.site AND c.controller = f.controller AND c.valid_from = f.first AND f.first <> '-infinity';
UPDATE ovimetra.doors d SET valid_from = '-infinity'
  FROM (SELECT site, controller, door, min(valid_from) AS first FROM ovimetra.doors GROUP BY 1, 2, 3) f
 WHERE d.site = f.site AND d.controller = f.controller AND d.door = f.door AND d.valid_from = f.first
   AND f.first <> '-infinity';

-- A minute's capacity: NULL for none, as a hall's. A minute whose table kept no capacity (a row
-- from before the field) keeps no near line either: near_full NULL tells it from "none".
UPDATE ovimetra.occupancy SET near_full = NULL WHERE capacity IS NULL AND near_full IS NOT NULL;
UPDATE ovimetra.occupancy SET capacity = NULL, near_full = coalesce(near_full, 0) WHERE capacity <= 0;
COMMENT ON COLUMN ovimetra.occupancy.capacity IS 'the hall''s capacity in that minute; NULL: none, or not kept when near_full is NULL';
COMMENT ON COLUMN ovimetra.occupancy.near_full IS 'the near line in that minute (percent, 0: not set); NULL: the minute kept no capacity';
COMMENT ON COLUMN ovimetra.halls.capacity IS 'NULL: none';

INSERT INTO ovimetra.schema_version (version) VALUES (4);
