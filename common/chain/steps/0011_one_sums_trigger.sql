-- Every sum kept by one statement per written batch: the month sums join the day sums and the
-- coarser sums, all summed from one grouping of the rows (passages_to_day_slots), instead of
-- triggers of their own grouping the same rows again.
-- works with programs from schema version: 5
-- applied before as: 64653121ec47fa75c98ce819af18cad6b89e0bc4c0613f7abd628ef2cb849fc2

DROP TRIGGER IF EXISTS month_hours_insert ON ovimetra.passages;
DROP TRIGGER IF EXISTS month_hours_update ON ovimetra.passages;
DROP TRIGGER IF EXISTS month_hours_delete ON ovimetra.passages;

INSERT INTO ovimetra.schema_version (version) VALUES (11);
