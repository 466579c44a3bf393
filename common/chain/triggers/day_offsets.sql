-- A day's first mark from a program that sends no offsets: the day's offsets from the site's zone.
-- after: functions/mark_to_day_offsets
DROP TRIGGER IF EXISTS day_offsets ON ovimetra.passage_marks;
DROP TRIGGER IF EXISTS day_offsets ON ovimetra.minute_marks;
CREATE TRIGGER day_offsets AFTER INSERT ON ovimetra.passage_marks FOR EACH ROW
    EXECUTE FUNCTION ovimetra.mark_to_day_offsets();
CREATE TRIGGER day_offsets AFTER INSERT ON ovimetra.minute_marks FOR EACH ROW
    EXECUTE FUNCTION ovimetra.mark_to_day_offsets();
