-- Every sum follows the passages in the statement that writes, changes or takes them away.
-- after: functions/passages_to_day_slots
DROP TRIGGER IF EXISTS day_slots_insert ON ovimetra.passages;
DROP TRIGGER IF EXISTS day_slots_delete ON ovimetra.passages;
DROP TRIGGER IF EXISTS day_slots_update ON ovimetra.passages;
CREATE TRIGGER day_slots_insert AFTER INSERT ON ovimetra.passages
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION ovimetra.passages_to_day_slots();
CREATE TRIGGER day_slots_delete AFTER DELETE ON ovimetra.passages
    REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION ovimetra.passages_to_day_slots();
CREATE TRIGGER day_slots_update AFTER UPDATE ON ovimetra.passages
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION ovimetra.passages_to_day_slots();
