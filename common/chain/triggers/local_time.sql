-- A passage or minute sent without its local time gets it from the site's zone.
-- after: functions/local_time_from_zone
DROP TRIGGER IF EXISTS local_time ON ovimetra.passages;
DROP TRIGGER IF EXISTS local_time ON ovimetra.occupancy;
CREATE TRIGGER local_time BEFORE INSERT ON ovimetra.passages FOR EACH ROW
    WHEN (NEW.local_time IS NULL) EXECUTE FUNCTION ovimetra.local_time_from_zone('event_time');
CREATE TRIGGER local_time BEFORE INSERT ON ovimetra.occupancy FOR EACH ROW
    WHEN (NEW.local_time IS NULL) EXECUTE FUNCTION ovimetra.local_time_from_zone('minute');
