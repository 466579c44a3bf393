-- The passages by their local time of day: a report whose times start or end off the quarter
-- hours reads the sums for the whole quarters and only the passages of its edge quarters, each
-- a range of this index per site. Programs before this version read as before.
-- works with programs from schema version: 5

CREATE INDEX passages_site_time_of_day ON ovimetra.passages (site, ((local_time::time)), day);
