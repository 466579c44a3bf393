-- The readers (report stations) read every site's rows, and the sums, of every guarded table.
DO $$
DECLARE t text;
BEGIN
    FOREACH t IN ARRAY ARRAY['sites', 'halls', 'controllers', 'doors', 'passages', 'occupancy', 'passage_marks',
                             'minute_marks', 'set_aside', 'day_offsets', 'damaged_days', 'month_hours', 'day_slots',
                             'day_totals', 'weekday_hours', 'month_quarters', 'weekday_quarters'] LOOP
        EXECUTE format('ALTER TABLE ovimetra.%I ENABLE ROW LEVEL SECURITY', t);
        EXECUTE format('DROP POLICY IF EXISTS read_all ON ovimetra.%I', t);
        EXECUTE format('CREATE POLICY read_all ON ovimetra.%I FOR SELECT TO ovimetra_readers USING (true)', t);
    END LOOP;
END $$;
