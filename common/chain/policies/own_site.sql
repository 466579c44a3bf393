-- A site's role sees and changes its own rows only, on every table that holds sites' rows. The
-- site is looked up once per statement (a subquery), not once per row.
-- after: functions/my_site
DO $$
DECLARE t text;
BEGIN
    FOREACH t IN ARRAY ARRAY['sites', 'halls', 'controllers', 'doors', 'passages', 'occupancy', 'passage_marks',
                             'minute_marks', 'set_aside', 'day_offsets', 'damaged_days'] LOOP
        EXECUTE format('ALTER TABLE ovimetra.%I ENABLE ROW LEVEL SECURITY', t);
        EXECUTE format('DROP POLICY IF EXISTS own_site ON ovimetra.%I', t);
        EXECUTE format('CREATE POLICY own_site ON ovimetra.%I TO ovimetra_sites '
                       'USING (site = (SELECT ovimetra.my_site())) WITH CHECK (site = (SELECT ovimetra.my_site()))', t);
    END LOOP;
END $$;
