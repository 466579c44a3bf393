-- The passages emptied at once: every sum with them.
-- after: functions/passages_emptied
DROP TRIGGER IF EXISTS month_hours_truncate ON ovimetra.passages;
CREATE TRIGGER month_hours_truncate AFTER TRUNCATE ON ovimetra.passages
    FOR EACH STATEMENT EXECUTE FUNCTION ovimetra.passages_emptied();
