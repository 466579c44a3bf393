-- How far the calling site (calling_site) has shipped: a row per day table ('passages': its live rows shipped)
-- and per minute table ('minutes': its records and the file's state when read).
-- after: functions/calling_site
CREATE OR REPLACE FUNCTION ovimetra.my_marks(token text) RETURNS TABLE (kind text, day date, shipped integer, file_state text)
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
    SELECT 'passages', p.day, p.rows, NULL FROM ovimetra.passage_marks p
     WHERE p.site = ovimetra.calling_site(token)
    UNION ALL
    SELECT 'minutes', m.day, m.records, m.file_state FROM ovimetra.minute_marks m
     WHERE m.site = ovimetra.calling_site(token)
$$;
REVOKE ALL ON FUNCTION ovimetra.my_marks(text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION ovimetra.my_marks(text) TO ovimetra_sites;
