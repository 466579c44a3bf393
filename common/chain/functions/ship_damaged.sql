-- A day table of the calling site named damaged (none of its rows ships), with the row set aside
-- that names it. Returns site_lease's answer; anything but 'ok' keeps nothing.
-- after: functions/site_lease
CREATE OR REPLACE FUNCTION ovimetra.ship_damaged(token text, seconds integer, for_day date, for_kind text, for_file text,
                                                 why text, header_value bigint, file_value bigint, detail text,
                                                 aside_record integer, aside_reason text)
RETURNS text
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    l record;
BEGIN
    IF for_day IS NULL OR for_file IS NULL OR aside_record IS NULL OR aside_reason IS NULL THEN
        RAISE EXCEPTION 'a damaged day''s day, file and the row set aside';
    END IF;
    SELECT * INTO l FROM ovimetra.site_lease(token, seconds, NULL);
    IF l.answer <> 'ok' THEN
        RETURN l.answer;
    END IF;
    -- kind and why are checked by the table
    INSERT INTO ovimetra.damaged_days AS d (site, day, kind, file, why, header_value, file_value, detail)
    VALUES (l.site, for_day, for_kind, for_file, why, coalesce(header_value, 0), coalesce(file_value, 0), coalesce(detail, ''))
    ON CONFLICT (site, day, kind) DO UPDATE SET file = excluded.file, why = excluded.why, header_value = excluded.header_value,
        file_value = excluded.file_value, detail = excluded.detail, seen_at = now();
    INSERT INTO ovimetra.set_aside (site, file, record, reason) VALUES (l.site, for_file, aside_record, aside_reason)
    ON CONFLICT DO NOTHING;
    RETURN 'ok';
END $$;
REVOKE ALL ON FUNCTION ovimetra.ship_damaged(text, integer, date, text, text, text, bigint, bigint, text, integer, text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION ovimetra.ship_damaged(text, integer, date, text, text, text, bigint, bigint, text, integer, text)
    TO ovimetra_sites;
