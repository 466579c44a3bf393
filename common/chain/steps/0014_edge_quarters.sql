-- The passages of a day table by their local time of day: a report whose times start or end off
-- the quarter hours reads the sums for the whole quarters and probes only the passages of its
-- edge quarters, day by day. Programs before this version read as before.
-- works with programs from schema version: 5

CREATE INDEX passages_site_day_time ON ovimetra.passages (site, day, ((local_time::time)));
