-- A site added (again) or removed: its sums made anew or taken away.
-- after: functions/site_to_month_hours
DROP TRIGGER IF EXISTS month_hours_site ON ovimetra.sites;
CREATE TRIGGER month_hours_site AFTER INSERT OR DELETE ON ovimetra.sites FOR EACH ROW
    EXECUTE FUNCTION ovimetra.site_to_month_hours();
