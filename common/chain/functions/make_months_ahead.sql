-- The partitions of the current month and the next two (ovimetra-chain init and maintain).
-- after: functions/ensure_month
CREATE OR REPLACE FUNCTION ovimetra.make_months_ahead() RETURNS text[]
LANGUAGE plpgsql SET search_path = pg_catalog, ovimetra AS $$
DECLARE
    made text[] := '{}';
    m int;
BEGIN
    FOR m IN 0..2 LOOP
        made := made || ovimetra.ensure_month((date_trunc('month', now() AT TIME ZONE 'UTC')
                                               + make_interval(months => m)) AT TIME ZONE 'UTC');
    END LOOP;
    RETURN made;
END $$;
REVOKE ALL ON FUNCTION ovimetra.make_months_ahead() FROM PUBLIC;
